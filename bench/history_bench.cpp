// The generation history's event path: 10,000 events (5,000 runs, a "start" and a "finish" each) handed to
// Store::Submit from one producer, against the same statements on a plain SQLite file with the same
// pragmas (default file layer, no trust checks, no owner thread).
//
// Reported: events per second until the last event is on disk, and the latency of each Submit call (p50,
// p99, max) of the accepted calls. Submit only queues: its latency must stay in microseconds, whatever the
// disk does. A Submit refused because 256 events are already waiting (the producer outruns the disk) is
// counted, and tried again after a short pause.
// The last benchmark prints the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/history/database.h"
#include "assistant/internal/history/record_json.h"
#include "assistant/internal/history/schema.h"
#include "assistant/internal/history/store.h"

namespace quornell::history {
namespace {

// The unit here is runs: the benchmarks multiply by 2 to get events, while waitApplied() compares
// the store's high-water mark with this number as it stands, 5,000 and not 10,000.
constexpr int kRuns = 5000;  // 2 events each
using Clock = std::chrono::steady_clock;

// Set by BM_StoreSubmit and read by BM_PlainSqlite. It stays 0 when the store benchmark was
// filtered out or could not open its store, and then no ratio is reported.
double storeRate = 0;

// mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl. The returned pointer
// leads into that buffer, and the return copies it into a new string before tmpl goes away.
std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quornell-bench-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  return p != nullptr ? p : "";
}

// BM_PlainSqlite takes its records from here too, so a field added to this record reaches both
// sides of the comparison. Runs are spread over 40 conversations: runs 0 and 40 both belong to
// "Msg_0".
Event start(int i) {
  Event e;
  e.Kind = "start";
  e.ID = "run-" + std::to_string(i);
  e.Record.ID = e.ID;
  e.Record.Scope = "0123456789abcdef/wechat/store";
  e.Record.ConversationID = "Msg_" + std::to_string(i % 40);
  e.Record.Trigger = "auto";
  e.Record.TriggerSource = "new_message";
  e.Record.State = "preparing";
  return e;
}

// Carries only the id and the final state. The id must match that of start(i), and the event has
// to be submitted after it.
Event finish(int i) {
  Event e;
  e.Kind = "finish";
  e.ID = "run-" + std::to_string(i);
  e.State = "no_reply";
  return e;
}

// Reorders v, since nth_element only puts the k-th smallest value in its place without a full
// sort. With 10,000 latencies, p = 0.99 gives k = 9900; p = 1 would give 10,000 and is held to the
// last index, 9999.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Both conditions are needed: the mark can stand at the last run while that run's "finish" is
// still queued. A call that fails counts as "not yet" and is made again, and there is no time
// limit.
void waitApplied(Store& store) {
  for (;;) {
    auto done = store.call<bool>(base::Context::background(), "custom", [](Owner& o) -> base::Result<bool> {
      return o.meta().HighWater == kRuns && !o.eventsPending();
    });
    if (done && *done) return;
    std::this_thread::yield();
  }
}

void BM_StoreSubmit(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir = tempFolder();
    auto opened = Store::open(dir + "/state/generation-history", Store::Options{});
    if (!opened.error.empty()) {
      state.SkipWithError(opened.error.message().c_str());
      return;
    }
    Store& store = *opened.store;
    std::vector<double> latencies;
    // Each event adds one latency, that of its accepted call, so this capacity keeps the vector
    // from reallocating during the measured loop.
    latencies.reserve(2 * kRuns);
    int64_t refused = 0;
    auto begin = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      for (const Event& e : {start(i), finish(i)}) {
        for (;;) {
          // Taken anew for each try, so refused calls and the pauses after them stay out of the
          // latencies. They still count in the events per second, whose clock runs on.
          auto t0 = Clock::now();
          bool ok = store.Submit(e);
          auto took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          if (ok) {
            latencies.push_back(took);
            break;
          }
          ++refused;  // the queue is full: let the owner catch up a little
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    // The clock may stop only after this wait; otherwise the rate would show how fast events are
    // queued, not how fast they are written.
    waitApplied(store);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    store.Close();
    std::filesystem::remove_all(dir);
    storeRate = 2 * kRuns / seconds;
    state.counters["events_per_s"] = storeRate;
    state.counters["submit_p50_us"] = percentile(latencies, 0.50);
    state.counters["submit_p99_us"] = percentile(latencies, 0.99);
    state.counters["submit_max_us"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["refused"] = static_cast<double>(refused);
  }
}

// The statements one applied event runs, on a plain connection.
class Plain {
 public:
  explicit Plain(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec("PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0; PRAGMA secure_delete=ON; "
         "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=EXTRA; PRAGMA foreign_keys=ON;");
    for (const auto& s : historySchema) exec(s);
    exec("INSERT INTO metadata VALUES(1,1,zeroblob(8),zeroblob(8),'','',0)");
  }
  ~Plain() { sqlite3_close_v2(db_); }

  // Called twice per run. The first call inserts the row; the second meets the same id and updates
  // it, leaving the id and the stored order as they were. Each call commits two transactions, so
  // the whole run makes 20,000 commits, each with synchronous=EXTRA.
  void apply(const Record& r, uint64_t revision) {
    exec("BEGIN IMMEDIATE");
    // The old body is read and dropped; only the cost of the lookup matters here.
    step("SELECT body FROM records WHERE id=?", {r.ID});
    RecordColumns c = recordProjections(r);
    step("INSERT INTO records VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
         "revision=excluded.revision,retain_until=excluded.retain_until,candidate_due=excluded.candidate_due,"
         "scope=excluded.scope,conversation_id=excluded.conversation_id,search_name=excluded.search_name,"
         "search_conversation=excluded.search_conversation,nameless=excluded.nameless,state=excluded.state,"
         "adopted=excluded.adopted,no_draft=excluded.no_draft,recovery=excluded.recovery,body=excluded.body",
         {r.ID, Blob{counter(r.Order)}, Blob{counter(revision)}, c.retainUntil, c.candidateDue, r.Scope,
          r.ConversationID, c.searchName, c.searchConversation, c.nameless, r.State, c.adopted, c.noDraft,
          c.recovery, encodeRecord(r)});
    step("DELETE FROM candidate_expiry WHERE record_id=?", {r.ID});
    saveMeta(revision);
    exec("COMMIT");
    std::string key = timeKey(base::system_clock().now());
    // Finds the next expiry after now in either table, so the key is bound once for each branch. A
    // branch without a match yields NULL, which the outer min() ignores.
    step("SELECT min(t) FROM (SELECT min(retain_until) AS t FROM records WHERE retain_until>? UNION ALL "
         "SELECT min(expires_at) FROM candidate_expiry WHERE expires_at>?)",
         {key, key});
    exec("BEGIN IMMEDIATE");  // the health verification's header write
    saveMeta(revision);
    exec("COMMIT");
  }

 private:
  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Leaves the transaction to the caller, so that in apply() the record and its metadata row are
  // committed together.
  void saveMeta(uint64_t revision) {
    step("INSERT INTO metadata VALUES(1,1,?,?,?,?,?) ON CONFLICT(singleton) DO UPDATE SET "
         "revision=excluded.revision,high_water=excluded.high_water,observed=excluded.observed,"
         "last_sweep=excluded.last_sweep,incomplete=excluded.incomplete",
         {Blob{counter(revision)}, Blob{counter(revision)}, timeKey(base::system_clock().now()), std::string(),
          false});
  }
  // Arguments bind by position, so their order must follow the question marks in the SQL. The
  // statement is prepared and finalized on every call; nothing is cached.
  void step(const std::string& sql, const std::vector<Arg>& args) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      // The type held by the variant picks the bind call at compile time. SQLite has no boolean
      // type, so a bool goes in as 1 or 0; a type not listed stays unbound, which SQLite reads as
      // NULL.
      std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, int64_t>) sqlite3_bind_int64(s, idx, a);
            if constexpr (std::is_same_v<T, bool>) sqlite3_bind_int64(s, idx, a ? 1 : 0);
            if constexpr (std::is_same_v<T, Blob>) {
              sqlite3_bind_blob64(s, idx, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
            }
            if constexpr (std::is_same_v<T, std::string>) {
              sqlite3_bind_text64(s, idx, a.data(), a.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          args[i]);
    }
    // Runs the statement to its end and drops the rows; an error ends the loop just as completion
    // does.
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
  }
  sqlite3* db_ = nullptr;
};

void BM_PlainSqlite(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir = tempFolder();
    auto begin = Clock::now();
    {
      // The inner block closes the connection before the folder is removed.
      Plain plain(dir + "/plain.sqlite");
      uint64_t revision = 0;
      for (int i = 0; i < kRuns; ++i) {
        Record r = start(i).Record;
        // Order counts runs and revision counts events, both from 1: for i = 2 the order is 3 and
        // the two revisions are 5 and 6.
        r.Order = static_cast<uint64_t>(i) + 1;
        r.StartedAt = base::system_clock().now();
        plain.apply(r, ++revision);
        r.State = "no_reply";
        r.FinishedAt = base::system_clock().now();
        plain.apply(r, ++revision);
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::filesystem::remove_all(dir);
    double rate = 2 * kRuns / seconds;
    state.counters["events_per_s"] = rate;
    if (storeRate > 0) {
      // Above 1 the store is the faster: 2,000 against 2,500 events/s gives 0.80.
      state.counters["store_to_plain"] = storeRate / rate;
      std::printf("history store: %.0f events/s, plain SQLite: %.0f events/s, ratio store/plain %.2f\n", storeRate,
                  rate, storeRate / rate);
    }
  }
}

// One iteration is already the full load of 10,000 events. Real time is used because the store
// writes on its own thread and both sides wait for the disk. This registration must stay ahead of
// the next, which needs storeRate.
BENCHMARK(BM_StoreSubmit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quornell::history

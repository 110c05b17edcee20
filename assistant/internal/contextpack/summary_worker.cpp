#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/workers.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr auto kSummaryBusyStep = 300ms;
constexpr auto kReadBudget = 5s;
constexpr auto kCallBudget = 20s;
constexpr auto kStaleRun = std::chrono::hours(6);
constexpr int kMaxSince = 100;

// context.asyncSummary with its defaults filled in.
struct SummarySettings {
  std::chrono::seconds quiet;
  int64_t min_new;
  std::chrono::seconds cooldown;
  int64_t daily_limit;
};

SummarySettings Settings(const config::AsyncSummary& a) {
  return SummarySettings{std::chrono::seconds(a.quiet_seconds > 0 ? a.quiet_seconds : 15),
                         a.min_new_messages > 0 ? a.min_new_messages : 6,
                         std::chrono::seconds(a.cooldown_seconds > 0 ? a.cooldown_seconds : 300),
                         a.daily_limit > 0 ? a.daily_limit : 50};
}

// Outbound on, summaries on and a tier that may reach a model (a locked configuration reads "off").
bool SummaryAllowed(const config::Config& cfg, const std::string& id) {
  return cfg.outbound_enabled && cfg.context.async_summary.enabled && cfg.OutboundTier(id, config::kKindDirect);
}

// The calendar day of a wall time in its own zone offset, as days since the Unix epoch.
int64_t LocalDay(const base::Time& t) {
  int64_t s = t.unix_sec + t.offset_sec;
  return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

int64_t MillisSince(const base::Clock& clock, base::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start).count();
}

}  // namespace

std::vector<Line> sliceSummaryDelta(const std::vector<Line>& lines, const std::optional<ConversationSummary>& previous) {
  if (!previous) return lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ID == previous->AnchorMsgID) return {lines.begin() + std::ptrdiff_t(i) + 1, lines.end()};
  }
  std::vector<Line> out;
  for (const Line& l : lines) {
    if (l.At > previous->AnchorSentAt) out.push_back(l);
  }
  return out;
}

class SummaryWorkerImpl final : public SummaryWorker {
 public:
  explicit SummaryWorkerImpl(SummaryWorkerDeps deps)
      : d_(std::move(deps)), clock_(d_.timer_clock ? *d_.timer_clock : base::system_clock()) {}

  ~SummaryWorkerImpl() override { Close(); }

  void NoteActivity(std::string_view conversation_id, bool edited) override {
    std::string id(conversation_id);
    if (id.empty() || config::ExemptFromDefault(id)) return;
    if (edited) {
      if (d_.cache != nullptr) d_.cache->InvalidateSummary(Scope(), id);
      return;
    }
    if (d_.config == nullptr) return;
    config::ConfigSnapshot snap = d_.config->Snapshot();
    if (!snap.usable || !SummaryAllowed(snap.cfg, id)) return;
    const std::chrono::seconds quiet = Settings(snap.cfg.context.async_summary).quiet;
    std::unique_ptr<base::Timer> replaced;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++new_msgs_[id];
      QuietTimer& t = timers_[id];
      replaced = std::move(t.timer);
      const uint64_t seq = ++timer_seq_;
      t.seq = seq;
      t.timer = clock_.after(quiet, [this, id, seq] { Enqueue(id, seq); });
    }
    // Stopped outside the lock: a timer that is firing right now waits for it, and sees a newer sequence.
    replaced.reset();
  }

  void Run(const base::Context& ctx) override {
    if (d_.cache == nullptr || d_.config == nullptr || d_.gate == nullptr || d_.generator == nullptr) return;
    struct Closer {
      SummaryWorkerImpl* w;
      ~Closer() { w->Close(); }
    } closer{this};
    base::Subscription ended = ctx.on_done([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    while (!ctx.done()) {
      std::string id;
      {
        std::unique_lock lock(mu_);
        if (queue_.empty()) {
          cv_.wait(lock, [&] { return wake_ || ctx.done(); });
          wake_ = false;
          continue;
        }
        id = std::move(queue_.front());
        queue_.pop_front();
        queued_.erase(id);
      }
      while (d_.foreground_busy && d_.foreground_busy()) {
        if (!base::sleep(clock_, ctx, kSummaryBusyStep)) return;
      }
      ProcessOne(ctx, id);
    }
  }

 private:
  struct QuietTimer {
    uint64_t seq = 0;
    std::unique_ptr<base::Timer> timer;
  };

  std::string Scope() const {
    std::string s = d_.scope ? d_.scope() : std::string();
    return s.empty() ? "default" : s;
  }
  base::Time Now() const { return d_.now ? d_.now() : base::system_clock().now(); }

  // A quiet timer fired: queue its conversation unless a newer timer replaced it or the loop ended.
  void Enqueue(const std::string& id, uint64_t seq) {
    std::unique_ptr<base::Timer> fired;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.find(id);
      if (closed_ || it == timers_.end() || it->second.seq != seq) return;
      fired = std::move(it->second.timer);
      timers_.erase(it);
      if (queued_.insert(id).second) queue_.push_back(id);
      wake_ = true;
      // Signalled under the lock: once it is released this callback touches the worker no more, so a
      // worker being destroyed right after Close cannot be reached from here.
      cv_.notify_one();
    }
    // `fired` is the handle of the timer now running; dropping it here, outside the lock, is allowed.
  }

  void Close() {
    std::map<std::string, QuietTimer> timers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      timers.swap(timers_);
    }
    timers.clear();
  }

  void ProcessOne(const base::Context& ctx, const std::string& id) {
    config::ConfigSnapshot snap = d_.config->Snapshot();
    if (!snap.usable || !SummaryAllowed(snap.cfg, id)) return;
    const SummarySettings s = Settings(snap.cfg.context.async_summary);
    if (!Due(id, s)) return;

    const std::string scope = Scope();
    const uint64_t epoch = d_.cache->SummaryEpoch(scope, id);
    auto lines = Lines(ctx, scope, id, snap.cfg.context);
    if (!lines) return;
    std::optional<ConversationSummary> previous = d_.cache->GetSummary(scope, id);
    std::vector<Line> delta = sliceSummaryDelta(*lines, previous);
    if (delta.empty()) return;
    const Line anchor = delta.back();

    auto provider = d_.gate->CheckSummary(id, config::kKindDirect, 0);
    if (!provider) return;
    const base::Time at = Now();
    const base::MonoTime start = clock_.mono();
    base::Context call = ctx.with_timeout(clock_, kCallBudget);
    SummaryGenerator::Result res = d_.generator->GenerateSummary(call, *provider, previous, delta, anchor);
    call.cancel();
    RecordOutbound(ctx, id, at, *provider, res);
    if (!res.summary) {
      Log(false, MillisSince(clock_, start));
      return;
    }
    auto stored = d_.cache->putSummary(scope, id, true, epoch, std::move(*res.summary));
    if (!stored || !*stored) return;
    {
      std::lock_guard lock(mu_);
      new_msgs_.erase(id);
      last_run_[id] = Now();
      ++daily_used_;
    }
    Log(true, MillisSince(clock_, start));
  }

  // The daily allowance, the cool-down and the activity rule (the local day rolls over first).
  bool Due(const std::string& id, const SummarySettings& s) {
    const base::Time now = Now();
    std::lock_guard lock(mu_);
    const int64_t day = LocalDay(now);
    if (!daily_day_ || *daily_day_ != day) {
      daily_day_ = day;
      daily_used_ = 0;
    }
    if (daily_used_ >= s.daily_limit) return false;
    auto c = new_msgs_.find(id);
    const int64_t count = c == new_msgs_.end() ? 0 : c->second;
    auto r = last_run_.find(id);
    if (r == last_run_.end()) return count >= s.min_new;
    const auto since = now.sub(r->second);
    if (since < s.cooldown) return false;
    return count >= s.min_new || (since >= kStaleRun && count > 0);
  }

  // The lines to summarise from: the prewarm record's recent lines (prewarmed when missing), or the
  // messages since the previous anchor when the recent window starts after it. None means stop.
  std::optional<std::vector<Line>> Lines(const base::Context& ctx, const std::string& scope, const std::string& id,
                                         const config::ContextSettings& settings) {
    std::optional<PrewarmEntry> entry = d_.cache->GetPrewarm(scope, id, "");
    if ((!entry || entry->Recent.empty()) && d_.assembler != nullptr) {
      base::Context read = ctx.with_timeout(clock_, kReadBudget);
      (void)d_.assembler->PrewarmConversation(read, id, settings);
      read.cancel();
      entry = d_.cache->GetPrewarm(scope, id, "");
    }
    if (!entry || entry->Recent.empty()) return std::nullopt;
    std::optional<ConversationSummary> previous = d_.cache->GetSummary(scope, id);
    const Line& oldest = entry->Recent.front();
    if (!previous || oldest.At <= previous->AnchorSentAt || oldest.ID == previous->AnchorMsgID) {
      return std::move(entry->Recent);
    }
    if (d_.assembler == nullptr) return std::nullopt;
    base::Context read = ctx.with_timeout(clock_, kReadBudget);
    auto since = d_.assembler->MessagesSince(read, id, previous->AnchorSentAt, kMaxSince);
    read.cancel();
    if (!since || since->truncated || since->lines.empty()) return std::nullopt;
    return std::move(since->lines);
  }

  void RecordOutbound(const base::Context& ctx, const std::string& id, base::Time at, const config::Provider& p,
                      const SummaryGenerator::Result& res) {
    outbound::Entry e;
    e.At = at;
    e.ConversationID = id;
    e.Purpose = std::string(outbound::kPurposeSummary);
    e.RequestSeq = 0;
    e.Provider = p.id;
    e.Model = p.model;
    e.RequestBytes = res.request_bytes;
    e.ResponseBytes = res.response_bytes;
    e.Result = res.summary ? "accepted" : ctx.done() ? "canceled" : "error";
    d_.gate->Record(std::move(e));
  }

  void Log(bool ok, int64_t ms) {
    if (d_.log) d_.log("context_summary", {"ok", ok, "ms", ms});
  }

  SummaryWorkerDeps d_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                          // guarded by mu_
  std::map<std::string, int64_t> new_msgs_;      // guarded by mu_
  std::map<std::string, QuietTimer> timers_;     // guarded by mu_
  uint64_t timer_seq_ = 0;                       // guarded by mu_
  std::map<std::string, base::Time> last_run_;   // guarded by mu_
  std::optional<int64_t> daily_day_;             // guarded by mu_
  int64_t daily_used_ = 0;                       // guarded by mu_
  std::deque<std::string> queue_;                // guarded by mu_
  std::set<std::string> queued_;                 // guarded by mu_
  bool wake_ = false;                            // guarded by mu_
};

std::unique_ptr<SummaryWorker> NewSummaryWorker(SummaryWorkerDeps deps) {
  return std::make_unique<SummaryWorkerImpl>(std::move(deps));
}

}  // namespace quornell::contextpack

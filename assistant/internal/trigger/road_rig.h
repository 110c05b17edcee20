// The whole drafting road in one process: the real reply trigger engine, the real draft module, context
// assembler, coverage gate, outbound gate, configuration and draft stores, over in-process doubles of the
// data service (an event source answering from a queue, a data caller answering every tool at once with a
// 20-message window), of the model (a reply at once, one-shot or streamed) and of the input method (a
// live-write opener). Shared by the stress test and the latency benchmark; it uses no test framework.
//
// Every double keeps what the checks need: the data caller counts tool calls and open snapshots, the model
// counts generations running per conversation, the history sink keeps refused events and unfinished
// records, and the live-write opener counts sessions left open.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/certified.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/draftgen/adapters.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/history/record_rules.h"
#include "assistant/internal/outbound/gate.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/reply_engine.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"

namespace quornell::trigger::road {

using base::Json;

inline constexpr const char* kStore = "S1";
inline constexpr int kWindow = 20;  // messages in every context window

// "<conversation>-m<n>": the identity of message n of a conversation.
inline std::string MessageID(const std::string& conv, int64_t n) { return conv + "-m" + std::to_string(n); }
inline std::string ConversationOf(std::string_view message_id) {
  return std::string(message_id.substr(0, message_id.find("-m")));
}

// The wall time message n of any conversation was sent: a minute apart from 12 hours before the process
// first asked, so that every read of a message sees the same time.
inline base::Time SentAt(int64_t n) {
  static const base::Time start = base::system_clock().now().add(-std::chrono::hours(12));
  return start.add(std::chrono::minutes(n));
}

inline Json Item(const std::string& conv, int64_t n, bool self) {
  const std::string id = MessageID(conv, n);
  Json m = Json::object();
  m["ref"] = Json{{"messageIdentityId", id}, {"messageVersionId", id + "-v1"}, {"contentHash", "sha256:" + id}};
  m["conversationId"] = conv;
  m["sentAt"] = base::format_rfc3339(SentAt(n));
  m["sortSeq"] = n;
  m["messageKind"] = "text";
  m["text"] = self ? std::string("好的，一会儿见") : std::string("今天晚上一起吃饭吗？第") + std::to_string(n) + "条";
  m["fromSelf"] = self;
  m["sender"] = Json{{"senderName", self ? "me" : "Alice"}};
  return m;
}

inline constexpr int64_t kHead = 5;  // the data's message commit, also the certificates'

// The data MCP server answering at once: message n of a conversation is incoming unless n % 4 == 0. Its
// envelopes carry the meta a certified read checks: the head, complete through it, not truncated.
class InstantData final : public contextpack::ToolCaller, public contextpack::EnvelopeCaller {
 public:
  base::Result<contextpack::Envelope> ToolEnvelope(const base::Context& ctx, std::string_view tool,
                                                   const Json& args) override {
    auto data = Tool(ctx, tool, args);
    if (!data) return base::fail(data.error());
    Json meta{{"serverInstanceId", "instant"}, {"messageHeadCommitSeq", kHead},
              {"completeThroughMessageCommitSeq", kHead}, {"truncated", false}, {"nextCursor", nullptr}};
    if (data->contains("snapshotToken")) meta["snapshotToken"] = (*data)["snapshotToken"];
    else if (args.contains("snapshotToken")) meta["snapshotToken"] = args["snapshotToken"];
    return contextpack::Envelope{std::move(*data), std::move(meta)};
  }
  base::Result<Json> Tool(const base::Context&, std::string_view tool, const Json& args) override {
    calls_.fetch_add(1);
    if (tool == "open_snapshot") {
      const int64_t n = opened_.fetch_add(1) + 1;
      open_.fetch_add(1);
      const base::Time now = base::system_clock().now();
      Json bound{{"sourceId", "wechat"}, {"storeId", kStore}, {"messageHeadCommitSeq", kHead},
                 {"projectionSet", Json{{"completeThroughMessageCommitSeq", kHead}}}};
      return Json{{"snapshotToken", "snap-" + std::to_string(n)},
                  {"openedAt", base::format_rfc3339(now)},
                  {"expiresAt", base::format_rfc3339(now.add(std::chrono::minutes(5)))},
                  {"messageHeadCommitSeq", kHead},
                  {"sourceBounds", Json::array({bound})},
                  {"budgets", Json{{"callsRemaining", 1000}, {"rowsRemaining", 100000},
                                   {"bytesRemaining", int64_t{1} << 30}, {"wallMillisRemaining", 300000}}}};
    }
    if (tool == "close_snapshot") {
      open_.fetch_sub(1);
      return Json{{"closed", true}};
    }
    if (tool == "get_message_context") {
      const Json& anchor = args.contains("anchor") ? args["anchor"] : Json::object();
      const std::string id = anchor.value("messageIdentityId", std::string());
      const std::string conv = ConversationOf(id);
      const int64_t at = std::stoll(id.substr(id.find("-m") + 2));
      const int64_t head = std::max(at, Head(conv));
      const int64_t from = std::max<int64_t>(1, at - args.value("before", int64_t{0}));
      const int64_t to = std::min(head, at + args.value("after", int64_t{0}));
      Json items = Json::array();
      for (int64_t n = from; n <= to; ++n) items.push_back(Item(conv, n, n % 4 == 0));
      return Json{{"anchor", anchor}, {"items", items}, {"hasMoreBefore", from > 1}, {"hasMoreAfter", to < head}};
    }
    if (tool == "search_messages") {
      std::string conv;
      if (args.contains("filters") && args["filters"].contains("conversationIds") &&
          !args["filters"]["conversationIds"].empty()) {
        conv = args["filters"]["conversationIds"][0].get<std::string>();
      }
      if (conv.empty()) return Json{{"items", Json::array()}};
      Json items = Window(conv, Head(conv));
      if (args.value("sort", std::string("TIME_DESC")) != "TIME_ASC") {
        Json desc = Json::array();
        for (auto it = items.rbegin(); it != items.rend(); ++it) desc.push_back(*it);
        items = std::move(desc);
      }
      return Json{{"items", items}};
    }
    return Json{{"items", Json::array()}};
  }

  // The newest message of `conv` the data holds.
  void SetHead(const std::string& conv, int64_t n) {
    std::lock_guard l(mu_);
    heads_[conv] = n;
  }
  int64_t Head(const std::string& conv) {
    std::lock_guard l(mu_);
    auto it = heads_.find(conv);
    return it == heads_.end() ? kWindow : it->second;
  }
  int64_t Calls() const { return calls_.load(); }
  int64_t OpenSnapshots() const { return open_.load(); }
  int64_t SnapshotsOpened() const { return opened_.load(); }

 private:
  static Json Window(const std::string& conv, int64_t last) {
    Json items = Json::array();
    for (int64_t n = std::max<int64_t>(1, last - kWindow + 1); n <= last; ++n) items.push_back(Item(conv, n, n % 4 == 0));
    return items;
  }
  std::mutex mu_;
  std::map<std::string, int64_t> heads_;
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> opened_{0};
  std::atomic<int64_t> open_{0};
};

// The model answering at once. The reply names its generation ("draft <n>") so that a publication can be
// traced back to the generation that made it; Entered runs as each generation reaches the model. With
// `hold` set, two of every three generations wait in the model until the next Release (or until their
// context ends), so that they overlap whatever the driver changes meanwhile.
//
// A superseded generation is cancelled but may still be on its way out of the model when the next one of
// its conversation comes in; only two live generations (neither context ended) of one conversation in
// the model at once count as overlapping.
class InstantModel final : public draftgen::Generator, public draftgen::StreamGenerator {
 public:
  generate::Generated Generate(const base::Context& ctx, const config::Provider&,
                               const contextpack::Pack& pack) override {
    Guard g(*this, ctx, pack);
    Wait(ctx, g.n);
    generate::Generated out;
    out.result = generate::Result{"reply", g.text, ""};
    out.usage.RequestBytes = 100;
    out.usage.ResponseBytes = 100;
    return out;
  }
  generate::Streamed GenerateStream(const base::Context& ctx, const config::Provider&, const contextpack::Pack& pack,
                                    const generate::DeltaFn& on_delta) override {
    Guard g(*this, ctx, pack);
    on_delta("draft ");
    Wait(ctx, g.n);
    on_delta(g.text.substr(6));
    generate::Streamed out;
    out.result.Result = generate::Result{"reply", g.text, ""};
    out.result.Complete = true;
    out.usage.RequestBytes = 100;
    out.usage.ResponseBytes = 100;
    return out;
  }

  // Lets every generation waiting in the model go on; with `forever`, later ones do not wait either.
  void Release(bool forever = false) {
    {
      std::lock_guard l(hold_mu_);
      ++release_;
      if (forever) hold = false;
    }
    hold_cv_.notify_all();
  }

  std::atomic<bool> hold{false};
  std::function<void(uint64_t generation, const std::string& conv)> Entered;
  std::atomic<int> overlapping{0};  // times two live generations of one conversation were in the model at once
  std::atomic<uint64_t> generations{0};
  // Times a live automatic generation came in answering older messages than one of its conversation
  // before it.
  std::atomic<int> out_of_order{0};

 private:
  void Wait(const base::Context& ctx, uint64_t n) {
    if (!hold.load() || n % 3 == 0) return;
    std::unique_lock l(hold_mu_);
    const uint64_t entered = release_;
    // Short slices only to notice the end of `ctx`, which has no waiter of its own here.
    while (hold.load() && release_ == entered && !ctx.done()) hold_cv_.wait_for(l, std::chrono::milliseconds(1));
  }
  struct Guard {
    Guard(InstantModel& m, const base::Context& ctx, const contextpack::Pack& pack) : m(m) {
      if (!pack.Pending.empty()) conv = ConversationOf(pack.Pending.back().ID);
      else if (!pack.Recent.empty()) conv = ConversationOf(pack.Recent.back().ID);
      n = m.generations.fetch_add(1) + 1;
      text = "draft " + std::to_string(n);
      int64_t newest = 0;  // the newest pending message this generation answers
      if (!pack.Pending.empty()) {
        const std::string& id = pack.Pending.back().ID;
        newest = std::stoll(id.substr(id.find("-m") + 2));
      }
      {
        std::lock_guard l(m.mu_);
        auto& inside = m.inside_[conv];
        if (!ctx.done()) {
          if (std::any_of(inside.begin(), inside.end(), [](const auto& e) { return !e.second.done(); })) {
            m.overlapping.fetch_add(1);
          }
          // A manual run's pack reads its messages from the data, which may be ahead of the events
          // handled: only automatic runs answer exactly what the engine had been told.
          if (!pack.Manual && newest > 0) {
            int64_t& last = m.newest_[conv];
            if (newest < last) m.out_of_order.fetch_add(1);
            last = std::max(last, newest);
          }
        }
        inside.emplace(n, ctx);
      }
      if (m.Entered) m.Entered(n, conv);
    }
    ~Guard() {
      std::lock_guard l(m.mu_);
      m.inside_[conv].erase(n);
    }
    InstantModel& m;
    uint64_t n = 0;
    std::string conv;
    std::string text;
  };
  std::mutex mu_;
  std::map<std::string, std::map<uint64_t, base::Context>> inside_;  // by conversation: generation, its context
  std::map<std::string, int64_t> newest_;  // by conversation: the newest message a live generation answered
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  uint64_t release_ = 0;  // guarded by hold_mu_
};

// The history store's submission rules, keeping what was refused and which records never ended.
class CheckingHistory final : public HistorySink, public ReasonedHistorySink {
 public:
  bool Submit(const history::Event& ev) override {
    std::lock_guard l(mu_);
    if (!history::validEvent(ev)) {
      refused_.push_back(ev.Kind);
      return false;
    }
    if (ev.Kind == "start") {
      open_.insert(ev.ID);
      conversation_[ev.ID] = ev.Record.ConversationID;
    }
    if (ev.Kind == "finish" || ev.Kind == "cancel") open_.erase(ev.ID);
    if (ev.Kind == "finish") last_reason_[conversation_[ev.ID]] = ev.State + " " + ev.Reason;
    return true;
  }
  // The state and failure reason of the conversation's last finished record, for failure messages.
  std::string LastFinish(const std::string& conv) {
    std::lock_guard l(mu_);
    auto it = last_reason_.find(conv);
    return it == last_reason_.end() ? "none" : it->second;
  }
  void MarkIncomplete() override {}
  void MarkIncompleteReason(std::string_view) override {}
  std::vector<std::string> Refused() {
    std::lock_guard l(mu_);
    return refused_;
  }
  size_t Unfinished() {
    std::lock_guard l(mu_);
    return open_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> refused_;
  std::set<std::string> open_;
  std::map<std::string, std::string> conversation_;  // by record id
  std::map<std::string, std::string> last_reason_;   // by conversation
};

// The input method's live writes: every session must end in Finish or Abort.
class CountingLiveWrite final : public LiveWriteOpener {
 public:
  struct Session final : LiveWriteSession {
    explicit Session(CountingLiveWrite& o) : o(o) { o.open.fetch_add(1); }
    ~Session() override {
      if (!ended) o.dropped.fetch_add(1);
      o.open.fetch_sub(1);
    }
    void EnqueueText(std::string) override {}
    base::Status Finish(const base::Context&, std::string_view, bool) override {
      ended = true;
      return base::ok();
    }
    base::Status Abort(const base::Context&, std::string_view) override {
      ended = true;
      return base::ok();
    }
    CountingLiveWrite& o;
    bool ended = false;
  };
  base::Result<std::unique_ptr<LiveWriteSession>> OpenLiveWrite(const base::Context&, std::string_view,
                                                                 std::string_view, int64_t) override {
    opened.fetch_add(1);
    return std::unique_ptr<LiveWriteSession>(std::make_unique<Session>(*this));
  }
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> dropped{0};  // destroyed without Finish or Abort
};

// The message events: answers queued by the driver, "ready" with nothing new otherwise.
class QueuedEvents final : public EventSource {
 public:
  base::Result<dataplanectl::Events> MessageEvents(const base::Context&, std::optional<int64_t>, std::string_view,
                                                   int64_t, int64_t) override {
    std::lock_guard l(mu_);
    dataplanectl::Events a;
    a.store_id = kStore;
    a.ready = true;
    a.head_seq = seq_;
    a.next_seq = seq_;
    a.events = std::move(queued_);
    queued_.clear();
    return a;
  }
  // Queues an incoming message of `conv` (message `n` of it); returns its event sequence number.
  int64_t Incoming(const std::string& conv, int64_t n) {
    std::lock_guard l(mu_);
    dataplanectl::Event e;
    e.event_seq = ++seq_;
    e.kind = "new";
    e.conversation_id = conv;
    e.conversation_kind = "direct";
    e.message_kind = "text";
    e.sent_at = SentAt(n);
    e.sort_seq = n;
    e.from_self = false;
    const std::string id = MessageID(conv, n);
    e.message_identity_id = id;
    e.message_version_id = id + "-v1";
    e.content_hash = "sha256:" + id;
    queued_.push_back(std::move(e));
    return seq_;
  }

 private:
  std::mutex mu_;
  int64_t seq_ = 0;
  std::vector<dataplanectl::Event> queued_;
};

inline std::string RoadConfig(int max_chars) {
  Json cfg{{"outboundEnabled", true},
           {"defaults", Json{{"directTier", "cloud"}}},
           {"providers", Json::array({Json{{"id", "p1"}, {"kind", "openai-compatible"},
                                           {"baseURL", "http://127.0.0.1:9"}, {"model", "m1"}, {"apiKey", "k1"}}})},
           {"generation", Json{{"providerId", "p1"}, {"quietMillis", 0}}},
           {"context", Json{{"recentMessages", kWindow}, {"maxChars", max_chars}, {"relatedHistory", false},
                            {"crossStyle", false}, {"asyncPrewarm", false}}}};
  return cfg.dump();
}

// The road's parts, built in dependency order in `dir` (which must exist) and closed in reverse. With
// `certified` the data service certifies every conversation's input ("conversation_input_v1"): drafts
// are read in snapshots and their evidence is replayed before publication. `workers`: the engine's bound
// of preparations and runs at once (0: its default).
class Road {
 public:
  explicit Road(const std::string& dir, bool certified = false, size_t workers = 0) {
    const std::string path = dir + "/config.json";
    std::ofstream(path) << RoadConfig(6000);
    ::chmod(path.c_str(), 0600);
    auto opened = config::Store::Open(path);
    if (!opened.status) throw std::runtime_error(opened.status.error().message());
    cfg = std::move(opened.store);

    dataplanectl::CoverageGateHooks hooks;
    hooks.Read = [this](const base::Context&) -> base::Result<dataplanectl::GenerationCoverage> {
      std::lock_guard l(cov_mu);
      return coverage;
    };
    hooks.StoreID = [] { return std::string(kStore); };
    if (certified) {
      input = std::make_shared<dataplanectl::InputGate>(
          [](const base::Context&, std::string_view store, std::string_view conv)
              -> base::Result<dataplanectl::ConversationInput> {
            dataplanectl::ConversationInput c;
            c.version = 1;
            c.source_id = "wechat";
            c.account_id = "account-1";
            c.store_id = std::string(store);
            c.conversation_id = std::string(conv);
            c.state = "ready";
            const base::Time now = base::system_clock().now();
            c.lower_bound = now.add(-std::chrono::hours(48));
            c.verified_through = now.add(std::chrono::hours(24));
            c.message_commit = kHead;
            return c;
          },
          [] { return std::string(kStore); });
      hooks.Input = input;
    }
    hooks.Changed = [this] {
      if (engine) engine->CoverageChanged();
    };
    hooks.PublishedChanged = [this](bool all, const std::vector<std::string>& blocked) {
      if (engine) engine->RevokePublished(all, blocked);
    };
    coverage.version = 1;
    coverage.instance_id = "i1";
    coverage.revision = 1;
    coverage.state = "ready";
    coverage.verified_through = base::format_rfc3339(base::system_clock().now().add(std::chrono::hours(24)));
    coverage.message_commit = 5;
    coverage.indexed_through = 5;
    coverage.store_id = kStore;
    gate = std::make_unique<dataplanectl::CoverageGate>(std::move(hooks), gate_clock);

    contextpack::AssemblerOptions opt;
    opt.caller = &data;
    opt.input = input.get();
    assembler = std::make_unique<contextpack::Assembler>(std::move(opt));
    if (certified) {
      certified_input = std::make_unique<contextpack::CertifiedInput>(*assembler);
      assembler->SetCertified(certified_input->Hooks());
    }
    faces = std::make_unique<draftgen::ContextAssembler>(*assembler, certified_input.get());
    outbound_gate = std::make_unique<outbound::Gate>(cfg.get(), dir + "/outbound.jsonl", [] { return base::system_clock().now(); });

    draftgen::ModuleDeps md;
    md.coverage = gate.get();
    md.assembler = faces.get();
    md.model = &model;
    md.gate = outbound_gate.get();
    md.voice_config = cfg.get();
    module = std::make_unique<draftgen::Module>(std::move(md));
    gen = std::make_unique<ModuleDraftGen>(*module);

    drafts = drafts::Store::New(std::chrono::hours(24 * 365), [] { return base::system_clock().now(); });

    EngineDeps d;
    d.Coverage = gate.get();
    d.Input = input.get();
    d.Validator = certified ? faces.get() : nullptr;
    d.Src = &events;
    d.Draft = gen.get();
    d.Store = drafts.get();
    d.Cfg = cfg.get();
    d.History = &history;
    d.HistoryRoot = [] { return std::string("/history"); };
    d.HistoryName = [](const base::Context&, std::string_view, std::string_view conv) -> base::Result<std::string> {
      return std::string("name of ") + std::string(conv);
    };
    d.ForegroundConversation = [this] {
      std::lock_guard l(front_mu);
      return front;
    };
    d.LiveWrite = &live;
    d.CursorPath = dir + "/state/cursor.json";
    d.Workers = workers;
    engine = std::make_unique<ReplyEngine>(std::move(d));
    if (auto st = cfg->SetCommitGate(&engine->PublishLock()); !st) throw std::runtime_error(st.error().message());
    cfg->Subscribe([this] { engine->ConfigChanged(); });
  }
  ~Road() {
    engine->Close();
    engine.reset();
  }

  // One poll of the event source, handling whatever was queued.
  void Poll() { (void)engine->Step(base::Context::background(), cursor, kEventWaitMillis); }
  // Makes `conv` the chat in front (empty: none); its drafts stream into a live write.
  void Front(std::string conv) {
    std::lock_guard l(front_mu);
    front = std::move(conv);
  }
  // Replaces the coverage record and has the gate read it now.
  void SetCoverage(const std::function<void(dataplanectl::GenerationCoverage&)>& change) {
    {
      std::lock_guard l(cov_mu);
      change(coverage);
    }
    (void)gate->Check(base::Context::background(), "", {});
  }

  std::unique_ptr<config::Store> cfg;
  std::mutex cov_mu;
  dataplanectl::GenerationCoverage coverage;  // guarded by cov_mu
  std::shared_ptr<dataplanectl::InputGate> input;  // certified only
  // The gate's cached coverage never ages: the rig's data service is always current, as the assistant's
  // one-second watch keeps it, and nothing here runs that watch. On a real clock a loaded machine could
  // take longer than the gate's staleness limit between a run's admission and its publication.
  base::FakeClock gate_clock;
  std::unique_ptr<dataplanectl::CoverageGate> gate;
  InstantData data;
  std::unique_ptr<contextpack::Assembler> assembler;
  std::unique_ptr<contextpack::CertifiedInput> certified_input;  // certified only
  std::unique_ptr<draftgen::ContextAssembler> faces;
  std::unique_ptr<outbound::Gate> outbound_gate;
  InstantModel model;
  std::unique_ptr<draftgen::Module> module;
  std::unique_ptr<ModuleDraftGen> gen;
  std::unique_ptr<drafts::Store> drafts;
  CheckingHistory history;
  CountingLiveWrite live;
  QueuedEvents events;
  std::mutex front_mu;
  std::string front;  // guarded by front_mu
  Cursor cursor;
  std::unique_ptr<ReplyEngine> engine;
};

}  // namespace quornell::trigger::road

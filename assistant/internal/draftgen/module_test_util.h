// Test support for the draft module: the module over the real coverage gate (fake-sync), the real
// context assembler (fake-mcp through the data MCP client), the real model client (fake-model), the real
// outbound gate and configuration store, and a fake clock for every wait of the module.
// Header-only; for the tests of this folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/mcp_caller.h"
#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/draftgen/adapters.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/mcpclient/client.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::draftgen::testing {

using base::Json;
using namespace std::chrono_literals;

inline constexpr const char* kConv = "c1";
inline constexpr uint64_t kSeq = 7;
// The real-time bound on one exchange with a fake data service.
inline constexpr auto kPeerDeadline = std::chrono::seconds(60);

// The fixed wall time of the tests: 2024-01-01T00:00:00Z.
inline base::Time Now() { return base::Time::from_unix(1'704'067'200); }
inline std::string At(int minutes_ago) { return base::format_rfc3339(Now().add(-std::chrono::minutes(minutes_ago))); }

// One message of conversation c1 as the data service returns it.
inline Json Msg(const std::string& id, int minutes_ago, const std::string& text, bool self,
                const std::string& kind = "text") {
  Json m = Json::object();
  m["ref"] = Json{{"messageIdentityId", id}, {"messageVersionId", id + "-v1"}, {"contentHash", "sha256:" + id}};
  m["conversationId"] = kConv;
  m["sentAt"] = At(minutes_ago);
  m["messageKind"] = kind;
  m["text"] = text;
  m["fromSelf"] = self;
  m["sender"] = Json{{"senderName", self ? "me" : "Alice"}};
  return m;
}

inline contextpack::Pending PendingOf(const Json& m) {
  contextpack::Pending p;
  p.EventSeq = 3;
  p.IsText = m["messageKind"] == "text";
  p.IdentityID = m["ref"]["messageIdentityId"];
  p.VersionID = m["ref"]["messageVersionId"];
  p.ContentHash = m["ref"]["contentHash"];
  p.At = *base::parse_rfc3339(m["sentAt"].get<std::string>());
  return p;
}

// A Python peer under testing/ in its own private folder.
class Peer {
 public:
  Peer(const char* prefix, const char* script) : dir_(prefix), script_(script) {}
  void Start(std::vector<std::string> args) {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    auto path = testsupport::source_path(script_);
    ASSERT_TRUE(path) << path.error().message();
    auto peer = testsupport::PythonPeer::start({.script = *path, .args = std::move(args)});
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& root() const { return dir_.path(); }
  const std::string& ready() const { return peer_->ready(); }
  void Write(const std::string& name, const Json& value) const { testsupport::replace_file(file(name), value.dump()); }
  std::vector<Json> Lines(const std::string& name) const { return testsupport::read_json_lines(file(name)); }

 private:
  testsupport::TempDir dir_;
  std::string script_;
  std::unique_ptr<testsupport::PythonPeer> peer_;  // stopped before the folder goes
};

// The data service's answers: coverage of store "A" ready; the conversation-input certificate, when
// given, in `input_state` ("ready", "pending").
// With `blocked`, the coverage is partial and blocks c1.
inline Json SyncScenario(std::optional<std::string> input_state = std::nullopt, bool blocked = false) {
  Json cov = {{"version", 1}, {"instanceId", "i1"}, {"revision", 1}, {"state", blocked ? "partial" : "ready"},
              {"verifiedThrough", "2024-01-01T00:00:00Z"}, {"messageCommit", 5}, {"indexedThrough", 5},
              {"blockedConversationIds", blocked ? Json::array({kConv}) : Json::array()}, {"reason", ""}};
  Json status = {{"reply", {{"ok", true}, {"sources", {{"wechat", {{"storeId", "A"},
                                                                   {"status", {{"generationCoverage", cov}}}}}}}}}};
  Json control = {{"status", status}};
  if (input_state) {
    control["conversation_input"] = {
        {"reply", {{"ok", true}, {"conversationInput", {{"version", 1}, {"sourceId", "wechat"}, {"accountId", "acct"},
                                                         {"storeId", "A"}, {"conversationId", kConv},
                                                         {"state", *input_state},
                                                         {"lowerBound", "2023-12-31T00:00:00Z"},
                                                         {"verifiedThrough", "2024-01-01T00:00:00Z"},
                                                         {"messageCommit", 5}}}}}};
  }
  return {{"control", control}};
}

// One answer of the fake model: an OpenAI-compatible completion with `content`, its body exactly 400
// bytes; or, with `status`, an error body of 400 bytes.
inline Json Answer(const std::string& content) { return {{"openai", {{"content", content}}}, {"padTo", 400}}; }
inline Json Status(int status, Json headers = Json::object()) {
  return {{"status", status}, {"headers", std::move(headers)},
          {"error", {{"type", "err"}, {"message", "no"}}}, {"padTo", 400}};
}
inline constexpr const char* kReply = R"({"verdict":"reply","text":"好的，马上到"})";

// The log lines of the module: event and rendered pairs ("seq=7 result=accepted ...").
class LogRecorder {
 public:
  servicelog::LogFn Fn() {
    return [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      bool key = true;
      for (const servicelog::Value& v : kv) {
        line += (key ? " " : "=") + v.render();
        key = !key;
      }
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only the automatic face of the context assembler.
class AutomaticOnly final : public Assembler {
 public:
  explicit AutomaticOnly(Assembler& a) : a_(a) {}
  base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                           const config::Profile& profile, const config::ContextSettings& settings,
                                           const std::vector<contextpack::Pending>& pending) override {
    return a_.Assemble(ctx, conversation_id, profile, settings, pending);
  }

 private:
  Assembler& a_;
};

// The module and its peers. Call Start with the scenarios before the first run, and Reset between the
// cases of a table that share the peers.
class Rig {
 public:
  Rig() : wall_(Now()) {}

  // Starts the peers: fake-mcp with `messages` of c1, fake-sync with `sync`, fake-model with `answers`
  // for "/chat/completions" (a list: the n-th request gets the n-th answer).
  void Start(const Json& messages, const Json& answers, const Json& sync = SyncScenario()) {
    data_.Write("fake_mcp.json", Json{{"store", {{"messages", messages}, {"conversations", Json::array()}}},
                                      {"rules", Json::array()}});
    mcp_ = std::make_unique<mcpclient::Client>(*testsupport::source_path("testing/fake_mcp.py"), data_.root(), nullptr);
    caller_ = std::make_unique<contextpack::McpCaller>(*mcp_);
    contextpack::AssemblerOptions opt;
    opt.caller = caller_.get();
    opt.clock = &wall_;
    assembler_ = std::make_unique<contextpack::Assembler>(std::move(opt));
    faces_ = std::make_unique<ContextAssembler>(*assembler_);

    sync_.Write("scenario.json", sync);
    sync_.Start({"--root", sync_.root(), "--scenario", sync_.file("scenario.json")});
    // The control client's time-outs and the gate's ageing run on a clock that stands still: on a loaded
    // machine a run takes seconds, which would age the coverage snapshot (a new token, "sync_pending") or
    // cut a status read short. A generous real deadline still ends an exchange the fake never answers.
    ctl_ = std::make_unique<dataplanectl::Client>(sync_.file("control.sock"), "wechat", nullptr, still_);
    dataplanectl::CoverageGateHooks hooks;
    hooks.Read = [this](const base::Context& ctx) { return ctl_->GenerationCoverage(ctx.with_timeout(kPeerDeadline)); };
    hooks.StoreID = [] { return std::string("A"); };
    if (sync["control"].contains("conversation_input")) {
      hooks.Input = std::make_shared<dataplanectl::InputGate>(
          [this](const base::Context& ctx, std::string_view store, std::string_view conv) {
            return ctl_->ConversationInput(ctx.with_timeout(kPeerDeadline), store, conv);
          },
          [] { return std::string("A"); });
    }
    coverage_ = std::make_unique<dataplanectl::CoverageGate>(std::move(hooks), still_);

    model_.Write("script.json", Json{{"routes", {{"/chat/completions", answers}}}});
    model_.Start({"--script", model_.file("script.json"), "--record", model_.file("requests.jsonl")});
    ASSERT_TRUE(model_.ready().starts_with("ready ")) << model_.ready();
    const std::string url = "http://127.0.0.1:" + model_.ready().substr(6);
    generate::ClientOptions gen;
    gen.now = [] { return Now(); };
    client_ = std::make_unique<generate::Client>(gen);
    generator_ = std::make_unique<ModelGenerator>(*client_);

    Json cfg{{"outboundEnabled", true},
             {"defaults", Json{{"directTier", "cloud"}}},
             {"conversations", Json::array({Json{{"conversationId", kConv}, {"tier", "cloud"}}})},
             {"providers", Json::array({Json{{"id", "p1"}, {"kind", "openai-compatible"}, {"baseURL", url},
                                             {"model", "m1"}, {"apiKey", "k1"}}})},
             {"generation", Json{{"providerId", "p1"}}}};
    testsupport::replace_file(dir_.file("config.json"), cfg.dump());
    ::chmod(dir_.file("config.json").c_str(), 0600);
    auto opened = config::Store::Open(dir_.file("config.json"));
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store_ = std::move(opened.store);
    gate_ = std::make_unique<outbound::Gate>(store_.get(), OutboundPath(), [] { return Now(); });
  }

  // Starts a new case over the same peers: new model answers, a new outbound log, an empty module log.
  void Reset(const Json& answers) {
    model_.Write("script.json", Json{{"routes", {{"/chat/completions", answers}}}});
    model_base_ += ModelRequests().size();
    ++round_;
    module_.reset();
    gate_ = std::make_unique<outbound::Gate>(store_.get(), OutboundPath(), [] { return Now(); });
    log_.Clear();
  }

  ModuleDeps Deps() {
    ModuleDeps d;
    d.coverage = coverage_.get();
    d.assembler = faces_.get();
    d.model = generator_.get();
    d.gate = gate_.get();
    d.voice_config = store_.get();
    d.log = log_.Fn();
    d.now = [] { return Now(); };
    d.clock = &waits_;
    return d;
  }
  Module& M() {
    if (!module_) module_ = std::make_unique<Module>(Deps());
    return *module_;
  }

  // An automatic request answering `pending`.
  static Request Req(std::vector<contextpack::Pending> pending) {
    Request r;
    r.ConversationID = kConv;
    r.Kind = "direct";
    r.Pending = std::move(pending);
    r.Tier = "cloud";
    r.Context.recent_messages = 20;
    r.Context.max_chars = 6000;
    r.Context.related_history = false;
    r.Context.cross_style = false;
    r.Context.async_prewarm = false;
    r.Seq = kSeq;
    r.ReleaseGuard = [](const contextpack::ReleaseStep& step) { return step(); };
    return r;
  }

  // A run on a task of its own, for runs that wait on the fake clock.
  struct Running {
    base::Context ctx;
    std::future<Result> result;
    Result Get() {
      if (result.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        ctx.cancel();
      }
      return result.get();
    }
  };
  Running Launch(Request r) {
    base::Context ctx = base::Context::background().child();
    Module& m = M();
    return Running{ctx, std::async(std::launch::async, [&m, ctx, r = std::move(r)] { return m.Run(ctx, r); })};
  }
  // Lets one wait of the module pass, checking that it is exactly `d` long.
  void PassWait(std::chrono::milliseconds d) {
    ASSERT_TRUE(waits_.wait_pending(1)) << "no wait began";
    waits_.advance(d - 1ms);
    ASSERT_EQ(waits_.pending(), 1u) << "the wait was shorter than " << d.count() << " ms";
    waits_.advance(1ms);
  }

  // The outbound log's lines and the model requests so far.
  std::vector<std::string> OutboundLines() const {
    auto text = base::read_file(OutboundPath(), 1 << 20);
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text->substr(start, nl - start));
    }
    return out;
  }
  // The model requests of this case.
  std::vector<Json> ModelRequests() const {
    std::vector<Json> all = model_.Lines("requests.jsonl");
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(model_base_, all.size())));
    return all;
  }
  std::string OutboundPath() const { return dir_.file("outbound-" + std::to_string(round_) + ".jsonl"); }

  // The exact line of one "generate" entry of this test's request `n` (from 0) of the model.
  std::string GenerateLine(size_t n, const std::string& result, int response_bytes = 400) const {
    auto reqs = ModelRequests();
    int64_t sent = n < reqs.size() ? reqs[n]["bodyBytes"].get<int64_t>() : -1;
    return R"({"at":")" + base::format_rfc3339(Now().local()) + R"(","conversationId":"c1","purpose":"generate",)" +
           R"("requestSeq":7,"provider":"p1","model":"m1","requestBytes":)" + std::to_string(sent) +
           R"(,"responseBytes":)" + std::to_string(response_bytes) + R"(,"result":")" + result + R"("})";
  }
  static std::string DeniedLine() {
    return R"({"at":")" + base::format_rfc3339(Now().local()) +
           R"(","conversationId":"c1","purpose":"generate","requestSeq":7,"requestBytes":0,"responseBytes":0,)"
           R"("result":"denied"})";
  }
  // The result's entries are the log's lines.
  void ExpectOutbound(const Result& r, const std::vector<std::string>& want) const {
    EXPECT_EQ(OutboundLines(), want);
    std::vector<std::string> carried;
    for (const outbound::Entry& e : r.Outbound) carried.push_back(outbound::EncodeEntry(e));
    EXPECT_EQ(carried, want);
  }

  testsupport::TempDir dir_{"draftgen-"};
  Peer data_{"draftgen-mcp-", "testing/fake_mcp.py"};
  Peer sync_{"draftgen-sync-", "testing/fake_sync.py"};
  Peer model_{"draftgen-model-", "testing/fake_model.py"};
  base::FakeClock wall_;   // the assembler's wall clock; never moves
  base::FakeClock waits_;  // the module's waits
  base::FakeClock still_;  // the coverage gate's and its control client's clock; never moves
  LogRecorder log_;
  std::unique_ptr<mcpclient::Client> mcp_;
  std::unique_ptr<contextpack::McpCaller> caller_;
  std::unique_ptr<contextpack::Assembler> assembler_;
  std::unique_ptr<ContextAssembler> faces_;
  std::unique_ptr<dataplanectl::Client> ctl_;
  std::unique_ptr<dataplanectl::CoverageGate> coverage_;
  std::unique_ptr<generate::Client> client_;
  std::unique_ptr<ModelGenerator> generator_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<outbound::Gate> gate_;
  std::unique_ptr<Module> module_;
  size_t model_base_ = 0;  // model requests of earlier cases
  int round_ = 0;
};

}  // namespace quornell::draftgen::testing

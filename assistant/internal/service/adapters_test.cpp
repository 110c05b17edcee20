/*
 * Exercises the adapters with temporary configuration stores and scripted neighbours, so no data
 * service, agent or model is needed. For audio, the error text shows how far a call got. For the
 * group runner, a scripted manager supplies the readiness readings and the refusal. For the group
 * tail reader, a table answers tool calls by name and records them, so that arguments, order and
 * clean-up can be compared.
 */
#include "assistant/internal/service/adapters.h"

#include <gtest/gtest.h>

#include "assistant/internal/service/group_tail.h"
#include "assistant/internal/service/wiring_test_util.h"

namespace quornell::service {
namespace {

using testing::TempDir;
using Json = base::Json;

// A data-service client whose socket does not exist: any request that reaches it fails with a dial error.
dataplanectl::Client unreachable(const TempDir& dir) { return dataplanectl::Client(dir.file("control.sock"), "wechat", {}); }

// The missing socket makes the order of checks visible: a group chat must be stopped by the rule,
// before any dial, while a direct chat must fail with some other error.
TEST(AudioReaderAdapter, GroupChatsAreJudgedAsGroupsNotByTheDirectDefault) {
  TempDir dir;
  auto store = testing::store_with(dir, "");  // the built-in record: outbound on, direct default "agent", audio on
  ASSERT_TRUE(store->Usable());
  auto ctl = unreachable(dir);
  AudioReaderAdapter audio(&ctl, store.get());
  const auto ctx = base::Context::background();
  auto group = audio.ReadAudio(ctx, "s", "Msg_g", "group", "m1");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "audio outbound disabled");
  EXPECT_EQ(audio.TranscribeAudio(ctx, "s", "Msg_g", "group", "m1").error().message(), "audio outbound disabled");
  EXPECT_EQ(audio.ReadVoiceTranscript(ctx, "s", "Msg_g", "group", "m1").error().message(), "audio outbound disabled");
  // A direct chat passes the rule and reaches the data service (which is not there).
  for (auto kind : {"direct", ""}) {
    // An empty kind is treated as direct, so both values of the loop have to get past the rule.
    auto direct = audio.ReadAudio(ctx, "s", "Msg_d", kind, "m1");
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message(), "audio outbound disabled") << kind;
  }
}

TEST(AudioReaderAdapter, MissingPartsOrAnUnusableConfigurationAreUnavailable) {
  TempDir dir;
  auto unusable = testing::store_with(dir, "{}", 0644);
  auto ctl = unreachable(dir);
  const auto ctx = base::Context::background();
  // Null pointers must give the same answer as an unusable store: Check tests both pointers before
  // it takes a snapshot. Each reader has its own text, so a mixed-up message would show.
  for (AudioReaderAdapter a : {AudioReaderAdapter(&ctl, unusable.get()), AudioReaderAdapter(nullptr, unusable.get()),
                               AudioReaderAdapter(&ctl, nullptr)}) {
    EXPECT_EQ(a.ReadAudio(ctx, "s", "c", "", "m").error().message(), "audio reader unavailable");
    EXPECT_EQ(a.TranscribeAudio(ctx, "s", "c", "", "m").error().message(), "audio transcriber unavailable");
    EXPECT_EQ(a.ReadVoiceTranscript(ctx, "s", "c", "", "m").error().message(), "voice transcript reader unavailable");
  }
}

// A manager that follows a script: it notes the provider and prompt of a run, then fails with
// refusal or answers "raw".
class RecordingAgent : public agentrun::Manager {
 public:
  std::string provider, prompt;
  std::vector<std::string> reasons;   // what Status reads, one a call; the last one stays
  std::optional<base::Error> refusal;  // what a run fails with; none: it answers
  void Close() override {}
  void Refresh() override {}
  agentrun::Readiness Status() override {
    agentrun::Readiness r;
    if (!reasons.empty()) r.reason = reasons.front();
    // Drops the reading just returned unless it is the last one: {"checking", ""} gives "checking"
    // once and "" from then on. An empty list leaves the default reason.
    if (reasons.size() > 1) reasons.erase(reasons.begin());
    return r;
  }
  agentrun::Readiness ReadinessStatus(bool, const config::Config&) override { return {}; }
  base::Result<std::string> RunGroupTask(const base::Context&, const config::Provider& p, std::string_view pr,
                                         std::chrono::milliseconds, int, const std::vector<std::string>&) override {
    // Noted before the refusal is looked at, so a refused run leaves its provider and prompt
    // behind too.
    provider = p.id;
    prompt = std::string(pr);
    if (refusal) return base::fail(*refusal);
    return std::string("raw");
  }
};

TEST(GroupRunnerAdapter, NeedsAUsableConfigurationAndAKeyedProvider) {
  TempDir dir;
  RecordingAgent agent;
  groupchat::RunRequest req;
  req.prompt = "summarise";
  const auto ctx = base::Context::background();
  auto builtin = testing::store_with(dir, "");
  // The missing manager is reported before the configuration is read, hence a different error from
  // the next line, where the manager exists but no provider with a key is found.
  EXPECT_EQ(GroupRunnerAdapter(builtin.get(), nullptr).RunGroup(ctx, req).error().message(), "group runner unavailable");
  EXPECT_EQ(GroupRunnerAdapter(builtin.get(), &agent).RunGroup(ctx, req).error().message(),
            "generation provider not configured");

  TempDir keyless;
  // Here the provider is found by its id but has no key; a usable configuration alone is not
  // enough to start a run.
  auto no_key = testing::store_with(keyless, R"({"providers": [{"id": "p1", "kind": "openai-compatible",
    "baseURL": "https://example.com/v1", "model": "m"}], "generation": {"providerId": "p1"}})");
  ASSERT_TRUE(no_key->Usable());
  EXPECT_EQ(GroupRunnerAdapter(no_key.get(), &agent).RunGroup(ctx, req).error().message(),
            "generation provider not configured");

  TempDir keyed;
  auto ok = testing::store_with(keyed, R"({"providers": [{"id": "p1", "kind": "openai-compatible",
    "baseURL": "https://example.com/v1", "model": "m", "apiKey": "sk-1"}], "generation": {"providerId": "p1"}})");
  ASSERT_TRUE(ok->Usable());
  auto text = GroupRunnerAdapter(ok.get(), &agent).RunGroup(ctx, req);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "raw");
  // Shows that the provider named by generation.providerId is the one handed to the agent.
  EXPECT_EQ(agent.provider, "p1");
  EXPECT_EQ(agent.prompt, "summarise");
}

// Refused while the agent checks its readiness (the check may end during the call) reads as not ready yet,
// which the engine waits out; an agent that cannot be used (unavailable after its check, or failing the
// checks of its folders, version or profile) reads as such with the runner's text; every other refusal
// passes through as it is.
TEST(GroupRunnerAdapter, ARefusalDuringTheReadinessCheckIsNotReadyYet) {
  TempDir keyed;
  auto ok = testing::store_with(keyed, R"({"providers": [{"id": "p1", "kind": "openai-compatible",
    "baseURL": "https://example.com/v1", "model": "m", "apiKey": "sk-1"}], "generation": {"providerId": "p1"}})");
  ASSERT_TRUE(ok->Usable());
  struct Case {
    std::vector<std::string> reasons;  // before the call, after it
    base::Error refusal;
    bool not_ready;
    bool unusable = false;
  };
  // A single reading serves both before and after the run. Row three is caught by the second
  // reading alone, since the first is "". In the ErrBusy row the agent is checking, yet the error
  // is not ErrUnavailable, so it passes through.
  const Case cases[] = {
      {{"checking", "checking"}, agentrun::ErrUnavailable, true},
      {{"checking", ""}, agentrun::ErrUnavailable, true},
      {{"", "checking"}, agentrun::ErrUnavailable, true},
      {{"not_configured"}, agentrun::ErrUnavailable, false, true},
      {{""}, agentrun::because(agentrun::ErrIsolation, base::Error("agent home holds /h/.env")), false, true},
      {{""}, agentrun::ErrVersion, false, true},
      {{"checking"}, agentrun::ErrBusy, false},
      {{""}, agentrun::ErrProcess, false},
  };
  for (const Case& c : cases) {
    // A fresh agent for each case, because Status uses up the readings.
    RecordingAgent agent;
    agent.reasons = c.reasons;
    agent.refusal = c.refusal;
    auto out = GroupRunnerAdapter(ok.get(), &agent).RunGroup(base::Context::background(), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(base::is(out.error(), groupchat::ErrRunnerNotReady), c.not_ready) << c.reasons.front();
    EXPECT_EQ(base::is(out.error(), groupchat::ErrAgentUnavailable), c.unusable) << c.refusal.message();
    if (c.unusable) {
      // The error is wrapped, but its message must still be the runner's own.
      EXPECT_EQ(out.error().message(), c.refusal.message());
    } else if (!c.not_ready) {
      EXPECT_TRUE(base::is(out.error(), c.refusal)) << c.reasons.front();
    }
  }
}

// Records the tool calls and answers from a table.
struct ToolTable {
  std::vector<std::pair<std::string, Json>> calls;
  std::map<std::string, base::Result<Json>> answers;
  // One entry for each close_snapshot call: true when the context it was given had not ended by
  // then.
  std::vector<bool> close_ctx_live;
  // The function points back at this table, which must outlive it. Answers are looked up at each
  // call, so a test can change them between fetches.
  ToolFn fn() {
    return [this](const base::Context& ctx, std::string_view tool, const Json& args) -> base::Result<Json> {
      calls.emplace_back(std::string(tool), args);
      if (tool == "close_snapshot") close_ctx_live.push_back(!ctx.done());
      auto it = answers.find(std::string(tool));
      // A tool without an entry succeeds with an empty object, which is why no test has to list
      // close_snapshot.
      return it == answers.end() ? base::Result<Json>(Json::object()) : it->second;
    };
  }
};

// This is 2023-11-14T22:13:20Z, carried with an offset of eight hours; the expected strings end in
// Z, so they also prove the conversion to UTC.
base::Time t0() { return base::Time::from_unix(1'700'000'000).in_offset(8 * 3600); }

TEST(GroupTailAdapter, ExactArgumentsPageSizesAndTitleFallback) {
  ToolTable tools;
  tools.answers["open_snapshot"] = Json{{"snapshotToken", "tok"}};
  tools.answers["search_messages"] = Json::parse(R"({"items": [
      {"sortSeq": 9, "fromSelf": true, "sender": {"senderName": "me"}, "text": "hi", "sentAt": "2023-11-14T22:13:20Z"},
      {"sortSeq": 8, "sender": {"senderName": "bo"}, "text": "", "title": "[image]", "sentAt": "2023-11-14T22:13:19Z"}]})");
  GroupTailAdapter tail(tools.fn(), t0);
  auto got = tail.FetchTail(base::Context::background(), "Msg_g", 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].from_self);
  EXPECT_EQ((*got)[0].sender_name, "me");
  // The second item has no fromSelf field, which reads as false; its empty text is replaced by the
  // title.
  EXPECT_FALSE((*got)[1].from_self);
  EXPECT_EQ((*got)[1].text, "[image]");
  ASSERT_EQ(tools.calls.size(), 3u);
  EXPECT_EQ(base::write_canonical(tools.calls[0].second), R"({"consistency":"indexed","sourceIds":["wechat"]})");
  // The text is compared whole, so field order counts as well. A limit of 0 becomes a page of 50,
  // and the window ends at 22:14:20, one minute after t0.
  EXPECT_EQ(base::write_canonical(tools.calls[1].second),
            R"({"snapshotToken":"tok","sourceId":"wechat","query":"","matchMode":"all","sort":"TIME_DESC",)"
            R"("pageSize":50,"filters":{"conversationIds":["Msg_g"],"senderIds":[],"messageKinds":[],)"
            R"("sentAtFrom":"2000-01-01T00:00:00Z","sentAtTo":"2023-11-14T22:14:20Z"}})");
  EXPECT_EQ(tools.calls[2].first, "close_snapshot");

  // A limit that is too large or negative falls back to 50 and is not moved to the nearest bound:
  // 500 gives 50, not 100, and -3 gives 50, not 1.
  for (auto [limit, page] : {std::pair{500, 50}, std::pair{100, 100}, std::pair{1, 1}, std::pair{-3, 50}}) {
    tools.calls.clear();
    auto r = tail.FetchTailWindow(base::Context::background(), "Msg_g", limit, t0(), t0().add(std::chrono::hours(1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(tools.calls[1].second["pageSize"], page) << limit;
    // The table returns two items whatever the page size, so with a limit of 1 the adapter itself
    // has to cut the list.
    EXPECT_LE(r->size(), static_cast<size_t>(page));
    EXPECT_EQ(tools.calls[1].second["filters"]["sentAtFrom"], "2023-11-14T22:13:20Z");
    // An explicit end is sent as given, without the extra minute that FetchTail adds.
    EXPECT_EQ(tools.calls[1].second["filters"]["sentAtTo"], "2023-11-14T23:13:20Z");
  }
}

TEST(GroupTailAdapter, EveryWayOutClosesTheSnapshotOnAFreshContext) {
  ToolTable tools;
  tools.answers["open_snapshot"] = Json{{"snapshotToken", "tok"}};
  tools.answers["search_messages"] = base::fail("dataplane mcp: rpc error");
  GroupTailAdapter tail(tools.fn(), t0);
  auto ctx = base::Context::background().child();
  EXPECT_EQ(tail.FetchTail(ctx, "Msg_g", 10).error().message(), "dataplane mcp: rpc error");
  // The search now succeeds, but sortSeq is a string, so the failure comes from reading the item.
  tools.answers["search_messages"] = Json{{"items", Json::array({Json{{"sortSeq", "x"}}})}};
  EXPECT_FALSE(tail.FetchTail(ctx, "Msg_g", 10));
  // The tools here ignore cancellation, so the third fetch still reaches the close, which must get
  // a context that is not the cancelled one.
  ctx.cancel();
  (void)tail.FetchTail(ctx, "Msg_g", 10);
  EXPECT_EQ(tools.close_ctx_live, (std::vector<bool>{true, true, true}));

  tools.calls.clear();
  // Without a token there is no snapshot to search or close, so the fetch must stop after its
  // first call.
  tools.answers["open_snapshot"] = Json{{"snapshotToken", ""}};
  EXPECT_EQ(tail.FetchTail(base::Context::background(), "Msg_g", 10).error().message(), "bad snapshot response");
  EXPECT_EQ(tools.calls.size(), 1u);  // nothing to close
  // An empty conversation id, like a missing tool function below, gives an empty list and not an
  // error.
  EXPECT_TRUE(tail.FetchTail(base::Context::background(), "", 10)->empty());
  EXPECT_TRUE(GroupTailAdapter({}, t0).FetchTail(base::Context::background(), "Msg_g", 10)->empty());
}

}  // namespace
}  // namespace quornell::service

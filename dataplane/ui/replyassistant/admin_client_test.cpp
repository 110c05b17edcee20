/*
 * Runs the settings app's admin client against a scripted assistant on a unix socket in a
 * temporary folder and checks both sides of the exchange. A test script answers the hello with a
 * chosen set of capabilities and then answers the request with chosen fields, while the server
 * records the lines it received. Assertions on the client's result show how answers and failures
 * are decoded. Assertions on the recorded lines or the connection count show how far a refused
 * call got: no connection, a hello only, or a full request. Servers built in loops share one
 * socket path, so each must go out of scope before the next one starts.
 */
#include "dataplane/ui/replyassistant/admin_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dataplane/ui/replyassistant/local_client.h"
#include "dataplane/ui/replyassistant/scripted_server_for_test.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::replyassistant {
namespace {

using base::Json;
using testing::answer_to;
using testing::ScriptedServer;

// The plain calls ask for the first seven of these in their hello. "admin.account" and
// "admin.extmcp" are extra grants that this hello does not request.
const std::vector<std::string> kAllAdminCaps = {"admin.status",     "admin.config",    "admin.outbound",
                                                "admin.agent",      "admin.anthropic", "admin.defaults",
                                                "admin.crossStyle", "admin.account",   "admin.extmcp"};

// An assistant that grants `caps` and answers every request with `reply` (ok unless it says otherwise).
testing::Script assistant(std::vector<std::string> caps, Json reply) {
  // The captures are copies because the script runs after assistant() has returned and its
  // parameters are gone.
  return [=](const Json& line) -> std::optional<std::string> {
    if (line["t"] == "hello")
      return answer_to(line, Json{{"ok", true}, {"caps", caps}, {"instanceId", "A1"}});
    // The fields of `reply` are merged over the default, so a reply of {"ok": false} replaces "ok"
    // while {"status": ...} leaves it true.
    Json r = Json{{"ok", true}};
    for (auto it = reply.begin(); it != reply.end(); ++it) r[it.key()] = it.value();
    return answer_to(line, r);
  };
}

// The agent block is present on purpose: the test with a smaller grant relies on the assistant
// sending it and the client leaving it out.
Json status_json() {
  return Json{
      {"accountLoggedIn", true}, {"imeOnline", false},
      {"screenOnline", true},    {"screenPermission", "granted"},
      {"dataplaneReady", true},  {"configUsable", true},
      {"outboundEnabled", true}, {"agent", Json{{"available", true}, {"reason", ""}, {"version", "1.0"}}}};
}

class AdminClientTest : public ::testing::Test {
 protected:
  // Returns a new Client on each use. No state carries over from one call to the next, and the
  // path stays the same even when a loop replaces the server behind it.
  Client client() const { return Client{.SocketPath = dir.file("admin.sock")}; }
  testsupport::TempDir dir{"ra-admin-"};
  base::Context ctx = base::Context::background();
};

// Checks made on the socket path before any exchange. The live server exists so that a relative
// path fails for being relative, not for lack of a listener.
TEST_F(AdminClientTest, SocketFileChecks) {
  ScriptedServer live(dir.file("admin.sock"), assistant(kAllAdminCaps, Json{{"status", status_json()}}));
  ASSERT_TRUE(live.ok());
  // A relative path is refused even where it would name the live socket.
  char cwd[4096];
  // The working directory belongs to the whole process. It is restored before the result is
  // asserted, because a failed ASSERT leaves the test at once and later tests would then run
  // inside the temporary folder.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto relative = Client{.SocketPath = "admin.sock"}.Status(ctx);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(relative);
  EXPECT_TRUE(base::is(relative.error(), kErrNotRunning));
  // Zero connections show that the path was refused before connecting, not after a failed
  // exchange.
  EXPECT_EQ(live.connections(), 0);

  // These two files each break one condition: wide.sock is a socket with mode 0660, and plain has
  // mode 0600 but is a regular file.
  int wide = testing::bind_socket(dir.file("wide.sock"), 0660);
  std::ofstream(dir.file("plain")) << "x";
  ::chmod(dir.file("plain").c_str(), 0600);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {dir.file("missing.sock"), "reply assistant is not running"},
      {dir.file("wide.sock"), "reply assistant endpoint is not a 0600 unix socket"},
      {dir.file("plain"), "reply assistant endpoint is not a 0600 unix socket"},
  };
  for (const Case& c : cases) {
    // The error text separates an absent file from one of the wrong kind or mode, so a user can
    // tell a stopped assistant from a bad endpoint.
    auto r = Client{.SocketPath = c.path}.Status(ctx);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text) << c.path;
  }
  ::close(wide);
  // A socket file that nobody listens on: a refused connection.
  int dead = testing::bind_socket(dir.file("dead.sock"));
  // The file passes the type and mode checks here, so the failure comes from connecting. It has to
  // map to the same kErrNotRunning as a path that is refused outright.
  auto refused = Client{.SocketPath = dir.file("dead.sock")}.Status(ctx);
  ::close(dead);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), kErrNotRunning));
}

// "admin.status" is granted, yet Status fails as well: the plain calls share one required set, and
// a call does not get by with only the capability it uses itself.
TEST_F(AdminClientTest, MissingRequiredGrantFailsEveryPlainCall) {
  ScriptedServer server(dir.file("admin.sock"),
                        assistant({"admin.status", "admin.config"}, Json{{"status", status_json()}}));
  auto status = client().Status(ctx);
  auto config = client().Config(ctx);
  auto outbound = client().SetOutbound(ctx, true);
  for (const auto* err : {&status.error(), &config.error(), &outbound.error()})
    EXPECT_EQ(err->message(), "reply assistant does not offer the capabilities this UI needs");
  // Three calls give three hellos and nothing else. Each call makes its own handshake and stops
  // when the grant turns out to be too small.
  EXPECT_EQ(server.types(), (std::vector<std::string>{"hello", "hello", "hello"}));
  // JSON arrays compare in order, so this fixes the sequence of the requested capabilities as well
  // as their names.
  EXPECT_EQ(server.lines()[0]["caps"],
            Json(std::vector<std::string>{"admin.status", "admin.config", "admin.outbound", "admin.agent",
                                          "admin.anthropic", "admin.defaults", "admin.crossStyle"}));
}

// Adds "admin.outbound" and "admin.defaults" to the pair that the previous test shows to be too
// little. Plain calls now work, while the agent, anthropic and crossStyle tiers remain ungranted.
TEST_F(AdminClientTest, UngrantedTiersAreRefusedBeforeSendingAndDropped) {
  // Includes an agent block and crossStyle true although neither tier is granted, so the checks on
  // the saved config can show that the client drops them.
  Json config = Json{
      {"outboundEnabled", true},
      {"defaults", Json{{"directTier", "cloud"}}},
      {"generation", Json{{"providerId", "p"}, {"quietMillis", 800}}},
      {"context", Json{{"recentMessages", 20}, {"maxChars", 4000}, {"crossStyle", true}}},
      {"agent", Json{{"nodePath", "/n"}, {"dshPath", "/d"}, {"timeoutSeconds", 30}, {"maxToolCalls", 4}}}};
  ScriptedServer server(dir.file("admin.sock"),
                        assistant({"admin.status", "admin.config", "admin.outbound", "admin.defaults"},
                                  Json{{"status", status_json()}, {"config", config}}));
  // "agent" as a default tier needs the agent grant. Having "admin.defaults" is not enough,
  // although the same field set to "cloud" is accepted below.
  Patch agent_default{.defaults = Defaults{.directTier = "agent"}};
  Patch agent_conversation{
      .conversations = std::vector<Conversation>{{.sourceId = "s", .conversationId = "c", .tier = "agent"}}};
  // An agent block with nothing filled in is still refused: its presence in the patch is what
  // requires the grant.
  Patch agent_options{.agent = AgentOptions{}};
  // Switching the option off needs the grant as much as switching it on, so the check cannot look
  // only for true.
  Patch cross_style{.context = ContextOptions{.crossStyle = false}};
  // Here the provider's kind decides which capability is needed.
  Patch anthropic{.providers = std::vector<Provider>{{.id = "a", .kind = "anthropic-compatible"}}};
  for (const Patch* p : {&agent_default, &agent_conversation, &agent_options, &cross_style, &anthropic}) {
    auto r = client().SetConfig(ctx, *p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), kErrUnsupported));
  }
  // Five patches leave five hellos and no request. The client must learn the grants from the hello
  // answer first, and then refuses before sending the patch.
  EXPECT_EQ(server.types(), std::vector<std::string>(5, "hello"));

  // A cloud default is allowed: "admin.defaults" was granted.
  auto saved = client().SetConfig(ctx, Patch{.defaults = Defaults{.directTier = "cloud"}});
  ASSERT_TRUE(saved) << saved.error().message();
  // Only the member set in the patch is sent. An absent member must stay absent so that the
  // assistant does not take it for a change.
  EXPECT_EQ(server.lines().back()["config"], Json({{"defaults", Json{{"directTier", "cloud"}}}}));
  // The answer did contain an agent block and crossStyle. A UI reading this result sees them as
  // not offered, while the granted defaults come through.
  EXPECT_FALSE(saved->agent);
  EXPECT_FALSE(saved->context.crossStyle);
  ASSERT_TRUE(saved->defaults);

  auto status = client().Status(ctx);
  ASSERT_TRUE(status) << status.error().message();
  // The supported flags follow the grants of the hello, not the contents of the status answer,
  // which reports an available agent here.
  EXPECT_FALSE(status->agentSupported);
  EXPECT_TRUE(status->defaultsSupported);
  EXPECT_FALSE(status->crossStyleSupported);
  EXPECT_FALSE(status->accountSupported);
  EXPECT_FALSE(status->agent);
  // The key is left out altogether instead of being written as null or as an empty object.
  EXPECT_FALSE(ToJSON(*status).contains("agent"));
}

// Separates three outcomes: the assistant said no, the answer could not be read, and the answer
// was readable but did not fit the request. The request has id 2, so "re":3 is a well-formed
// answer to something else, while "re":2 with "ok":"yes" matches but has the wrong type.
TEST_F(AdminClientTest, RefusalsAndUnreadableAnswers) {
  struct Case {
    Json reply;  // answer fields of the request; "raw" replaces the whole line
    std::string text;
  } cases[] = {
      {Json{{"ok", false}}, "reply assistant rejected the request: unknown_error"},
      {Json{{"ok", false}, {"error", "not_logged_in"}},
       "reply assistant rejected the request: not_logged_in"},
      {Json{{"raw", "{\"t\":\"admin.status.result\",\"re\":3,\"ok\":true}"}},
       "reply assistant sent an unexpected response"},
      {Json{{"raw", "{\"t\":\"admin.status.result\",\"re\":2,\"ok\":\"yes\"}"}},
       "reply assistant sent an unreadable response"},
      {Json{{"raw", "not json"}}, "reply assistant sent an unreadable response"},
      {Json{{"ok", true}}, "reply assistant sent no status"},
  };
  for (const Case& c : cases) {
    // The script refers to `c` by reference, which works because the server is destroyed within
    // the same loop pass.
    ScriptedServer server(dir.file("admin.sock"), [&](const Json& line) -> std::optional<std::string> {
      if (line["t"] == "hello") return answer_to(line, Json{{"ok", true}, {"caps", kAllAdminCaps}});
      // Raw lines bypass answer_to, which would otherwise fill in a matching type and id and make
      // these cases impossible to express.
      if (c.reply.contains("raw")) return c.reply["raw"].get<std::string>();
      return answer_to(line, c.reply);
    });
    auto r = client().Status(ctx);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    // A refusal also carries the assistant's code for callers to branch on. When the answer has no
    // "error" field, the code is "unknown_error", as in the first case.
    if (c.text.starts_with("reply assistant rejected")) {
      EXPECT_TRUE(base::is(r.error(), kErrRemote));
      EXPECT_EQ("reply assistant rejected the request: " + std::string(r.error().code()), c.text);
    }
  }
}

// The limit is inclusive and counts the newline: a line of exactly kAdminMaxLine bytes is accepted
// and one more byte is refused.
TEST_F(AdminClientTest, AnswerLineLimit) {
  for (size_t extra : {0, 1}) {
    ScriptedServer server(dir.file("admin.sock"), [&](const Json& line) -> std::optional<std::string> {
      if (line["t"] == "hello") return answer_to(line, Json{{"ok", true}, {"caps", kAllAdminCaps}});
      std::string head = answer_to(line, Json{{"ok", true}, {"status", status_json()}, {"pad", ""}});
      // The text ends in a quote and a brace, so inserting two characters before the end puts the
      // padding inside the "pad" string and the JSON stays valid. The length becomes kAdminMaxLine
      // - 1 + extra, and the newline adds the last byte.
      head.insert(head.size() - 2, std::string(kAdminMaxLine - 1 - head.size() + extra, 'x'));
      return head;  // kAdminMaxLine bytes with its newline, or one more
    });
    auto r = client().Status(ctx);
    if (extra == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "reply assistant response too large");
    }
  }
}

// Fixes the exact requests that go out. Each of the four calls produces a hello and a request, so
// there are eight lines and the requests sit at the odd indexes 1, 3, 5 and 7.
TEST_F(AdminClientTest, RequestLines) {
  ScriptedServer server(dir.file("admin.sock"), assistant(kAllAdminCaps, Json{{"status", status_json()},
                                                                              {"config", Json::object()}}));
  // The two empty strings must not appear in the request line; the assistant receives only the
  // conversation.
  ASSERT_TRUE(client().RunGroupNow(ctx, "g1", "", ""));
  ASSERT_TRUE(client().SetOutbound(ctx, false));
  // The zero is likewise left out of the request, which carries only the limit of 20.
  ASSERT_TRUE(client().Outbound(ctx, 0, 20));
  GroupRule rule{.conversationId = "g1@chatroom", .displayName = "Team", .enabled = true};
  ContextOptions context{.recentMessages = 30,
                         .maxChars = 6000,
                         .asyncPrewarm = true,
                         .asyncSummary = AsyncSummary{.enabled = true, .quietSeconds = 60}};
  auto config = client().SetConfig(ctx, Patch{.context = context, .groups = std::vector<GroupRule>{rule}});
  ASSERT_TRUE(config) << config.error().message();
  // The scripted config is an empty object, so this shows that an absent list decodes as an empty
  // one instead of failing.
  EXPECT_TRUE(config->conversations.empty());

  std::vector<Json> lines = server.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], Json({{"t", "admin.group.run"}, {"id", 2}, {"conversation", "g1"}}));
  EXPECT_EQ(lines[3], Json({{"t", "admin.outbound.switch"}, {"id", 2}, {"enabled", false}}));
  EXPECT_EQ(lines[5], Json({{"t", "admin.outbound.list"}, {"id", 2}, {"limit", 20}}));
  // Compares text instead of JSON values, so key order counts too. Switches that are false inside
  // a group are written out, while the unset crossStyle is omitted from the context.
  EXPECT_EQ(
      base::write_canonical(lines[7]["config"]),
      R"({"context":{"recentMessages":30,"maxChars":6000,"asyncPrewarm":true,)"
      R"("asyncSummary":{"enabled":true,"quietSeconds":60}},)"
      R"("groups":[{"conversationId":"g1@chatroom","displayName":"Team","enabled":true,"mentionMe":false,)"
      R"("mentionAll":false,"replyToMe":false,"schedule":{"enabled":false}}]})");
}

// ---- History, health, media --------------------------------------------------------------------------

Json record_json(std::string id) {
  // A minimal record that passes the page checks. It has no name, failure reason, candidates,
  // attempts or outbound entries; tests add the one field they want to examine.
  return Json{{"id", id},
              {"order", 1},
              {"revision", 1},
              {"scope", "direct"},
              {"conversationId", "c"},
              {"trigger", "message"},
              {"startedAt", "2026-01-02T03:04:05Z"},
              {"generatingAt", "2026-01-02T03:04:05Z"},
              {"finishedAt", "2026-01-02T03:04:06Z"},
              {"messageAt", "2026-01-02T03:04:00Z"},
              {"state", "generated"}};
}

// Leaves out "deleted" and both next cursors, so each test built on it also covers their absence.
Json page_with(std::vector<Json> records) {
  return Json{{"records", records}, {"revision", 4}, {"highWater", 4}, {"hasMore", false}};
}

TEST_F(AdminClientTest, HistoryListArgumentsAndPageChecks) {
  // Every failure reason the assistant's history writes.
  std::vector<Json> failed;
  for (const char* reason : {"sync_failed", "sync_pending", "source_partition_isolated", "context_incomplete",
                             "no_messages", "model_failed", "extmcp_unavailable", "agent_unavailable"}) {
    // The same reasons are listed in record_ok. A new one has to be added in both places, because
    // a page holding an unknown reason is refused as a whole.
    Json r = record_json(std::string("r-") + reason);
    r["state"] = "failed";
    r["failureReason"] = reason;
    failed.push_back(r);
  }
  Json page = page_with(failed);
  ScriptedServer server(dir.file("admin.sock"),
                        testing::envelope_script({"admin.history"}, "A1", Json{{"history", page}}));
  // A default query is sent with its values spelled out: limit 25, state "all", before 0 and an
  // empty conversation.
  auto ok = client().HistoryList(ctx, HistoryQuery{});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->records.size(), failed.size());
  EXPECT_TRUE(ok->records[0].candidates.empty());
  EXPECT_TRUE(ok->deleted.empty());
  Json sent = server.lines().back();
  EXPECT_EQ(sent["limit"], 25);
  EXPECT_EQ(sent["state"], "all");
  EXPECT_EQ(sent["before"], 0);
  EXPECT_EQ(sent["conversation"], "");

  // Three of these lie one step past a limit: 51 records against 50, 2^53 against 2^53 - 1, and
  // 513 characters against 512. The fourth names a state outside the accepted set.
  for (HistoryQuery bad :
       {HistoryQuery{.limit = 51}, HistoryQuery{.state = "pending"},
        HistoryQuery{.before = uint64_t(1) << 53}, HistoryQuery{.conversation = std::string(513, 'c')}}) {
    auto r = client().HistoryList(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid_request");
  }
  // The one connection belongs to the successful call above, so the bad queries were refused
  // without contacting the assistant.
  EXPECT_EQ(server.connections(), 1);
}

// One bad record or counter makes the whole page unavailable; the client never returns the good
// part of it.
TEST_F(AdminClientTest, BadHistoryPagesAreUnavailable) {
  Json bad_reason = record_json("r1");
  // The record's state is still "generated": the reason is checked whatever the state is.
  bad_reason["failureReason"] = "disk_full";
  Json long_name = record_json("r2");
  long_name["name"] = std::string(513, 'n');
  Json six_candidates = record_json("r3");
  // Seven candidates, one more than the six a record may have.
  six_candidates["candidates"] = std::vector<Json>(7, Json{{"id", "c"}, {"text", "t"}});
  std::vector<Json> fifty_one(51, record_json("r"));
  Json unsafe_revision = page_with({});
  // 2^53 is the first value above the accepted counters.
  unsafe_revision["revision"] = uint64_t(1) << 53;
  Json wrong_type = page_with({});
  wrong_type["hasMore"] = "no";
  for (const Json& page : {page_with({bad_reason}), page_with({long_name}), page_with({six_candidates}),
                           page_with(fifty_one), unsafe_revision, wrong_type, Json()}) {
    // The null entry in the list stands for an answer that is ok but has no "history" field at
    // all.
    Json reply = page.is_null() ? Json::object() : Json{{"history", page}};
    ScriptedServer server(dir.file("admin.sock"), testing::envelope_script({"admin.history"}, "A1", reply));
    auto r = client().HistoryChanges(ctx, 0, 0);
    ASSERT_FALSE(r) << page.dump();
    EXPECT_EQ(r.error().message(), "history_unavailable");
    // A limit of 0 is sent as 50 here, whereas HistoryList turns it into 25.
    EXPECT_EQ(server.lines().back()["limit"], 50);
  }
}

// "not_logged_in" is a real answer from the assistant but not one of the history codes, so it
// becomes "history_unavailable", the same as a refusal without a code.
TEST_F(AdminClientTest, HistoryErrorMapping) {
  struct Case {
    std::vector<std::string> caps;
    Json reply;
    std::string code;
  } cases[] = {
      {{}, Json{}, "unsupported_capability"},
      {{"admin.history"}, Json{{"ok", false}, {"error", "history_conflict"}}, "history_conflict"},
      {{"admin.history"}, Json{{"ok", false}, {"error", "not_logged_in"}}, "history_unavailable"},
      {{"admin.history"}, Json{{"ok", false}}, "history_unavailable"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(dir.file("admin.sock"), testing::envelope_script(c.caps, "A1", c.reply));
    auto r = client().HistoryDelete(ctx, "r1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.code);
  }
  // No server is running by now. Getting "invalid_request" instead of "history_unavailable" shows
  // that the arguments are checked before the connection.
  EXPECT_EQ(client().HistoryDelete(ctx, std::string(129, 'r')).error().message(), "invalid_request");
  EXPECT_EQ(client().HistoryHealthAcknowledge(ctx, 0).error().message(), "invalid_request");
  EXPECT_EQ(historyError(kErrNotRunning).message(), "history_unavailable");
}

// The second generation pair acknowledges 5 with a gap generation of 3 and is refused, while 3
// acknowledged out of 5 is accepted. An empty reason is valid but a missing one is not.
TEST_F(AdminClientTest, HealthDecoding) {
  Json good =
      Json{{"state", "degraded"}, {"gapGeneration", 5}, {"acknowledgedGeneration", 3}, {"reason", ""}};
  // Passing null removes the key, which is how the missing reason is expressed.
  auto with = [&](const char* key, Json v) {
    Json h = good;
    if (v.is_null())
      h.erase(key);
    else
      h[key] = v;
    return h;
  };
  struct Case {
    Json health;
    bool ok;
  } cases[] = {
      {good, true},
      {with("reason", "queue_full"), true},
      {Json{{"state", "healthy"}, {"gapGeneration", 3}, {"acknowledgedGeneration", 5}, {"reason", ""}},
       false},
      {with("reason", "cosmic_ray"), false},
      {with("state", "fine"), false},
      {with("reason", Json()), false},
      {with("gapGeneration", uint64_t(1) << 53), false},
  };
  for (const Case& c : cases) {
    ScriptedServer server(dir.file("admin.sock"), testing::envelope_script({"admin.history.health"}, "A1",
                                                                           Json{{"health", c.health}}));
    auto r = client().HistoryHealthGet(ctx);
    EXPECT_EQ(r.has_value(), c.ok) << c.health.dump();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "history_unavailable");
    }
  }
}

// The two 20-digit values differ by one around the largest unsigned 64-bit number, so they
// exercise the final comparison. The others fail on the leading zero, the empty check or a
// character that is not a digit.
TEST(MediaRevisionTest, CanonicalPositiveDecimal) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"7", true},   {"18446744073709551615", true},
               {"0", false},  {"007", false},
               {"+7", false}, {"", false},
               {"7a", false}, {"18446744073709551616", false},
               {"-1", false}};
  for (const Case& c : cases) EXPECT_EQ(mediaRevision(c.text), c.valid) << c.text;
}

TEST_F(AdminClientTest, MediaReadAndSave) {
  Json media = Json{{"version", 1}, {"audio", Json{{"enabled", true}}}};
  {
    ScriptedServer server(dir.file("admin.sock"),
                          testing::envelope_script({"admin.media", "admin.media.imageInput"}, "A1",
                                                   Json{{"media", media}, {"configRevision", "7"}}));
    auto snap = client().MediaConfig(ctx);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->instanceId, "A1");
    EXPECT_TRUE(snap->imageInputSupported);
    // MediaConfig names only "admin.media" as its capability, yet the hello asks for both. The
    // grant of the second one is what sets imageInputSupported.
    EXPECT_EQ(server.lines()[0]["caps"],
              Json(std::vector<std::string>{"admin.media", "admin.media.imageInput"}));

    MediaChange change{.instanceId = "A1",
                       .requestId = NewRequestID(),
                       .expectedRevision = "7",
                       .media = *FromJSON<MediaConfig>(media)};
    // "007" is refused for its form, before any comparison with the assistant's revision.
    auto stale =
        client().SaveMediaConfig(ctx, MediaChange{change.instanceId, change.requestId, "007", change.media});
    EXPECT_EQ(stale.error().message(), "invalid_request");
    // The assistant restarted since the read: another instance answers.
    change.instanceId = "A0";
    // The hello reports A1 while the change expects A0. The last recorded line is a hello, so the
    // settings were never sent to the wrong instance.
    auto restarted = client().SaveMediaConfig(ctx, change);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "config_conflict");
    EXPECT_EQ(server.types().back(), "hello");
  }
  // Answers to a save that was sent. Unless the assistant clearly confirms it or refuses with a
  // known code, the caller is told that the result is unknown; "08" fails because of its leading
  // zero. An empty code stands for success.
  struct Case {
    Json reply;
    std::string code;
  } cases[] = {
      {Json{{"saved", true}, {"configRevision", "8"}}, ""},
      {Json{{"saved", true}, {"configRevision", "08"}}, "save_result_unknown"},
      {Json{{"saved", false}, {"configRevision", "8"}}, "save_result_unknown"},
      {Json{{"ok", false}, {"error", "config_conflict"}}, "config_conflict"},
      {Json{{"ok", false}, {"error", "disk_on_fire"}}, "save_result_unknown"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(dir.file("admin.sock"), testing::envelope_script({"admin.media"}, "A1", c.reply));
    MediaChange change{.instanceId = "A1",
                       .requestId = "req-1",
                       .expectedRevision = "7",
                       .media = *FromJSON<MediaConfig>(media)};
    auto r = client().SaveMediaConfig(ctx, change);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.code) << c.reply.dump();
    // The settings survive decoding and encoding unchanged, with no added default members.
    EXPECT_EQ(server.lines().back()["media"], media);
  }
}

}  // namespace
}  // namespace quornell::replyassistant

/*
 * Runs the client against a scripted fake server and checks both what it returns and what it
 * sends. A test scripts the answers per path and method, calls a client step, then inspects the
 * fake's request log. The log keeps growing when a new script is set, so later checks count from
 * an earlier size. The header-name and event-stream helpers are tested directly, without a server.
 */
#include "assistant/internal/extmcp/client.h"

#include <gtest/gtest.h>

#include "assistant/internal/extmcp/test_util.h"
#include "shared/base/text.h"

namespace quornell::extmcp {
namespace {

using base::Json;
using testing::FakeRemote;

// GoogleTest builds a new fixture for each test, so each starts with an empty request log and a
// client whose first id is 1.
class ClientTest : public ::testing::Test {
 protected:
  config::ExternalMCPServer server(std::string_view path = "/a") const {
    config::ExternalMCPServer s;
    s.id = "srv";
    s.enabled = true;
    s.url = fake.url() + std::string(path);
    // This list does not filter what the client returns: the listing test gets back names such as
    // "t8" and "plain" too.
    s.allowed_tools = {"read"};
    return s;
  }

  // Calls postRPC directly, without a handshake or page decoding, so the request count shows the
  // attempts alone.
  Reply list_once(const config::ExternalMCPServer& s) const {
    return client.postRPC(ctx, s, "", "tools/list", Json::object(), true);
  }

  // Declared before the client and therefore destroyed after it.
  FakeRemote fake;
  // Default options mean the system clock and a 200 ms step, so tests that retry really wait.
  Client client;
  base::Context ctx = base::Context::background();
};

// Each case gives the answers in order, the retries allowed and the number of requests expected.
// The final failures allow two retries yet expect one request, which shows that the kind of
// failure stops the loop and not the limit.
TEST_F(ClientTest, RetriesOnlyServerFailures) {
  struct Case {
    const char* name;
    Json steps;
    int64_t max_retries;
    std::string error;  // "" for success
    size_t requests;
  };
  // Placed after a failing step, this answer would turn a wrong retry into a success and so expose
  // it.
  const Json ok = {{"result", {{"tools", Json::array()}}}};
  const Case cases[] = {
      {"503 twice then 200", Json::array({{{"status", 503}}, {{"status", 503}}, ok}), 2, "", 3},
      {"503 without retries", Json::array({{{"status", 503}}, ok}), 0, "extmcp: server http 503", 1},
      {"redirect at once", Json::array({{{"redirect", fake.url() + "/b"}}, ok}), 2, "extmcp: redirect blocked", 1},
      {"404 not retried", Json::array({{{"status", 404}}, ok}), 2, "extmcp: http 404", 1},
      {"rpc error", Json::array({{{"error", {{"code", -32000}, {"message", "nope"}}}}}), 2,
       "extmcp: rpc error -32000: nope", 1},
      {"not JSON", Json::array({{{"text", "<html>"}}}), 2, "extmcp: invalid mcp response", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({{"/a", {{"tools/list", c.steps}}}});
    // The log still holds the requests of earlier cases, so each case is measured by the
    // difference.
    const size_t before = fake.requests().size();
    auto s = server();
    s.max_retries = c.max_retries;
    Reply r = list_once(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_TRUE(r.result.has_value());
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.error);
    }
    EXPECT_EQ(fake.requests().size() - before, c.requests);
  }
  // Checks the identity of the error, not just its text. The lambda sets the script before it
  // returns the record, so the script is in place when the request goes out.
  EXPECT_TRUE(base::is(list_once([&] {
                         fake.script({{"/a", {{"tools/list", {{"redirect", "http://127.0.0.1:9/"}}}}}});
                         return server();
                       }()).status.error(),
                       ErrRedirect));
}

TEST_F(ClientTest, TransportFailureIsRetriedAndWrapped) {
  auto s = server();
  s.url = "http://127.0.0.1:9/mcp";  // nobody listens
  // Allows two attempts with one 200 ms wait between them; the reply carries the failure of the
  // last.
  s.max_retries = 1;
  Reply r = list_once(s);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("extmcp: request failed: ")) << r.status.error().message();
  // The original transport error must still be found through the added "request failed" text.
  EXPECT_TRUE(base::is(r.status.error(), base::kErrHttpSend));
}

// A plain http address outside loopback is refused by the URL rule, so the failure is the rule's
// own message and not a transport error.
TEST_F(ClientTest, URLRuleRunsBeforeAnythingIsSent) {
  auto s = server();
  s.url = "http://10.0.0.1/mcp";
  Reply r = list_once(s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "externalMcp.url must use https:// for non-loopback hosts");
  EXPECT_TRUE(fake.requests().empty());
}

// Follows one client across two servers: the handshake with bearer authentication on /a, then a
// listing with a custom header on /b.
TEST_F(ClientTest, HandshakeHeadersSessionAndIds) {
  // The padded session id must come back trimmed, both in the handshake and in the header of the
  // notification.
  fake.script({{"/a", {{"initialize", {{"result", {{"serverInfo", {{"name", "Docs"}, {"version", "2.1"}}}}},
                                        {"sessionId", " s-42 "}}}}},
                {"/b", Json::object()}});
  auto a = server("/a");
  a.auth_type = "bearer";
  a.auth_secret = "tok-1";
  auto h = client.initialize(ctx, a);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((std::vector<std::string>{h->session_id, h->server_name, h->server_version}),
            (std::vector<std::string>{"s-42", "Docs", "2.1"}));
  auto b = server("/b");
  b.auth_type = "header";
  b.auth_header = "x-api-key";
  b.auth_secret = "key-2";
  ASSERT_TRUE(client.listToolsWithSession(ctx, b, "given"));

  Json reqs = fake.requests();
  // The handshake makes two requests, initialize and its notification; the listing adds the third.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["json"],
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"quornell-assistant","version":"1.0"}}})"));
  EXPECT_EQ(FakeRemote::header(reqs[0], "Authorization"), "Bearer tok-1");
  // No session exists yet when initialize is sent.
  EXPECT_EQ(FakeRemote::header(reqs[0], "Mcp-Session-Id"), "");
  EXPECT_EQ(FakeRemote::header(reqs[0], "MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(FakeRemote::header(reqs[0], "Accept"), "application/json, text/event-stream");
  EXPECT_EQ(FakeRemote::header(reqs[0], "Content-Type"), "application/json");
  // The notification: no id, the handshake's session id.
  EXPECT_EQ(reqs[1]["json"], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"));
  EXPECT_EQ(FakeRemote::header(reqs[1], "Mcp-Session-Id"), "s-42");
  // Another server continues the same id counter; the custom header goes in canonical case.
  EXPECT_EQ(reqs[2]["json"]["id"], 2);
  EXPECT_EQ(FakeRemote::header(reqs[2], "Mcp-Session-Id"), "given");
  bool canonical = false;
  // Compares the raw header name exactly, because letter case is the point of this check.
  for (const auto& kv : reqs[2]["headers"]) canonical |= kv[0] == "X-Api-Key" && kv[1] == "key-2";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(FakeRemote::header(reqs[2], "Authorization"), "");
}

// Covers raising, lowering and the fallback: the space in "bad key" is not a token character, so
// the name stays as it is.
TEST(CanonicalHeaderKey, Cases) {
  EXPECT_EQ(canonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(canonicalHeaderKey("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");
}

// In the CRLF case the two data lines join as {"id": and "x"} with a newline between them, which
// JSON treats as white space, so the message parses with id "x".
TEST(ExtractSSE, Events) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the "id" of the message taken; "" for ErrProtocol
  };
  const Case cases[] = {
      {"progress then reply", "event: message\ndata: {\"id\":\"p\"}\n\ndata: {\"id\":\"r\"}\n\n", "r"},
      {"crlf, comments and two data lines", ": c\r\nid: 7\r\ndata: {\"id\":\r\ndata: \"x\"}\r\n\r\n", "x"},
      {"last data line without a blank line", "data: {\"id\":\"a\"}\n\ndata: {\"id\":\"t\"}", "t"},
      {"non-object event ignored", "data: {\"id\":\"a\"}\n\ndata: [1]\n\ndata: ping\n\n", "a"},
      {"no object at all", "data: ping\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = extractSSEJSONRPC(c.body);
    // An empty `want` stands for the case where no event's data starts with a brace.
    if (c.want.empty()) {
      ASSERT_FALSE(msg);
      EXPECT_TRUE(base::is(msg.error(), ErrProtocol));
    } else {
      ASSERT_TRUE(msg);
      EXPECT_EQ((*msg)["id"], c.want);
    }
  }
}

// The position of the reply in the stream decides the outcome, since the last object event is
// taken.
TEST_F(ClientTest, EventStreamAnswers) {
  const Json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};
  const Json request = {{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"}};
  const Json tools = {{"tools", {{{"name", "read"}}}}};
  // The first stream ends with the reply. The second ends with the server's own ping request,
  // which has neither "result" nor "error"; it decodes to no result, and the page decoder refuses
  // that.
  fake.script({{"/a", {{"tools/list", Json::array({{{"sse", {progress, "REPLY"}}, {"result", tools}},
                                                   {{"sse", {"REPLY", request}}, {"result", tools}}})}}}});
  auto first = client.listToolsWithSession(ctx, server(), "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 1u);
  auto second = client.listToolsWithSession(ctx, server(), "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "extmcp: invalid mcp response");
}

// Covers the page limit, the repeated cursor, the blocked rule and a null result, using one client
// and one growing request log.
TEST_F(ClientTest, ListingPagesAndBlockedRule) {
  Json pages = Json::array();
  // Nine pages are scripted, one more than kMaxListPages, and each offers a fresh cursor, so only
  // the limit can stop the listing.
  for (int i = 1; i <= 9; ++i) {
    pages.push_back({{"result", {{"tools", {{{"name", " t" + std::to_string(i) + " "}}}},
                                 {"nextCursor", "c" + std::to_string(i)}}}});
  }
  fake.script({{"/a", {{"tools/list", pages}}}});
  auto nine = client.listToolsWithSession(ctx, server(), "");
  ASSERT_TRUE(nine) << nine.error().message();
  ASSERT_EQ(nine->size(), 8u);
  // Tool t9 is never fetched, and the blanks around the name are gone.
  EXPECT_EQ(nine->back().name, "t8");
  Json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0]["json"]["params"], Json::object());
  // The eighth request carries the cursor from the seventh answer; the first carried none.
  EXPECT_EQ(reqs[7]["json"]["params"], (Json{{"cursor", "c7"}}));

  // Five tools, of which the one with a blank name is dropped, so each page yields four. The other
  // four cover no hints, read-only, not read-only, and a destructive hint that outweighs a
  // read-only one.
  const Json annotated = {
      {"tools",
       {{{"name", "plain"}, {"description", " d "}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "ro"}, {"annotations", {{"readOnlyHint", true}}}},
        {{"name", "rw"}, {"annotations", {{"readOnlyHint", false}, {"destructiveHint", false}}}},
        {{"name", "boom"}, {"annotations", {{"readOnlyHint", true}, {"destructiveHint", true}}}},
        {{"name", "  "}}}},
      {"nextCursor", "same"}};
  fake.script({{"/a", {{"tools/list", {{"result", annotated}}}}}});
  auto listed = client.listToolsWithSession(ctx, server(), "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(fake.requests().size(), 8u + 2u);  // the repeated cursor ends the listing
  // Two pages of four: the second page repeats the first, and the listing does not remove
  // duplicates.
  ASSERT_EQ(listed->size(), 8u);
  std::vector<bool> blocked;
  // The first page's four tools are enough, as the second page holds the same ones.
  for (size_t i = 0; i < 4; ++i) blocked.push_back((*listed)[i].blocked);
  EXPECT_EQ(blocked, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ((*listed)[0].ToJson(), Json::parse(R"({"name":"plain","description":"d","inputSchema":{"type":"object"},"blocked":false})"));
  EXPECT_EQ((*listed)[2].ToJson(), Json::parse(R"({"name":"rw","readOnlyHint":false,"destructiveHint":false,"blocked":true})"));

  // A null result is an invalid answer, not an empty listing.
  fake.script({{"/a", {{"tools/list", {{"result", nullptr}}}}}});
  auto empty = client.listToolsWithSession(ctx, server(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::is(empty.error(), ErrProtocol));
}

// The scripted answers are used in order, one for each of the four calls below.
TEST_F(ClientTest, CallTextAndCut) {
  // The text ends up 20006 bytes long. Since 16384 = 2340 * 7 + 4, the limit falls one byte into
  // the second character of a step, and the cut must step back to 16383.
  std::string big;
  while (big.size() < 20000) big += "汉字a";  // 7 bytes a step: the cut falls inside a character
  fake.script({{"/a",
                {{"tools/call",
                  Json::array({{{"result", {{"content", {{{"type", "text"}, {"text", big}}}}}}},
                               {{"result", {{"isError", true},
                                            {"content", {{{"type", "text"}, {"text", "a"}},
                                                         {{"type", "image"}, {"text", ""}},
                                                         {{"type", "other"}, {"text", "b"}}}}}}},
                               {{"result", {{"structuredContent", {{"k", 1}}}, {"content", Json::array()}}}},
                               {{"result", {{"content", "not a list"}}}}})}}}});
  auto s = server();
  auto cut = client.callToolWithSession(ctx, s, "sid", "read", Json{{"q", 1}});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->Truncated);
  ASSERT_TRUE(cut->Text.ends_with("\n[truncated]"));
  // Removes the 12 bytes of the marker to look at the cut text alone.
  const std::string body = cut->Text.substr(0, cut->Text.size() - 12);
  EXPECT_LE(body.size(), 16384u);
  // A UTF-8 character has at most 4 bytes, so stepping back to a boundary loses at most 3.
  EXPECT_GT(body.size(), 16384u - 4);
  EXPECT_TRUE(base::valid_utf8(body));
  EXPECT_EQ(cut->Bytes, static_cast<int64_t>(cut->Text.size()));
  EXPECT_EQ(fake.requests()[0]["json"]["params"], (Json{{"name", "read"}, {"arguments", {{"q", 1}}}}));

  auto joined = client.callToolWithSession(ctx, s, "sid", "read", Json::object());
  ASSERT_TRUE(joined);
  // The image item has an empty text and adds no blank line; the item of type "other" still
  // contributes.
  EXPECT_EQ(joined->Text, "a\nb");
  EXPECT_TRUE(joined->IsError);
  EXPECT_FALSE(joined->Truncated);
  auto structured = client.callToolWithSession(ctx, s, "sid", "read", Json::object());
  ASSERT_TRUE(structured);
  // With an empty content list, the text is the JSON of structuredContent.
  EXPECT_EQ(structured->Text, R"({"k":1})");
  auto bad = client.callToolWithSession(ctx, s, "sid", "read", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::is(bad.error(), ErrProtocol));
}

// Runs the two public operations in full; the script covers only tools/list, and the fake answers
// the handshake by itself.
TEST_F(ClientTest, Probes) {
  fake.script({{"/a", {{"tools/list", {{"result", {{"tools", {{{"name", "read"}},
                                                              {{"name", "x"}, {"annotations", {{"destructiveHint", true}}}}}}}}}}}}});
  auto p = client.Probe(ctx, server());
  ASSERT_TRUE(p) << p.error().message();
  // The tool with the destructive hint is counted too, since the probe reports all the tools
  // listed.
  EXPECT_EQ((std::pair{p->serverName, p->toolCount}), (std::pair{std::string("fake-remote"), int64_t{2}}));
  // A fast local exchange can round down to 0 ms, so only a negative value would be wrong.
  EXPECT_GE(p->latencyMs, 0);
  // Four members mean that both server names were filled in, as empty ones are left out.
  EXPECT_EQ(p->ToJson().size(), 4u);
  auto tools = client.ListTools(ctx, server());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 2u);
  auto bad = server();
  // An id that normalisation refuses: the error names the field, and Probe returns it before the
  // handshake.
  bad.id = "-bad";
  auto refused = client.Probe(ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("externalMcp.id")) << refused.error().message();
}

}  // namespace
}  // namespace quornell::extmcp

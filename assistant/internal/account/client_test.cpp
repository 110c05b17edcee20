/*
 * Runs the account client against a scripted fake cloud service and checks both sides of each
 * exchange: the request that went out, and the code or record that came back. A test first scripts
 * the answers per path, then sends requests through the fixture's helper or with a client of its
 * own, and last reads back what the fake recorded. The URL tests need no server: they feed texts
 * to the validator and set the environment variable behind the default URL.
 */
#include "assistant/internal/account/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "assistant/internal/account/test_util.h"

namespace quornell::account {
namespace {

using base::Json;
using testing::FakeCloud;

class ClientTest : public ::testing::Test {
 protected:
  // The empty default decoder suits calls whose answer holds nothing to read, such as logout's
  // 204.
  std::string post(std::string_view path, std::string_view bearer, const std::optional<Json>& body,
                   const AnswerDecoder& decode = {}) {
    return postJSON(http_, base::Context::background(), cloud_.url() + std::string(path), bearer, body,
                    decode);
  }
  FakeCloud cloud_;
  base::HttpClient http_{{.timeout = std::chrono::seconds(15)}};
};

TEST_F(ClientTest, SendsEachRequestWithItsBodyAndHeaders) {
  // The login answer carries an unknown key, "extra", which must not fail the decoding, and leaves
  // out refresh_expires_at.
  cloud_.script({{"/api/v1/auth/login",
                  {{"json",
                    {{"user", {{"id", "u1"}, {"email", "a@b.c"}, {"status", "active"},
                               {"allowed_models", {"m1", "m2"}}}},
                     {"access_token", "at"}, {"refresh_token", "rt"},
                     {"access_expires_at", "2030-01-01T00:00:00Z"}, {"extra", 1}}}}},
                 {"/api/v1/auth/logout", {{"status", 204}}}});
  serverAuthResponse auth;
  // The blanks around the password must arrive unchanged; the comparison with the recorded JSON
  // below checks that.
  Json login = {{"email", "a@b.c"}, {"password", " pw "}, {"device_id", "mac_1"}, {"device_name", "h"}};
  ASSERT_EQ(post(kPathLogin, "", login, decodeAuth(auth)), "");
  EXPECT_EQ(auth.user.id, "u1");
  EXPECT_EQ(auth.user.allowed_models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(auth.access_token, "at");
  // 2030-01-01T00:00:00Z in Unix seconds.
  EXPECT_EQ(auth.access_expires_at, 1893456000);
  EXPECT_EQ(auth.refresh_expires_at, base::kZeroTimeUnix);  // left out by the service
  ASSERT_EQ(post(kPathLogout, "at", std::nullopt), "");

  Json reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/v1/auth/login");
  EXPECT_EQ(reqs[0]["json"], login);
  EXPECT_EQ(FakeCloud::header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(FakeCloud::header(reqs[0], "Authorization"), "");
  EXPECT_EQ(reqs[1]["path"], "/api/v1/auth/logout");
  EXPECT_EQ(reqs[1]["body"], "");
  EXPECT_EQ(FakeCloud::header(reqs[1], "Content-Type"), "");
  EXPECT_EQ(FakeCloud::header(reqs[1], "Authorization"), "Bearer at");
}

TEST_F(ClientTest, MapsStatusesAndCodes) {
  struct Case {
    Json step;
    std::string want;
  };
  // Without a service code the status alone decides. A known service code wins over the status
  // (500 with "invalid_invite_code"), an unknown one becomes "server_error", and an empty one
  // falls back to the status. An "error" object inside a 200 answer is no failure. The last row is
  // one byte over the limit: 256 * 1024 + 1 = 262145.
  const std::vector<Case> cases = {
      {{{"status", 401}}, "unauthorized"},
      {{{"status", 403}}, "account_banned"},
      {{{"status", 429}, {"text", "slow down"}}, "rate_limited"},
      {{{"status", 503}}, "ai_gateway_unavailable"},
      {{{"status", 400}, {"errorCode", "quota_exceeded"}}, "server_error"},
      {{{"status", 500}, {"errorCode", "invalid_invite_code"}}, "invalid_invite_code"},
      {{{"status", 401}, {"errorCode", ""}}, "unauthorized"},
      {{{"status", 409}, {"errorCode", "email_exists"}}, "email_exists"},
      {{{"status", 302}, {"redirect", "http://127.0.0.1:9/elsewhere"}}, "server_error"},
      {{{"status", 200}}, ""},
      {{{"status", 200}, {"json", {{"error", {{"code", "unauthorized"}}}}}}, ""},
      {{{"status", 200}, {"text", "not json"}}, "invalid_response"},
      {{{"status", 200}, {"json", {{"api_key", 7}}}}, "invalid_response"},
      {{{"status", 200}, {"json", {{"expires_at", "yesterday"}}}}, "invalid_response"},
      {{{"status", 200}, {"bytes", 262145}}, "invalid_response"},
  };
  for (const auto& c : cases) {
    cloud_.script({{"/api/v1/ai/credential", c.step}});
    serverCredentialResponse cred;
    EXPECT_EQ(post(kPathCredential, "tok", Json{{"force_rotate", false}}, decodeCredential(cred)), c.want)
        << c.step.dump();
  }
  // The redirect was answered, not followed.
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r["path"], "/api/v1/ai/credential");
}

TEST_F(ClientTest, TransportFailuresAreNetworkErrors) {
  // The answer comes after 2000 ms and the client gives up after 200 ms, so the time-out always
  // strikes first.
  cloud_.script({{"/api/v1/auth/refresh", {{"delayMs", 2000}}}});
  base::HttpClient quick({.timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(postJSON(quick, base::Context::background(), cloud_.url() + "/api/v1/auth/refresh", "",
                     Json{{"refresh_token", "r"}}, {}),
            "network_error");
  // A context cancelled before the call gives the same code as a time-out, so callers can't tell
  // the two apart.
  auto cancelled = base::Context::background().child();
  cancelled.cancel();
  EXPECT_EQ(postJSON(http_, cancelled, cloud_.url() + "/api/v1/auth/refresh", "", Json::object(), {}),
            "network_error");
}

TEST(ServerURLTest, ValidatesBaseURLs) {
  struct Case {
    std::string raw;
    std::string want;  // the accepted text, or "!" + the error
  };
  const std::vector<Case> cases = {
      {"https://cloud.example.com/", "https://cloud.example.com"},
      {"HTTPS://Cloud.Example.com/base//", "HTTPS://Cloud.Example.com/base"},
      {"  http://localhost:8080  ", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://10.0.0.1", "!non-loopback http rejected"},
      {"http://example.com", "!non-loopback http rejected"},
      {"ftp://example.com", "!invalid url"},
      {"https://", "!invalid url"},
      {"not a url", "!invalid url"},
  };
  for (const auto& c : cases) {
    auto got = validateServerURL(c.raw);
    // Folds value and error into one text, so a single comparison covers both outcomes.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want) << c.raw;
  }
}

TEST(ServerURLTest, DefaultComesFromTheEnvironment) {
  ::setenv("QUORNELL_SERVER_URL", " http://127.0.0.1:4711// ", 1);
  EXPECT_EQ(DefaultServerURL(), "http://127.0.0.1:4711");
  // Blank input takes the default, which is still the address set in the environment above.
  EXPECT_EQ(*validateServerURL("  "), "http://127.0.0.1:4711");
  ::setenv("QUORNELL_SERVER_URL", "  ", 1);
  // A variable holding only blanks counts as unset.
  EXPECT_EQ(DefaultServerURL(), kBuiltInServerURL);
  ::unsetenv("QUORNELL_SERVER_URL");
  EXPECT_EQ(DefaultServerURL(), kBuiltInServerURL);
}

}  // namespace
}  // namespace quornell::account

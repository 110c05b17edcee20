/*
 * Tests the manager from end to end: a real configuration store in a temporary directory, a real
 * HTTP client, a scripted fake cloud and a fake clock. Most tests sign in through the login
 * helper, script the next answers, forget the recorded requests, run one operation, and then
 * compare its outcome, the requests sent and the stored configuration. The table tests call SetUp
 * again for each row, so every row starts from a new store and manager.
 */
#include "assistant/internal/account/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "assistant/internal/account/test_util.h"
#include "shared/base/digest.h"
#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::account {
namespace {

using base::Json;
using testing::FakeCloud;
using namespace std::chrono_literals;

// The fake clock starts at 2024-01-01T00:00:00Z.
constexpr const char* kLater = "2024-06-01T00:00:00Z";
constexpr const char* kSoon = "2024-01-01T00:04:00Z";  // within the 300 s refresh skew

// The access token can be chosen, so a test can tell a renewed token ("at2") from the one given at
// login ("at1").
Json tokens(const char* access_exp, const char* access = "at1") {
  return {{"user", {{"id", "u1"}, {"email", "a@b.c"}, {"status", "active"}, {"allowed_models", {"m1"}}}},
          {"access_token", access}, {"refresh_token", "rt1"}, {"access_expires_at", access_exp},
          {"refresh_expires_at", "2025-01-01T00:00:00Z"}};
}

Json credential(const char* def = "m1", Json models = {"m1", "m2"}, const char* refresh_after = kLater) {
  return {{"base_url", " https://gw.example.com/v1/ "}, {"api_key", "sk-abcdefghijklmnop"},
          {"models", models}, {"default_model", def}, {"expires_at", "2024-07-01T00:00:00Z"},
          {"refresh_after", refresh_after}};
}

class ManagerTest : public ::testing::Test {
 protected:
  // The growing number gives each call its own file, so a second call within a test doesn't open
  // the configuration of the first.
  void SetUp() override {
    path_ = dir_.path() + "/config-" + std::to_string(++round_) + ".json";
    config::StoreOptions options;
    options.clock = &clock_;
    auto opened = config::Store::Open(path_, options);
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store_ = std::move(opened.store);
    store_->RequireAccount();
    mgr_ = std::make_unique<Manager>(ManagerDeps{
        .cfg = store_.get(), .http = &http_,
        .logf = [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
          // Renders an event as one line, such as "account_credential_deferred code
          // ai_gateway_unavailable", which the tests search for.
          std::string line(event);
          for (const auto& v : kv) line += " " + v.render();
          // The background loop logs from its own thread.
          std::lock_guard lock(log_mu_);
          log_ += line + "\n";
        },
        .clock = &clock_, .device_name = "box"});
  }

  // The blanks around the email check the trimming. Nothing renews the token during login, so an
  // expiry within the skew stays stored for the next operation.
  Outcome login(const char* access_exp = kLater, Json cred = credential()) {
    cloud_.script({{"/api/v1/auth/login", {{"json", tokens(access_exp)}}},
                   {"/api/v1/ai/credential", {{"json", cred}}}});
    return mgr_->Login(base::Context::background(), cloud_.url(), " a@b.c ", "pw");
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) out.push_back(r["path"]);
    return out;
  }

  // Forgets the recorded requests.
  void reset_requests() {
    // Scripted answers must outlive the reset, since RefreshPaths scripts first and resets
    // afterwards.
    base::HttpRequest req;
    req.url = cloud_.url() + "/_fake/reset";
    ASSERT_EQ(http_.send(base::Context::background(), req).code, 200);
  }

  std::string file() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir dir_;
  std::string path_;
  int round_ = 0;
  base::FakeClock clock_;
  FakeCloud cloud_;
  base::HttpClient http_{{.timeout = 15s}};
  // Declared after the clock and HTTP client and before the manager: members are destroyed in
  // reverse order, so the manager goes before everything it points to.
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<Manager> mgr_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ManagerTest, LoginStoresSessionAndOfficialProvider) {
  Outcome out = login();
  ASSERT_EQ(out.code, "");
  EXPECT_TRUE(out.status.loggedIn);
  EXPECT_TRUE(out.status.officialActive);
  EXPECT_EQ(out.status.selectedModel, "m1");
  // The mask shows the first three and last four characters of "sk-abcdefghijklmnop".
  EXPECT_EQ(out.status.keyMasked, "sk-…mnop");
  EXPECT_TRUE(store_->AssistantAllowed());
  EXPECT_NE(file().find("quornell-official"), std::string::npos);
  config::Config c = store_->Get();
  EXPECT_EQ(c.account.server_url, cloud_.url());
  EXPECT_EQ(c.FindProvider("quornell-official")->base_url, "https://gw.example.com/v1");

  Json reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& body = reqs[0]["json"];
  EXPECT_EQ(body["email"], "a@b.c");
  EXPECT_EQ(body["device_name"], "box");
  EXPECT_FALSE(body.contains("invite_code"));
  std::string device = body["device_id"];
  // 12 random bytes make 24 hex digits.
  EXPECT_TRUE(device.starts_with("mac_") && base::is_lower_hex(device.substr(4), 24)) << device;
  EXPECT_EQ(FakeCloud::header(reqs[1], "Authorization"), "Bearer at1");
  EXPECT_EQ(reqs[1]["json"], (Json{{"force_rotate", false}}));

  // Logout with the service gone still ends the session locally and keeps the device id.
  cloud_.stop();
  out = mgr_->Logout(base::Context::background());
  EXPECT_EQ(out.code, "");
  EXPECT_FALSE(out.status.loggedIn);
  EXPECT_FALSE(store_->AssistantAllowed());
  c = store_->Get();
  EXPECT_EQ(c.account.device_id, device);
  EXPECT_EQ(c.FindProvider("quornell-official"), nullptr);
  // The official provider was the only one, so no other is left to fall back on.
  EXPECT_EQ(c.generation.provider_id, "");

  // The password is searched for with its quotes, as it would stand in a JSON body; the bare two
  // letters could turn up by chance.
  for (const char* secret : {"at1", "rt1", "sk-abcdefghijklmnop", "\"pw\""}) {
    EXPECT_EQ(log_.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ManagerTest, CredentialFailureKeepsTheSession) {
  cloud_.script({{"/api/v1/auth/register", {{"json", tokens(kLater)}}},
                 {"/api/v1/ai/credential", {{"status", 503}}}});
  // An invite code of blanks must count as none.
  Outcome out = mgr_->Register(base::Context::background(), cloud_.url(), "a@b.c", "pw", "  ");
  EXPECT_EQ(out.code, "ai_gateway_unavailable");
  EXPECT_TRUE(out.status.loggedIn);
  // No credential arrived, so no official provider was written and there is no key to mask.
  EXPECT_EQ(out.status.keyMasked, "");
  EXPECT_EQ(out.status.lastError, "ai_gateway_unavailable");
  Json reqs = cloud_.requests();
  // The credential request comes last, so the registration is the one before it.
  EXPECT_FALSE(reqs[reqs.size() - 2]["json"].contains("invite_code"));
  EXPECT_NE(log_.find("account_credential_deferred code ai_gateway_unavailable"), std::string::npos) << log_;
}

TEST_F(ManagerTest, RefreshPaths) {
  struct Case {
    const char* name;
    const char* access_exp;
    Json refresh;     // the token-refresh answer
    Json credential;  // the credential answers after login
    std::string want;
    std::vector<std::string> sent;
    bool allowed;
    std::string last_error;
  };
  const Json ok_tokens = {{"json", tokens(kLater, "at2")}};
  // kSoon is 240 s ahead, inside the 300 s skew, so those rows begin with a token refresh; kLater
  // rows begin with the credential. An array gives successive answers: first 401, then the
  // credential. In the rate-limited row last_error stays empty, because a failed token refresh
  // writes it only when it ends the session.
  const std::vector<Case> cases = {
      {"stale token refreshed once", kSoon, ok_tokens, {{"json", credential()}}, "",
       {"/api/v1/auth/refresh", "/api/v1/ai/credential"}, true, ""},
      {"unauthorized credential: one refresh, one retry", kLater, ok_tokens,
       Json::array({{{"status", 401}}, {{"json", credential()}}}), "",
       {"/api/v1/ai/credential", "/api/v1/auth/refresh", "/api/v1/ai/credential"}, true, ""},
      {"refresh unauthorized expires the session", kSoon, {{"status", 401}}, {{"json", credential()}},
       "unauthorized", {"/api/v1/auth/refresh"}, false, "session_expired"},
      {"banned", kLater, ok_tokens, {{"status", 403}}, "account_banned", {"/api/v1/ai/credential"}, false,
       "account_banned"},
      {"rate limited keeps the session", kSoon, {{"status", 429}}, {{"json", credential()}}, "rate_limited",
       {"/api/v1/auth/refresh"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(login(c.access_exp).code, "");
    // Scripted after the login, which needed a good credential answer of its own.
    cloud_.script({{"/api/v1/auth/refresh", c.refresh}, {"/api/v1/ai/credential", c.credential}});
    reset_requests();
    Outcome out = mgr_->Refresh(base::Context::background(), false);
    EXPECT_EQ(out.code, c.want);
    EXPECT_EQ(paths(), c.sent);
    EXPECT_EQ(store_->AssistantAllowed(), c.allowed);
    EXPECT_EQ(out.status.lastError, c.last_error);
    config::Config cfg = store_->Get();
    if (c.want.empty()) {
      // Both successful rows include a token refresh, so the stored token must be the renewed one.
      EXPECT_EQ(cfg.account.access_token, c.sent.size() > 1 ? "at2" : "at1");
      if (c.sent.size() == 3) {
        // The third request is the retry and must carry the new token, not the rejected one.
        EXPECT_EQ(FakeCloud::header(cloud_.requests()[2], "Authorization"), "Bearer at2");
      }
    }
    if (!c.allowed) {
      EXPECT_EQ(cfg.account.access_token, "");
      // The provider entry outlives the session; only its key is cleared.
      EXPECT_EQ(cfg.FindProvider("quornell-official")->api_key, "");
    }
    if (c.want == "account_banned") {
      EXPECT_EQ(cfg.account.status, "banned");
    }
    if (c.want == "rate_limited") {
      EXPECT_EQ(cfg.account.access_token, "at1");
    }
  }
}

TEST_F(ManagerTest, ModelChoiceOnNewCredentials) {
  struct Case {
    std::string current;
    const char* def;
    Json models;
    std::string want;
  };
  // `current` is the model chosen before the new credential; `def` and `models` are what that
  // credential brings. In the last row "gone" is not in {"m3", "m4"} and there is no default, so
  // the first entry, "m3", is taken.
  const std::vector<Case> cases = {
      {"deepseek-chat", "m9", {"deepseek-chat", "m9"}, "m9"},
      {"deepseek-chat", "", {"deepseek-chat", "m9"}, "deepseek-chat"},
      {"deepseek-chat", "deepseek-reasoner", {"deepseek-chat", "deepseek-reasoner"}, "deepseek-chat"},
      {"m2", "m9", {"m2", "m9"}, "m2"},
      {"gone", "", {"m3", "m4"}, "m3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    SetUp();
    // The login's list must include the current model, or SelectModel would refuse it.
    ASSERT_EQ(login(kLater, credential("m1", {"m1", c.current})).code, "");
    ASSERT_EQ(mgr_->SelectModel(c.current).code, "");
    cloud_.script({{"/api/v1/ai/credential", {{"json", credential(c.def, c.models)}}}});
    Outcome out = mgr_->Refresh(base::Context::background(), true);
    ASSERT_EQ(out.code, "");
    EXPECT_EQ(out.status.selectedModel, c.want);
    EXPECT_EQ(store_->Get().account.default_model, c.want);
  }
  EXPECT_EQ(mgr_->SelectModel("elsewhere").code, "invalid_input");
  EXPECT_EQ(mgr_->SelectModel("  ").code, "invalid_input");
  // The store still belongs to the last row, so its "m3" shows that the refused choices changed
  // nothing.
  EXPECT_EQ(store_->Get().account.default_model, "m3");
}

TEST_F(ManagerTest, BackgroundLoopRefreshesOnlyWhenNeeded) {
  // The key is due 480 s after the clock's start. The first pass, at 5 s, comes before that and
  // the second, at 605 s, after it; the access token is good until June, so only a credential is
  // requested.
  ASSERT_EQ(login(kLater, credential("m1", {"m1"}, "2024-01-01T00:08:00Z")).code, "");
  reset_requests();
  auto root = base::Context::background().child();
  testsupport::ScopedThread loop([&] { mgr_->Run(root); }, [&] { root.cancel(); });
  // Fresh key and token: the first pass after 5 s sends nothing.
  ASSERT_TRUE(clock_.wait_pending(1));
  // The clock moves only once the loop is asleep on it; an earlier step could pass before the
  // sleep had begun.
  clock_.advance(5s);
  // The key's renewal time passes: the next pass, 10 minutes on, fetches a credential.
  ASSERT_TRUE(clock_.wait_pending(1));
  // The loop is asleep again, so the first pass is over and the empty list is final.
  EXPECT_TRUE(paths().empty());
  clock_.advance(10min);
  // The request travels over a real connection on the loop's thread, so its arrival has to be
  // waited for.
  ASSERT_TRUE(testsupport::wait_until([&] { return paths().size() == 1; }));
  root.cancel();
  loop.join();
  // Compared after the join, when the loop can send nothing more.
  EXPECT_EQ(paths(), std::vector<std::string>{"/api/v1/ai/credential"});
}

}  // namespace
}  // namespace quornell::account

/*
 * Signs the user in to the cloud account, renews its tokens and model credential, and writes the
 * results into the configuration store. An operation takes the mutex, reads a copy of the
 * configuration, talks to the service, commits through update and ends in done, which reads the
 * status afresh. Login and registration share authenticate; refresh, activation and the background
 * pass share refreshLocked, which expects the mutex to be held. Requests are sent outside the
 * store's change callbacks, so a commit doesn't wait for the service.
 */
#include "assistant/internal/account/manager.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "assistant/internal/account/client.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::account {
namespace {

using namespace std::chrono_literals;

// Seconds before expiry from which an access token counts as stale: one that expires at 1000 is
// used up to 699 and renewed from 700.
constexpr int64_t kAccessRefreshSkew = 300;
constexpr auto kFirstPass = 5s;
constexpr auto kRefreshInterval = 10min;
// Limits a background pass as a whole. A pass can send three requests (credential, token refresh,
// credential again) and holds the mutex throughout, so user operations wait for it.
constexpr auto kBackgroundDeadline = 20s;

// An unknown commit result is kept apart from a refusal, because the change may have been stored
// after all.
std::string mapStoreErr(const base::Error& err) {
  if (base::is(err, config::kErrCommitUnknown)) return "save_result_unknown";
  if (base::is(err, config::kErrUnusable)) return "config_unusable";
  return "rejected";
}

std::string trimmed_url(std::string_view raw) {
  std::string s = base::trim_space(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Models that give way to the service's default when a new credential arrives;
// applyCredentialLocked makes that choice.
bool retired(std::string_view model) { return model == "deepseek-chat" || model == "deepseek-reasoner"; }

// The pointer leads into c.providers and holds only until that list changes; null when there is no
// such entry.
config::Provider* official(config::Config& c) {
  for (auto& p : c.providers) {
    if (p.id == kOfficialProviderID) return &p;
  }
  return nullptr;
}

// gethostname gets one byte less than the zeroed buffer holds, so the text stays terminated even
// when the name is cut. A failure gives "", which the constructor replaces.
std::string system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Applies a credential inside a configuration update.
void applyCredentialLocked(config::Config& c, bool activate, const serverCredentialResponse& cred) {
  auto& a = c.account;
  a.models = cred.models;
  a.key_expires_at = cred.expires_at;
  a.key_refresh_after = cred.refresh_after;
  a.last_error.clear();
  // Blank voice and image names leave the stored values alone, unlike the model list and key times
  // above, which are replaced outright.
  if (auto v = base::trim_space(cred.voice_model); !v.empty()) a.voice_model = v;
  if (auto v = base::trim_space(cred.voice_protocol); !v.empty()) a.voice_protocol = v;
  if (auto v = base::trim_space(cred.image_model); !v.empty()) a.image_model = v;

  // Starts from the service's default and keeps the provider's current model if the new list still
  // has it. With default "m9" and list {"m2", "m9"}, a current "m2" stays.
  std::string model = cred.default_model;
  if (const config::Provider* p = official(c); p != nullptr && !p->model.empty()) {
    // A retired model yields only to a default that is set and not retired itself: "deepseek-chat"
    // gives way to "m9", but not to "" or "deepseek-reasoner".
    bool default_wins = retired(p->model) && !cred.default_model.empty() && !retired(cred.default_model);
    if (contains(cred.models, p->model) && !default_wins) model = p->model;
  }
  // Reached with an empty model when the service named no default and the current one was not
  // kept. An empty list leaves it empty.
  if (model.empty() && !cred.models.empty()) model = cred.models.front();
  a.default_model = model;

  // Built only after the choice above, which reads the old entry's model. The entry is replaced
  // whole, so fields not named here go back to their defaults.
  config::Provider next{.id = std::string(kOfficialProviderID), .kind = "openai-compatible",
                        .base_url = trimmed_url(cred.base_url), .model = model,
                        .api_key = base::trim_space(cred.api_key)};
  if (config::Provider* p = official(c)) {
    *p = std::move(next);
  } else {
    c.providers.push_back(std::move(next));
  }
  // Without `activate` the user's choice of another provider stands; only an empty choice is
  // filled.
  if (activate || c.generation.provider_id.empty()) c.generation.provider_id = kOfficialProviderID;
}

}  // namespace

// hasOfficial is for callers in the program and is not written to the record.
base::Json Status::ToJson() const {
  base::Json j = {{"loggedIn", loggedIn}, {"officialActive", officialActive}, {"serverURL", serverURL}};
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("userId", userId);
  text("email", email);
  text("accountStatus", accountStatus);
  if (!models.empty()) j["models"] = models;
  text("selectedModel", selectedModel);
  if (keyExpiresAt != 0) j["keyExpiresAt"] = keyExpiresAt;
  if (keyRefreshAfter != 0) j["keyRefreshAfter"] = keyRefreshAfter;
  text("keyMasked", keyMasked);
  text("lastError", lastError);
  return j;
}

// Settles the clock and device name once, so later code uses both unchecked. A name of blanks
// counts as missing, and the second test also catches a failed host name lookup. The store and the
// log function stay optional and are checked where they are used.
Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &base::system_clock();
  if (base::trim_space(deps_.device_name).empty()) deps_.device_name = system_host_name();
  if (base::trim_space(deps_.device_name).empty()) deps_.device_name = "macOS";
}

int64_t Manager::now() const { return deps_.clock->now().unix_sec; }

// Callers pass fixed event names and short codes only; keep it so, since that is what keeps tokens
// and passwords out of the log.
void Manager::log(std::string_view event, std::string_view code) const {
  if (!deps_.logf) return;
  if (code.empty()) {
    deps_.logf(event, {});
  } else {
    deps_.logf(event, {"code", code});
  }
}

// Dereferences the store, so callers must have checked usable() first.
std::string Manager::update(const config::Store::Change& change) {
  auto result = deps_.cfg->Update(change);
  return result.status ? "" : mapStoreErr(result.status.error());
}

// Works on a copy of the configuration. It must not take mu_: done calls it while the operation
// still holds that mutex, which is not recursive.
Status Manager::GetStatus() const {
  Status s;
  if (!usable()) {
    s.serverURL = DefaultServerURL();
    s.lastError = "config_unusable";
    return s;
  }
  config::Config c = deps_.cfg->Get();
  const auto& a = c.account;
  s.loggedIn = a.Active(now());
  s.officialActive = c.generation.provider_id == kOfficialProviderID;
  s.serverURL = a.server_url.empty() ? DefaultServerURL() : a.server_url;
  s.userId = a.user_id;
  s.email = a.email;
  s.accountStatus = a.status;
  s.models = a.models;
  s.selectedModel = a.default_model;
  s.keyExpiresAt = a.key_expires_at;
  s.keyRefreshAfter = a.key_refresh_after;
  // The provider's own model, when set, overrides the account's default taken above.
  if (const config::Provider* p = c.FindProvider(kOfficialProviderID)) {
    s.hasOfficial = true;
    if (!p->model.empty()) s.selectedModel = p->model;
    s.keyMasked = config::MaskKey(p->api_key);
  }
  s.lastError = a.last_error;
  return s;
}

Outcome Manager::Login(const base::Context& ctx, std::string_view server_url, std::string_view email,
                       std::string_view password) {
  return authenticate(ctx, kPathLogin, server_url, email, password, {});
}

Outcome Manager::Register(const base::Context& ctx, std::string_view server_url, std::string_view email,
                          std::string_view password, std::string_view invite_code) {
  return authenticate(ctx, kPathRegister, server_url, email, password, invite_code);
}

// Checks the input, signs in at `path`, asks for a credential with the new token and stores both
// in one commit. A failed credential request doesn't undo the sign-in: the session is saved, and
// the code is both kept as last_error and returned.
Outcome Manager::authenticate(const base::Context& ctx, std::string_view path, std::string_view server_url,
                              std::string_view email, std::string_view password,
                              std::string_view invite_code) {
  std::lock_guard lock(mu_);
  if (!usable()) return done("config_unusable");
  auto base_url = validateServerURL(server_url);
  if (!base_url) return done("invalid_server_url");
  std::string mail = base::trim_space(email);
  // The password is tested untrimmed, because blanks may belong to it; the email is sent trimmed.
  if (mail.empty() || password.empty()) return done("invalid_input");
  // A stored device id is used again, so the service sees the same device at every sign-in. A new
  // one is "mac_" and 24 hex digits from 12 random bytes, and it is saved only by the commit
  // below.
  std::string device_id = deps_.cfg->Get().account.device_id;
  if (device_id.empty()) {
    auto hex = base::random_hex(12);
    if (!hex) return done("config_unusable");
    device_id = "mac_" + *hex;
  }
  base::Json body = {{"email", mail}, {"password", std::string(password)}, {"device_id", device_id},
                     {"device_name", deps_.device_name}};
  if (std::string invite = base::trim_space(invite_code); !invite.empty() && path == kPathRegister) {
    body["invite_code"] = invite;
  }
  serverAuthResponse auth;
  // A refused sign-in returns before anything is stored, so an earlier session stays as it was.
  if (auto code = postJSON(*deps_.http, ctx, *base_url + std::string(path), "", body, decodeAuth(auth));
      !code.empty()) {
    log("account_auth_failed", code);
    return done(code);
  }
  serverCredentialResponse cred;
  std::string cred_code = postJSON(*deps_.http, ctx, *base_url + std::string(kPathCredential),
                                   auth.access_token, base::Json{{"force_rotate", false}},
                                   decodeCredential(cred));
  std::string store_code = update([&](config::Config& c) -> base::Status {
    // Starting from an empty account drops whatever an earlier session left, such as another
    // user's key times.
    config::Account a;
    a.server_url = *base_url;
    a.device_id = device_id;
    a.user_id = auth.user.id;
    a.email = auth.user.email;
    a.status = auth.user.status;
    a.access_token = auth.access_token;
    a.refresh_token = auth.refresh_token;
    a.access_expires_at = auth.access_expires_at;
    a.refresh_expires_at = auth.refresh_expires_at;
    a.models = auth.user.allowed_models;
    // Must come before applyCredentialLocked, which writes into c.account and replaces the models
    // taken from the sign-in answer.
    c.account = std::move(a);
    if (cred_code.empty()) {
      applyCredentialLocked(c, true, cred);
    } else {
      c.account.last_error = cred_code;
    }
    return {};
  });
  // A failed save is reported ahead of a credential failure, since the session itself may not have
  // been kept.
  if (!store_code.empty()) return done(store_code);
  if (!cred_code.empty()) {
    log("account_credential_deferred", cred_code);
    return done(cred_code);
  }
  log("account_authenticated");
  return done("");
}

// The caller holds mu_. Renews the access token if it is stale, fetches a credential, and commits
// tokens and credential together. Returns "" or the failure's code.
std::string Manager::refreshLocked(const base::Context& ctx, bool force_rotate, bool activate) {
  if (!usable()) return "config_unusable";
  config::Account a = deps_.cfg->Get().account;
  if (!a.LoggedIn() || a.server_url.empty()) return "not_logged_in";
  std::string access = a.access_token, refresh = a.refresh_token;
  int64_t access_exp = a.access_expires_at, refresh_exp = a.refresh_expires_at;
  // Allows one token refresh per call; it is set even when that refresh fails.
  bool refreshed = false;
  auto refresh_tokens = [&]() -> std::string {
    serverAuthResponse auth;
    std::string code = postJSON(*deps_.http, ctx, a.server_url + std::string(kPathRefresh), "",
                                base::Json{{"refresh_token", refresh}}, decodeAuth(auth));
    refreshed = true;
    if (!code.empty()) {
      // Only these two codes end the session. Others, such as "network_error" or "rate_limited",
      // leave the stored tokens for a later try.
      if (code == "unauthorized" || code == "account_banned") invalidateOnAuthFailure(code);
      log("account_refresh_failed", code);
      return code;
    }
    access = auth.access_token;
    refresh = auth.refresh_token;
    access_exp = auth.access_expires_at;
    refresh_exp = auth.refresh_expires_at;
    return "";
  };
  // No known expiry (zero, or the negative zero time) counts as fresh; then only an "unauthorized"
  // answer leads to a refresh.
  bool fresh = access_exp <= 0 || now() < access_exp - kAccessRefreshSkew;
  if (!fresh) {
    if (auto code = refresh_tokens(); !code.empty()) return code;
  }
  serverCredentialResponse cred;
  // Reads `access` by reference, so the second call sends the renewed token.
  auto ask = [&] {
    return postJSON(*deps_.http, ctx, a.server_url + std::string(kPathCredential), access,
                    base::Json{{"force_rotate", force_rotate}}, decodeCredential(cred));
  };
  std::string code = ask();
  // The service may reject a token that looks fresh here. One refresh and one retry follow; a
  // token already renewed in this call is not renewed again.
  if (code == "unauthorized" && !refreshed) {
    if (auto rc = refresh_tokens(); !rc.empty()) return rc;
    code = ask();
  }
  if (!code.empty()) {
    if (code == "account_banned" || code == "unauthorized") {
      invalidateOnAuthFailure(code);
    } else {
      update([&](config::Config& c) -> base::Status {
        c.account.last_error = code;
        return {};
      });
    }
    log("account_credential_failed", code);
    return code;
  }
  // Changes the configuration as it stands at commit time, not the copy read at the start, so
  // settings saved during the requests survive.
  std::string store_code = update([&](config::Config& c) -> base::Status {
    c.account.access_token = access;
    c.account.refresh_token = refresh;
    c.account.access_expires_at = access_exp;
    c.account.refresh_expires_at = refresh_exp;
    c.account.status = "active";
    c.account.last_error.clear();
    applyCredentialLocked(c, activate, cred);
    return {};
  });
  if (!store_code.empty()) return store_code;
  log("account_credential_refreshed");
  return "";
}

// Ends the session locally but keeps the user, model list, server URL and device id. Only a ban
// changes the account's status.
void Manager::invalidateOnAuthFailure(const std::string& code) {
  update([&](config::Config& c) -> base::Status {
    auto& a = c.account;
    a.access_token.clear();
    a.refresh_token.clear();
    a.access_expires_at = a.refresh_expires_at = a.key_expires_at = a.key_refresh_after = 0;
    if (code == "account_banned") {
      a.last_error = "account_banned";
      a.status = "banned";
    } else {
      a.last_error = "session_expired";
    }
    // The entry stays with its model and loses just the key, so applyCredentialLocked can still
    // find the user's choice after the next sign-in.
    for (auto& p : c.providers) {
      if (p.id == kOfficialProviderID) p.api_key.clear();
    }
    return {};
  });
}

Outcome Manager::Refresh(const base::Context& ctx, bool force_rotate) {
  std::lock_guard lock(mu_);
  return done(refreshLocked(ctx, force_rotate, false));
}

Outcome Manager::ActivateOfficial(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!usable()) return done("config_unusable");
  config::Config c = deps_.cfg->Get();
  const auto& a = c.account;
  if (!a.LoggedIn()) return done("not_logged_in");
  const config::Provider* p = c.FindProvider(kOfficialProviderID);
  int64_t t = now();
  // Switches without a request only while the key is present, unexpired and not yet due for
  // renewal. A renewal time of zero or less means none is set, but an expiry of zero fails the
  // test and leads to a new credential.
  if (p != nullptr && !p->api_key.empty() && t < a.key_expires_at &&
      (a.key_refresh_after <= 0 || t < a.key_refresh_after)) {
    return done(update([](config::Config& next) -> base::Status {
      next.generation.provider_id = kOfficialProviderID;
      next.account.last_error.clear();
      return {};
    }));
  }
  return done(refreshLocked(ctx, false, true));
}

// Sends nothing to the service. Choosing a model also makes the official provider the active one.
Outcome Manager::SelectModel(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!usable()) return done("config_unusable");
  std::string m = base::trim_space(model);
  if (m.empty()) return done("invalid_input");
  config::Account a = deps_.cfg->Get().account;
  if (!a.LoggedIn()) return done("not_logged_in");
  // An empty list can't rule out a name, so any is accepted then.
  if (!a.models.empty() && !contains(a.models, m)) return done("invalid_input");
  return done(update([&](config::Config& c) -> base::Status {
    for (auto& p : c.providers) {
      if (p.id == kOfficialProviderID) p.model = m;
    }
    c.account.default_model = m;
    c.generation.provider_id = kOfficialProviderID;
    return {};
  }));
}

Outcome Manager::Logout(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!usable()) return done("config_unusable");
  // Copied before the update, which erases the token that the service call below still needs.
  config::Account a = deps_.cfg->Get().account;
  std::string code = update([](config::Config& c) -> base::Status {
    config::Account kept;
    kept.server_url = c.account.server_url;
    kept.device_id = c.account.device_id;
    c.account = std::move(kept);
    // Erased before the fallback is chosen, so the first remaining provider can't be the official
    // one.
    std::erase_if(c.providers, [](const config::Provider& p) { return p.id == kOfficialProviderID; });
    if (c.generation.provider_id == kOfficialProviderID) {
      c.generation.provider_id = c.providers.empty() ? "" : c.providers.front().id;
    }
    return {};
  });
  if (!code.empty()) return done(code);
  if (!a.server_url.empty() && !a.access_token.empty()) {
    // The result is ignored: the session has already ended locally, and an unreachable service
    // must not turn logout into a failure.
    postJSON(*deps_.http, ctx, a.server_url + std::string(kPathLogout), a.access_token, std::nullopt, {});
  }
  log("account_logged_out");
  return done("");
}

void Manager::maybeBackgroundRefresh(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!usable()) return;
  config::Config c = deps_.cfg->Get();
  const auto& a = c.account;
  if (!a.LoggedIn() || a.server_url.empty()) return;
  const config::Provider* p = c.FindProvider(kOfficialProviderID);
  int64_t t = now();
  // Unlike in ActivateOfficial, a missing renewal time counts as due here, so the pass asks for a
  // credential.
  bool key_fresh = p != nullptr && !p->api_key.empty() && a.key_refresh_after != 0 && t < a.key_refresh_after;
  bool access_fresh = a.access_expires_at <= 0 || t < a.access_expires_at - kAccessRefreshSkew;
  if (key_fresh && access_fresh) return;
  refreshLocked(ctx.with_timeout(*deps_.clock, kBackgroundDeadline), false, false);
}

// A sleep that returns false means the context has ended. The interval starts when a pass is over,
// and a failed pass is simply tried again at the next one.
void Manager::Run(const base::Context& ctx) {
  if (!base::sleep(*deps_.clock, ctx, kFirstPass)) return;
  while (!ctx.done()) {
    maybeBackgroundRefresh(ctx);
    if (!base::sleep(*deps_.clock, ctx, kRefreshInterval)) return;
  }
}

}  // namespace quornell::account

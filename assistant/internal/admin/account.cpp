// The account requests and the two remote-MCP requests.
#include <chrono>

#include "assistant/internal/account/manager.h"
#include "assistant/internal/admin/handlers.h"
#include "assistant/internal/admin/probes.h"
#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/extmcp/client.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

using namespace std::chrono_literals;

constexpr auto kAccountDeadline = 20s;
constexpr auto kExtMCPDeadline = 20s;

// A missing member and one that is not a string both read as empty, so a request with "email": 5
// reaches the manager with an empty email instead of being refused here.
std::string text_member(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::find_member(obj, key, true);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Success is derived from the code alone: an empty code means ok. The status is filled in on
// failure too, so a refused login still reports the account's state.
Response account_answer(const account::Outcome& out) {
  Response r;
  r.ok = out.code.empty();
  r.error = out.code;
  r.account = out.status.ToJson();
  return r;
}

}  // namespace

Response Handlers::account(const Request& req) {
  account::Manager* m = deps.Account;
  if (m == nullptr) return Fail("account_unavailable");
  const base::Context ctx = base::Context::detached(kAccountDeadline);
  const std::string& t = req.t;
  const bool login = t == "admin.account.login";
  if (login || t == "admin.account.register") {
    if (!req.accountAuth || !req.accountAuth->is_object()) return Fail("invalid_request");
    const base::Json& a = *req.accountAuth;
    const std::string url = text_member(a, "serverURL"), email = text_member(a, "email");
    const std::string password = text_member(a, "password");
    if (login) return account_answer(m->Login(ctx, url, email, password));
    return account_answer(m->Register(ctx, url, email, password, text_member(a, "inviteCode")));
  }
  // GetStatus supplies no error code, so an empty one is passed and the answer is ok.
  if (t == "admin.account.status") return account_answer({m->GetStatus(), ""});
  if (t == "admin.account.refresh") return account_answer(m->Refresh(ctx, req.forceRotate));
  if (t == "admin.account.activate") return account_answer(m->ActivateOfficial(ctx));
  if (t == "admin.account.select_model") return account_answer(m->SelectModel(base::trim_space(req.model)));
  if (t == "admin.account.logout") return account_answer(m->Logout(ctx));
  return Fail("unknown_message");
}

// Wraps the one server in a one-element externalMcps document so that the configuration codec does
// the decoding, then fills in the saved secret and normalizes the result. Nothing is written to
// the store. An error message from here becomes the answer's error in extmcp().
base::Result<config::ExternalMCPServer> resolveExtMCPForProbe(config::Store* cfg, const base::Json& requested) {
  auto decoded = config::ConfigFromJson(base::Json{{"externalMcps", base::Json::array({requested})}});
  if (!decoded || decoded->external_mcps.size() != 1) return base::fail("invalid_request");
  config::ExternalMCPServer server = decoded->external_mcps.front();
  const std::string id = base::trim_space(server.id);
  if (cfg != nullptr && cfg->Usable() && !id.empty()) {
    // Kept in a named local because `saved` is a pointer obtained from it and is read further
    // down.
    const config::Config current = cfg->Get();
    if (const config::ExternalMCPServer* saved = current.ExternalMCP(id)) {
      // An empty secret stands for the saved one, which lets a caller probe a stored server
      // without knowing its secret. A secret equal to the mask of the saved one is refused, since
      // the probe would otherwise use the mask as the secret. A different value is taken as given.
      if (server.auth_secret.empty()) {
        server.auth_secret = saved->auth_secret;
      } else if (!saved->auth_secret.empty() && server.auth_secret == config::MaskKey(saved->auth_secret)) {
        return base::fail("masked secret must not be written back");
      }
    }
  }
  if (auto st = server.Normalize(); !st) return base::fail(st.error());
  if (auto st = config::ValidateExternalMCPPort(server.url); !st) return base::fail(st.error());
  return server;
}

Response Handlers::extmcp(const Request& req, bool list) {
  if (!req.externalMcp) return Fail("invalid_request");
  auto server = resolveExtMCPForProbe(deps.Cfg, *req.externalMcp);
  if (!server) return Fail(server.error().message());
  // Owns the fallback client. It is declared outside the branch so that `client` stays valid for
  // the calls below.
  std::unique_ptr<extmcp::Client> own;
  const extmcp::Client* client = deps.ExtMCP;
  if (client == nullptr) {
    own = std::make_unique<extmcp::Client>();
    client = own.get();
  }
  const base::Context ctx = base::Context::detached(kExtMCPDeadline);
  Response r;
  if (list) {
    auto tools = client->ListTools(ctx, *server);
    if (!tools) return Fail(tools.error().message());
    r.ok = true;
    // With no tools the answer is still ok, but extMcpTools stays unset instead of holding an
    // empty array.
    if (!tools->empty()) {
      base::Json list_json = base::Json::array();
      for (const auto& tool : *tools) list_json.push_back(tool.ToJson());
      r.extMcpTools = std::move(list_json);
    }
    return r;
  }
  auto probe = client->Probe(ctx, *server);
  if (!probe) return Fail(probe.error().message());
  r.ok = true;
  r.extMcpProbe = probe->ToJson();
  return r;
}

}  // namespace quornell::admin

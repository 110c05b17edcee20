// The plain admin exchange and its methods.
#include "dataplane/ui/replyassistant/admin_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "dataplane/ui/replyassistant/socket_check.h"
#include "shared/base/files.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"

namespace quornell::replyassistant {

const base::Error kErrNotRunning = base::Error::sentinel("reply assistant is not running");
const base::Error kErrUnsupported =
    base::Error::sentinel("reply assistant does not offer the capabilities this UI needs");
const base::Error kErrRemote = base::Error::sentinel("reply assistant rejected the request");

// The cause makes base::is(err, kErrRemote) hold for whatever code the server sent, while the code
// stays readable by itself.
base::Error RemoteError(std::string code) {
  return base::Error::wrapping("reply assistant rejected the request: " + code, kErrRemote, code);
}

base::Error CodeError(std::string code) { return base::Error(code, code); }

base::Result<std::string> DefaultSocketPath() { return RunFolderPath("admin.sock"); }

namespace {

// Used for connecting and again for the exchange. The second count starts after the connection is
// made, so a caller with no deadline can wait close to 6 s in total.
constexpr std::chrono::seconds kAdminDeadline{3};

// The capabilities the settings app asks for, in this order.
const char* const kAskedCaps[] = {"admin.status",    "admin.config",   "admin.outbound",  "admin.agent",
                                  "admin.anthropic", "admin.defaults", "admin.crossStyle"};

// Everything starts false, so a capability the hello answer does not name counts as not granted.
struct Grants {
  bool agent = false, anthropic = false, defaults = false, crossStyle = false, account = false,
       extmcp = false;
};

Grants grants_of(const std::vector<std::string>& caps) {
  Grants g;
  for (const std::string& c : caps) {
    // Or-ing keeps an earlier match: for {"admin.agent", "admin.config"} a plain assignment would
    // set agent on the first name and clear it on the second. Unknown names change nothing.
    g.agent |= c == "admin.agent";
    g.anthropic |= c == "admin.anthropic";
    g.defaults |= c == "admin.defaults";
    g.crossStyle |= c == "admin.crossStyle";
    g.account |= c == "admin.account";
    g.extmcp |= c == "admin.extmcp";
  }
  return g;
}

// For the three capabilities without which the call stops; the optional ones are kept in Grants.
bool has_cap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// A patch that needs a capability the assistant did not grant; such a patch is never sent, since an
// older assistant would drop the parts it does not know and report the save as done.
bool patch_needs_missing_grant(const Patch& p, const Grants& g) {
  if (p.defaults && !g.defaults) return true;
  // Defaults can be granted without agent, so a default tier of "agent" needs its own check.
  if (p.defaults && p.defaults->directTier == "agent" && !g.agent) return true;
  if (p.context && p.context->crossStyle && !g.crossStyle) return true;
  if (p.providers && !g.anthropic) {
    // One such provider is enough to hold back the whole patch; a list with other kinds alone
    // passes.
    for (const Provider& pr : *p.providers)
      if (pr.kind == "anthropic-compatible") return true;
  }
  // The agent section and the agent tier of a conversation hang on the same grant. A patch that
  // moves one conversation to tier "agent" is therefore refused when admin.agent is missing, even
  // if it has no agent section.
  if (!g.agent) {
    if (p.agent) return true;
    if (p.conversations) {
      for (const Conversation& c : *p.conversations)
        if (c.tier == "agent") return true;
    }
  }
  return false;
}

// Two rounds over one connection. It neither owns the descriptor nor copies the context, so both
// must outlive it. The reader is shared by the rounds, so bytes it may have taken in past the
// first answer remain available for the second.
class AdminExchange {
 public:
  // kAdminMaxLine counts the newline, hence the minus one: 1,048,575 bytes are left for the text.
  AdminExchange(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx), reader_(fd, kAdminMaxLine - 1) {}

  // Writes one line and waits for its answer before returning, so requests never overlap. A
  // refusal (ok false) comes back as a normal result, since judging it is left to call().
  base::Result<AdminResponse> round(const AdminRequest& request) {
    std::string line = base::write_canonical(ToJSON(request));
    if (auto st = base::write_line(fd_, line, ctx_); !st)
      return base::fail(
          base::Error::wrapping("send to reply assistant: " + st.error().message(), st.error()));
    auto answer = reader_.read_line(ctx_);
    if (!answer) {
      // Told apart from other read failures, which keep their cause so that callers can still test
      // for it.
      if (base::is(answer.error(), base::kErrLineTooLong))
        return base::fail("reply assistant response too large");
      return base::fail(
          base::Error::wrapping("read from reply assistant: " + answer.error().message(), answer.error()));
    }
    // Repeated keys are tolerated. A line that is not JSON and one that does not fit the record
    // give the same error, without the details.
    auto doc = base::parse_strict(*answer, base::ReadOptions{.allow_duplicates = true});
    base::Result<AdminResponse> resp = doc ? FromJSON<AdminResponse>(*doc) : base::fail(doc.error());
    if (!resp) return base::fail("reply assistant sent an unreadable response");
    // "hello" expects "hello_ack" and "admin.status" expects "admin.status.result". The answer
    // must also echo the request's id, so a line meant for another request is not taken for this
    // one.
    const std::string want = request.t == "hello" ? "hello_ack" : request.t + ".result";
    if (resp->t != want || resp->re != request.id)
      return base::fail("reply assistant sent an unexpected response");
    return resp;
  }

 private:
  int fd_;
  const base::Context& ctx_;
  base::LineReader reader_;
};

}  // namespace

// Checks the socket file, connects, says hello, checks the grants, sends the request and fits the
// answer to those grants. The connection is a local, so every return closes it.
base::Result<AdminResponse> Client::call(const base::Context& ctx, AdminRequest request) const {
  if (auto st = validate(); !st) return base::fail(st.error());
  base::Clock& clock = Clock ? *Clock : base::system_clock();
  // The connect timeout lives in this lambda alone, so it does not run on into the exchange.
  base::Result<base::UniqueFd> conn = [&] {
    base::Context dial = ctx.with_timeout(clock, kAdminDeadline);
    return base::unix_connect(SocketPath, dial);
  }();
  if (!conn) {
    // Refused means the file is there but nobody listens. The file can also vanish between the
    // check above and the connect, and both cases mean the same to the caller.
    if (base::is(conn.error(), base::kErrRefused) || base::is(conn.error(), base::kErrNotExist))
      return base::fail(kErrNotRunning);
    return base::fail(
        base::Error::wrapping("connect reply assistant: " + conn.error().message(), conn.error()));
  }
  // The exchange ends with the caller's context, or after 3 s when it has no deadline; the reads and
  // writes wait on it, so its end releases them at once.
  base::Context xctx = ctx.deadline() ? ctx.child() : ctx.with_timeout(clock, kAdminDeadline);
  AdminExchange ex(conn->get(), xctx);

  AdminRequest hello{.t = "hello", .id = 1};
  hello.caps.assign(std::begin(kAskedCaps), std::end(kAskedCaps));
  auto ack = ex.round(hello);
  if (!ack) return base::fail(ack.error());
  // Required whatever the request is, so even an account call fails against an assistant that
  // lacks admin.outbound.
  for (const char* need : {"admin.status", "admin.config", "admin.outbound"})
    if (!has_cap(ack->caps, need)) return base::fail(kErrUnsupported);
  const Grants g = grants_of(ack->caps);
  // Can be decided only after the hello, which brings the grants, and must come before the second
  // round, which would save the patch.
  if (request.config && patch_needs_missing_grant(*request.config, g)) return base::fail(kErrUnsupported);

  // Replaces whatever id the caller set; hello used 1, so the two answers cannot be confused.
  request.id = 2;
  auto resp = ex.round(request);
  if (!resp) return resp;
  // An empty code becomes "unknown_error", so the error's code is not left blank.
  if (!resp->ok) return base::fail(RemoteError(resp->error.empty() ? "unknown_error" : resp->error));
  if (resp->status) {
    // The support flags are filled from this connection's hello, not from the answer. The type
    // needs its namespace because inside Client the plain name Status means the method.
    replyassistant::Status& s = *resp->status;
    s.agentSupported = g.agent;
    s.anthropicSupported = g.anthropic;
    s.defaultsSupported = g.defaults;
    s.crossStyleSupported = g.crossStyle;
    s.accountSupported = g.account;
    s.extMcpSupported = g.extmcp;
    if (!g.agent) s.agent.reset();
  }
  // Clears the sections that a patch could not set under the same grants, so a reader is not shown
  // settings whose save would be refused.
  if (resp->config) {
    if (!g.agent) resp->config->agent.reset();
    if (!g.defaults) resp->config->defaults.reset();
    if (!g.crossStyle) resp->config->context.crossStyle.reset();
  }
  return resp;
}

// ---- Plain methods ---------------------------------------------------------------------------------

namespace {

// The answer's record at `member`, or the error `missing` (a text or an Error) when the answer lacks it.
template <typename T, typename Missing>
base::Result<T> take(base::Result<AdminResponse> r, std::optional<T> AdminResponse::*member,
                     Missing missing) {
  // An error from the call passes through unchanged; `missing` is used only when the answer said
  // ok but lacks its record.
  if (!r) return base::fail(r.error());
  if (!((*r).*member)) return base::fail(missing);
  return std::move(*((*r).*member));
}

// Texts shared by several methods; those used once stand at their call.
constexpr const char* kNoStatus = "reply assistant sent no status";
constexpr const char* kNoConfig = "reply assistant sent no configuration";
constexpr const char* kNoProbe = "reply assistant sent no probe result";
constexpr const char* kNoAccount = "reply assistant sent no account status";

}  // namespace

// Fields not named in the braces keep their defaults, so a request carries just what its method
// sets.
base::Result<replyassistant::Status> Client::Status(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.status"}), &AdminResponse::status, kNoStatus);
}

base::Result<replyassistant::Config> Client::Config(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.config.get"}), &AdminResponse::config, kNoConfig);
}

// The one method here that fills `config`, and so the one that can fail with kErrUnsupported
// because of what it sends. The result is the configuration in the assistant's answer, not the
// patch.
base::Result<replyassistant::Config> Client::SetConfig(const base::Context& ctx, const Patch& patch) const {
  return take(call(ctx, {.t = "admin.config.set", .config = patch}), &AdminResponse::config, kNoConfig);
}

base::Result<replyassistant::Status> Client::SetOutbound(const base::Context& ctx, bool enabled) const {
  return take(call(ctx, {.t = "admin.outbound.switch", .enabled = enabled}), &AdminResponse::status,
              kNoStatus);
}

// Entries and total are passed on without a check that they were sent, so an empty page is a
// success. Offset and limit go out as given.
base::Result<OutboundPage> Client::Outbound(const base::Context& ctx, int64_t offset, int64_t limit) const {
  auto r = call(ctx, {.t = "admin.outbound.list", .offset = offset, .limit = limit});
  if (!r) return base::fail(r.error());
  return OutboundPage{.entries = std::move(r->entries), .total = r->total};
}

// Sends the provider itself rather than the name of a saved one. The grant check in call() looks
// at `config` alone, so it does not hold back a provider sent this way.
base::Result<ProviderProbe> Client::TestProvider(const base::Context& ctx, const Provider& provider) const {
  return take(call(ctx, {.t = "admin.provider.test", .provider = provider}), &AdminResponse::probe, kNoProbe);
}

base::Result<ProviderModels> Client::ListProviderModels(const base::Context& ctx,
                                                        const Provider& provider) const {
  return take(call(ctx, {.t = "admin.provider.models", .provider = provider}), &AdminResponse::models,
              "reply assistant sent no model list");
}

// The result uses the same record as a provider test; the answer's type, checked in the round,
// tells the two apart.
base::Result<ProviderProbe> Client::TestVoiceRecognition(const base::Context& ctx,
                                                         const VoiceRecognition& voice) const {
  return take(call(ctx, {.t = "admin.voice.test", .voiceRecognition = voice}), &AdminResponse::probe,
              kNoProbe);
}

// Success says that the assistant answered ok and nothing more; the rest of the answer is dropped.
base::Status Client::RunGroupNow(const base::Context& ctx, const std::string& conversation,
                                 const std::string& mode, const std::string& scheduleId) const {
  auto r = call(
      ctx, {.t = "admin.group.run", .conversation = conversation, .mode = mode, .scheduleId = scheduleId});
  if (!r) return base::fail(r.error());
  return base::ok();
}

// The rule travels whole in the request, where RunGroupNow names a conversation instead.
base::Result<GroupTestResult> Client::TestGroupRule(const base::Context& ctx, const GroupRule& rule,
                                                    const std::string& mode,
                                                    const std::string& scheduleId) const {
  return take(call(ctx, {.t = "admin.group.test", .mode = mode, .scheduleId = scheduleId, .groupRule = rule}),
              &AdminResponse::groupTest, "reply assistant sent no group test result");
}

// The target's id travels in the `conversation` field; plan requests have no id field of their own
// here.
base::Status Client::RunPlanNow(const base::Context& ctx, const std::string& targetId,
                                const std::string& scheduleId) const {
  auto r = call(ctx, {.t = "admin.plan.run", .conversation = targetId, .scheduleId = scheduleId});
  if (!r) return base::fail(r.error());
  return base::ok();
}

// The answer is read from the same groupTest record as a group rule test.
base::Result<GroupTestResult> Client::TestPlan(const base::Context& ctx, const PlanTarget& target,
                                               const std::string& scheduleId, bool saveDraft) const {
  return take(
      call(ctx,
           {.t = "admin.plan.test", .scheduleId = scheduleId, .planTarget = target, .saveDraft = saveDraft}),
      &AdminResponse::groupTest, "reply assistant sent no plan test result");
}

// A missing title gives the bare code "no_wechat_title", not a sentence, so callers can match on
// it. A refusal by the assistant still arrives as a RemoteError.
base::Result<WeChatTitleInfo> Client::CurrentWeChatTitle(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.wechat.currentTitle"}), &AdminResponse::wechatTitle,
              CodeError("no_wechat_title"));
}

base::Result<ExtMCPProbe> Client::ExtMCPTest(const base::Context& ctx,
                                             const ExternalMCPServer& server) const {
  return take(call(ctx, {.t = "admin.extmcp.test", .externalMcp = server}), &AdminResponse::extMcpProbe,
              "reply assistant sent no extmcp probe result");
}

// Takes the list as it comes, so a server without tools gives an empty list and no error.
base::Result<std::vector<ExtMCPToolInfo>> Client::ExtMCPTools(const base::Context& ctx,
                                                              const ExternalMCPServer& server) const {
  auto r = call(ctx, {.t = "admin.extmcp.tools", .externalMcp = server});
  if (!r) return base::fail(r.error());
  return std::move(r->extMcpTools);
}

// This and the account calls below return the account record from the answer, so a caller need not
// ask for the status again after a change.
base::Result<replyassistant::AccountStatus> Client::AccountStatus(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.account.status"}), &AdminResponse::account, kNoAccount);
}

base::Result<replyassistant::AccountStatus> Client::AccountLogin(const base::Context& ctx,
                                                                 const AccountAuthInput& in) const {
  return take(call(ctx, {.t = "admin.account.login", .accountAuth = in}), &AdminResponse::account,
              kNoAccount);
}

base::Result<replyassistant::AccountStatus> Client::AccountRegister(const base::Context& ctx,
                                                                    const AccountAuthInput& in) const {
  return take(call(ctx, {.t = "admin.account.register", .accountAuth = in}), &AdminResponse::account,
              kNoAccount);
}

base::Result<replyassistant::AccountStatus> Client::AccountRefresh(const base::Context& ctx,
                                                                   bool forceRotate) const {
  return take(call(ctx, {.t = "admin.account.refresh", .forceRotate = forceRotate}), &AdminResponse::account,
              kNoAccount);
}

base::Result<replyassistant::AccountStatus> Client::AccountActivateOfficial(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.account.activate"}), &AdminResponse::account, kNoAccount);
}

base::Result<replyassistant::AccountStatus> Client::AccountSelectModel(const base::Context& ctx,
                                                                       const std::string& model) const {
  return take(call(ctx, {.t = "admin.account.select_model", .model = model}), &AdminResponse::account,
              kNoAccount);
}

// Logging out must bring an account record too: an answer with ok but no record is reported as a
// failure, even though the assistant accepted the request.
base::Result<replyassistant::AccountStatus> Client::AccountLogout(const base::Context& ctx) const {
  return take(call(ctx, {.t = "admin.account.logout"}), &AdminResponse::account, kNoAccount);
}

}  // namespace quornell::replyassistant

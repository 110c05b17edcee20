// The plain requests.
#include "assistant/internal/admin/handlers.h"

#include "assistant/internal/admin/patch.h"
#include "assistant/internal/admin/readiness.h"
#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/outbound/entry.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

using namespace std::chrono_literals;

constexpr auto kTestDeadline = 120s;
constexpr auto kReadinessDeadline = 2s;

Response Ok() {
  Response r;
  r.ok = true;
  return r;
}

// Gives an empty string for a missing or non-string member, so the is_blank checks in group_test
// and plan_test refuse absent, mistyped and blank values alike.
std::string field_text(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::find_member(obj, key, true);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// The first group is announced unconditionally, even when a dependency such as Gate is unset and
// the matching request can only give an empty or failed answer. History, managed agent and account
// are announced only when their dependency is present.
std::vector<std::string> Handlers::caps() const {
  std::vector<std::string> c = {"admin.status",   "admin.config",     "admin.outbound",
                                "admin.agent",    "admin.anthropic",  "admin.defaults",
                                "admin.crossStyle", "admin.readiness", "admin.media",
                                "admin.media.imageInput", "admin.extmcp"};
  if (deps.History) {
    c.push_back("admin.history");
    c.push_back("admin.history.health");
  }
  if (deps.ManagedAgent) c.push_back("admin.agent.managed");
  if (deps.Account) c.push_back("admin.account");
  return c;
}

// Matches the type by its exact spelling. Media, account and history requests have their own
// public entry points, so one of those types passed in here ends as unknown_message.
Response Handlers::handle(const Request& req) {
  const std::string& t = req.t;
  if (t == "admin.status") return status();
  if (t == "admin.config.get") return config_get();
  if (t == "admin.config.set") return config_set(req);
  if (t == "admin.outbound.switch") return outbound_switch(req);
  if (t == "admin.outbound.list") return outbound_list(req);
  if (t == "admin.group.run") return group_run(req);
  if (t == "admin.group.test") return group_test(req);
  if (t == "admin.plan.run") return plan_run(req);
  if (t == "admin.plan.test") return plan_test(req);
  if (t == "admin.wechat.currentTitle") return current_title();
  if (t == "admin.readiness.get") return readiness();
  if (t == "admin.extmcp.test") return extmcp(req, false);
  if (t == "admin.extmcp.tools") return extmcp(req, true);
  if (t == "admin.provider.test") return provider_test(req);
  if (t == "admin.provider.models") return provider_models(req);
  if (t == "admin.voice.test") return voice_test(req);
  return Fail("unknown_message");
}

Response Handlers::status() {
  Response r = Ok();
  r.status = deps.StatusFn ? deps.StatusFn() : Status{};
  return r;
}

Response Handlers::config_get() {
  if (!deps.Cfg || !deps.Cfg->Usable()) return Fail("config_unusable");
  Response r = Ok();
  // Masked() is applied before encoding, so the answer is built from the masked copy and not from
  // the stored values.
  r.config = config::ConfigToJson(deps.Cfg->Get().Masked());
  return r;
}

Response Handlers::config_set(const Request& req) {
  if (!req.config) return Fail("invalid_request");
  if (!deps.Cfg) return Fail("config_unusable");
  auto masked = ApplyPatch(*deps.Cfg, *req.config, deps.ManagedAgent);
  if (!masked) return Fail(masked.error().message());
  Response r = Ok();
  r.config = std::move(*masked);
  return r;
}

Response Handlers::outbound_switch(const Request& req) {
  // The flag has to be present: leaving it out is an error and is not read as false, which would
  // switch outbound off by accident.
  if (!req.enabled) return Fail("invalid_request");
  if (!deps.Cfg) return Fail("config_unusable");
  const bool on = *req.enabled;
  auto res = deps.Cfg->Update([on](config::Config& cfg) {
    cfg.outbound_enabled = on;
    return base::ok();
  });
  if (!res.status) return Fail(UpdateErrorCode(res.status.error()));
  // Answers with the whole status, gathered after the update has succeeded.
  return status();
}

Response Handlers::outbound_list(const Request& req) {
  if (req.offset < 0) return Fail("invalid_request");
  // A limit outside 1 to 200 falls back to 50 and is not clamped to the nearest bound: 200 stays
  // 200, while 0 and 201 both become 50.
  const int64_t limit = req.limit < 1 || req.limit > 200 ? 50 : req.limit;
  Response r = Ok();
  r.total = 0;
  // Without a gate the list is a successful empty one with total 0, not an error.
  if (!deps.Gate) return r;
  // Capped before the cast because List is called with an int: an offset of 2147483648 is passed
  // as 2147483647 and not as a negative number.
  const int offset = req.offset > INT32_MAX ? INT32_MAX : int(req.offset);
  auto [entries, total] = deps.Gate->List(offset, int(limit));
  r.total = int64_t(total);
  for (const outbound::Entry& e : entries) {
    // Each entry goes through its text encoding and is parsed back into JSON. One that does not
    // parse is left out, while `total` keeps the number reported by the gate.
    if (auto j = base::parse_strict(outbound::EncodeEntry(e))) r.entries.push_back(std::move(*j));
  }
  return r;
}

Response Handlers::group_run(const Request& req) {
  if (!deps.GroupRun) return Fail("group_run_unavailable");
  if (base::is_blank(req.conversation)) return Fail("invalid_request");
  auto st = deps.GroupRun(base::trim_space(req.conversation), base::trim_space(req.mode),
                          base::trim_space(req.scheduleId));
  // The callback's error message is passed on unchanged as the answer's error.
  return st ? Ok() : Fail(st.error().message());
}

Response Handlers::group_test(const Request& req) {
  if (!deps.GroupTest) return Fail("group_test_unavailable");
  // Only conversationId is checked here; the rest of the rule goes to GroupTest as received.
  if (!req.groupRule || base::is_blank(field_text(*req.groupRule, "conversationId"))) {
    return Fail("invalid_request");
  }
  base::Context ctx = base::Context::detached(kTestDeadline);
  auto res = deps.GroupTest(ctx, *req.groupRule, base::trim_space(req.mode), base::trim_space(req.scheduleId));
  if (!res) return Fail(res.error().message());
  Response r = Ok();
  r.groupTest = *res;
  return r;
}

Response Handlers::plan_run(const Request& req) {
  if (!deps.PlanRun) return Fail("plan_run_unavailable");
  if (base::is_blank(req.conversation)) return Fail("invalid_request");
  auto st = deps.PlanRun(base::trim_space(req.conversation), base::trim_space(req.scheduleId));
  return st ? Ok() : Fail(st.error().message());
}

Response Handlers::plan_test(const Request& req) {
  if (!deps.PlanTest) return Fail("plan_test_unavailable");
  if (!req.planTarget || base::is_blank(field_text(*req.planTarget, "displayName"))) {
    return Fail("invalid_request");
  }
  base::Context ctx = base::Context::detached(kTestDeadline);
  auto res = deps.PlanTest(ctx, *req.planTarget, base::trim_space(req.scheduleId), req.saveDraft);
  if (!res) return Fail(res.error().message());
  Response r = Ok();
  // A plan test reports through the same groupTest member as a group test.
  r.groupTest = *res;
  return r;
}

Response Handlers::current_title() {
  if (!deps.CurrentWeChatTitle) return Fail("wechat_title_unavailable");
  auto [title, at] = deps.CurrentWeChatTitle();
  std::string trimmed = base::trim_space(title);
  // Tested after trimming, so a title of spaces counts as no title.
  if (trimmed.empty()) return Fail("no_wechat_title");
  base::Json info = base::Json::object();
  info["title"] = trimmed;
  // A zero time means no observation time is known, so the key is omitted instead of being sent as
  // 0.
  if (!at.is_zero()) info["observedAt"] = at.unix_sec;
  Response r = Ok();
  r.wechatTitle = std::move(info);
  return r;
}

Response Handlers::readiness() {
  base::Context ctx = base::Context::detached(kReadinessDeadline);
  Response r = Ok();
  // `instance` is a std::function that must be set before this call, since calling an empty one
  // throws. The answer is ok whatever the readiness says.
  r.readiness = ReadinessSource::Get(deps.Readiness, ctx, instance());
  return r;
}

}  // namespace quornell::admin

#include "dataplane/ui/manager_service.h"

#include "dataplane/ui/mode.h"
#include "dataplane/ui/preferences.h"

namespace quornell::ui {

namespace {

constexpr auto kOverviewDeadline = std::chrono::seconds(8);
constexpr auto kServiceActionDeadline = std::chrono::seconds(180);
const char* const kAppNotReady = "application not ready";

// The code points of UTF-8 text, as byte offsets of their starts (invalid bytes count one each).
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string firstCodePoints(const std::string& s, size_t n, bool* cut) {
  auto starts = codePointStarts(s);
  *cut = starts.size() > n;
  return *cut ? s.substr(0, starts[n]) : s;
}

// application/x-www-form-urlencoded, as a URL query encodes a value.
std::string formEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

base::Json emptyOverview() {
  base::Json o = base::Json::object();
  o["root"] = "";
  o["platform"] = "";
  o["rootExists"] = false;
  o["dataInitialized"] = false;
  o["catalogRegistered"] = false;
  o["initializedSources"] = base::Json::array();
  o["wechatKeysPresent"] = false;
  o["syncBinaryFound"] = false;
  o["mcpBinaryFound"] = false;
  o["service"] = base::Json{{"running", false}};
  o["sources"] = base::Json::array();
  o["model"] = base::Json{{"available", false}};
  o["ocr"] = base::Json{{"installed", false}, {"ready", false}};
  return o;
}

std::string developerMailAddress(const std::string& subject, const std::string& body) {
  bool cut = false;
  std::string s = firstCodePoints(subject, 200, &cut);
  std::string b = firstCodePoints(body, 3000, &cut);
  if (cut) b += "…";
  std::string query = "body=" + formEncode(b) + "&subject=" + formEncode(s);
  std::string spaced;
  for (char c : query) {
    if (c == '+') {
      spaced += "%20";
    } else {
      spaced.push_back(c);
    }
  }
  return "mailto:" + feedbackAddress() + "?" + spaced;
}

ManagerService::ManagerService(AccountProbe probe) : probe_(std::move(probe)) {
  model_.progress = nullptr;
}

void ManagerService::setApplication(uiplatform::Desktop* desktop, EventHub* events) {
  std::lock_guard lock(appMu_);
  desktop_ = desktop;
  events_ = events;
}

uiplatform::Desktop* ManagerService::desktop() {
  std::lock_guard lock(appMu_);
  return desktop_;
}

base::Status ManagerService::requireAssistantAccess(const base::Context& ctx) {
  if (!managedMode()) return base::ok();
  if (!probe_ || !probe_(ctx.with_timeout(std::chrono::seconds(2)))) return base::fail("not_logged_in");
  return base::ok();
}

base::Json ManagerService::overview() {
  base::Context ctx = base::Context::background().with_timeout(kOverviewDeadline);
  if (!requireAssistantAccess(ctx)) return emptyOverview();
  return emptyOverview();
}

base::Status ManagerService::serviceAction(const std::string& action) {
  if (managedMode()) {
    return base::fail(std::string("后台服务由 ") + kProductName + " 管理，关闭设置窗口不会停止；请在总览中重启后台组件");
  }
  (void)action;
  return base::fail("找不到 quornell-sync");
}

std::string ManagerService::theme() {
  std::shared_lock lock(rw_);
  return loadPreferences().theme;
}

base::Result<std::string> ManagerService::setTheme(const std::string& theme) {
  if (theme != "dark" && theme != "light" && theme != "system") return base::fail("invalid_theme");
  std::unique_lock lock(rw_);
  if (auto saved = savePreferences(loadPreferences().root, theme); !saved) return base::fail(saved.error());
  return theme;
}

base::Result<std::string> ManagerService::pickDirectory(const std::string& title) {
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->chooseFolder(title);
}

base::Status ManagerService::composeDeveloperEmail(const std::string& subject, const std::string& body) {
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->openAddress(developerMailAddress(subject, body));
}

base::Json ManagerService::modelInstallView() {
  std::lock_guard lock(model_.mu);
  base::Json v = base::Json::object();
  v["running"] = model_.running;
  v["done"] = model_.done;
  if (!model_.error.empty()) v["error"] = model_.error;
  if (!model_.progress.is_null()) v["progress"] = model_.progress;
  return v;
}

base::Json ManagerService::wechatLoginView() {
  std::lock_guard lock(login_.mu);
  base::Json v = base::Json::object();
  v["running"] = login_.running;
  v["done"] = login_.done;
  if (!login_.error.empty()) v["error"] = login_.error;
  v["lines"] = login_.lines;
  return v;
}

void ManagerService::cancelModelInstall() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(model_.mu);
    cancel = model_.cancel;
  }
  if (cancel) cancel();
}

void ManagerService::cancelWechatLogin() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(login_.mu);
    cancel = login_.cancel;
  }
  if (cancel) cancel();
}

void ManagerService::registerMethods(ServiceRegistry& r) {
  const std::string s = kManagerService;
  const std::optional<std::chrono::milliseconds> none;
  r.add(s, "AppInfo", none, [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    return buildInfo();
  });
  r.add(s, "Overview", kOverviewDeadline,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return overview(); });
  r.add(s, "Theme", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return theme(); });
  r.add(s, "SetTheme", none, [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
    auto theme = stringArg(args, 0);
    if (!theme) return base::fail(theme.error());
    auto set = setTheme(*theme);
    if (!set) return base::fail(set.error());
    return *set;
  });
  r.add(s, "PickDirectory", none, [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
    auto title = stringArg(args, 0);
    if (!title) return base::fail(title.error());
    auto path = pickDirectory(*title);
    if (!path) return base::fail(path.error());
    return *path;
  });
  r.add(s, "ServiceAction", kServiceActionDeadline,
        [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
          auto action = stringArg(args, 0);
          if (!action) return base::fail(action.error());
          if (auto done = serviceAction(*action); !done) return base::fail(done.error());
          return base::Json();
        });
  r.add(s, "ComposeDeveloperEmail", none,
        [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
          auto subject = stringArg(args, 0);
          if (!subject) return base::fail(subject.error());
          auto body = stringArg(args, 1);
          if (!body) return base::fail(body.error());
          if (auto sent = composeDeveloperEmail(*subject, *body); !sent) return base::fail(sent.error());
          return base::Json();
        });
  r.add(s, "ModelInstallState", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return modelInstallView(); });
  r.add(s, "WechatLoginState", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return wechatLoginView(); });
  r.add(s, "CancelModelInstall", none, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    cancelModelInstall();
    return base::Json();
  });
  r.add(s, "CancelWechatLogin", none, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    cancelWechatLogin();
    return base::Json();
  });
}

}  // namespace quornell::ui

/*
 * Serves the settings page: turns page calls into manager commands, desktop actions and preference
 * changes, and answers in JSON. Page calls enter through the handlers that registerMethods
 * installs, which unpack arguments, check access where the method needs it, and work on a snapshot
 * of the current manager. Model installs and WeChat logins outlast their call: they run as
 * background jobs that record state under their own mutex and emit a fresh view after each change.
 * Preferences and the current manager share one reader-writer lock. Shutdown cancels and joins the
 * jobs before it detaches the desktop and event hub.
 */
#include "dataplane/ui/manager_service.h"

#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/mgmt/login_env.h"
#include "dataplane/internal/mgmt/login_python.h"
#include "dataplane/internal/mgmt/login_run.h"
#include "dataplane/ui/mode.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/replyassistant/admin_client.h"

namespace quornell::ui {

namespace {

constexpr auto kOverviewDeadline = std::chrono::seconds(8);
constexpr auto kServiceActionDeadline = std::chrono::seconds(180);
constexpr auto kMcpHoldersDeadline = std::chrono::seconds(10);
constexpr auto kControlDeadline = std::chrono::seconds(10);
constexpr auto kOcrDeadline = std::chrono::seconds(120);
constexpr auto kAccessDeadline = std::chrono::seconds(2);
const char* const kAppNotReady = "application not ready";

base::Json commandResultJson(const mgmt::CommandRun& run) { return run.result().ToJson(); }

// A command run as a method's answer: its result, or its error (which names the command).
base::Result<base::Json> runAnswer(const mgmt::CommandRun& run) {
  // A command that ran but failed is reported through its error alone; its result is not passed
  // on.
  if (!run.status) return base::fail(run.status.error());
  return commandResultJson(run);
}

// Quotes for a POSIX shell. Nothing can be escaped inside single quotes, so each quote closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string trimmedText(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only spaces count as blank here, so a lone tab is not blank, unlike in trimmedText. An empty
// string is blank.
bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// The code points of UTF-8 text, as byte offsets of their starts (invalid bytes count one each).
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and the mask picks them out. "é" is C3 A9:
    // C3 is recorded as a start and A9 is skipped.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// Keeps at most n code points and sets *cut in both outcomes. starts[n] is the offset of the first
// code point dropped: for "aéb" and n = 2 the starts are 0, 1 and 3, so the first three bytes,
// "aé", remain.
std::string firstCodePoints(const std::string& s, size_t n, bool* cut) {
  auto starts = codePointStarts(s);
  *cut = starts.size() > n;
  return *cut ? s.substr(0, starts[n]) : s;
}

// application/x-www-form-urlencoded, as a URL query encodes a value.
std::string formEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be an invalid argument to isalnum and a
  // negative index into kHex. Byte C3 becomes "%C3".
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

base::Json emptyOverview() { return mgmt::Overview{}.ToJson(); }

// Only the two paths are quoted. The flow goes in as it is, so callers must pass a known plain
// word; openInTerminal checks it against a fixed list first.
std::string terminalCommand(const std::string& executable, const std::string& flow, const std::string& root) {
  return singleQuoted(executable) + " " + flow + " --root " + singleQuoted(root);
}

// Decides which control commands the page may send. The listed ones pass on their name alone, the
// two partition recovery commands must also carry the right fields, and anything else, including
// an empty command, is refused.
base::Status validateUIControl(const mgmt::ControlRequest& r) {
  static const char* const kFree[] = {"status",          "retry",           "reindex",          "sync_now",
                                      "sync_biz",        "rediscover",      "expand_scope",     "confirm_scope",
                                      "list_attachments", "resolve_decision", "select_candidate", "reextract_history"};
  for (const char* c : kFree) {
    if (r.command == c) return base::ok();
  }
  const bool preview = r.command == "partition_recovery_preview";
  if (!preview && r.command != "partition_recovery_confirm") return base::fail("unsupported UI control command");
  // The revision is optional so that a missing one can be told from zero: 0 is accepted, while an
  // absent or negative one is refused.
  if (r.sourceId != "wechat" || blank(r.storeId) || !r.expectedRevision || *r.expectedRevision < 0 ||
      blank(r.requestId)) {
    return base::fail("partition recovery requires source, store, revision and request ID");
  }
  // A recovery request that carries one of these is refused outright instead of having the field
  // ignored.
  if (!r.candidateId.empty() || !r.scope.empty() || !r.attachmentKind.empty() || !r.attachmentState.empty() ||
      !r.title.empty() || !r.expectedRevisions.empty() || !r.conversationIds.empty() || r.limit != 0 ||
      r.offset != 0) {
    return base::fail("unexpected partition recovery fields");
  }
  // The choice tells the two steps apart: a preview must come without one, and a confirmation must
  // bring one that is not blank.
  if (preview ? !r.choice.empty() : blank(r.choice)) {
    return base::fail("partition recovery confirmation requires preview evidence");
  }
  return base::ok();
}

// Reads a page's JSON object into a control request. A key that is missing or null leaves the
// field at its default, while a wrong type fails with a message naming the key. Keys not looked up
// here are ignored. Whether the command is allowed is left to validateUIControl, which must run
// before the request is used.
base::Result<mgmt::ControlRequest> controlRequestFromJson(const base::Json& v) {
  if (!v.is_object()) return base::fail("control request: expected an object");
  mgmt::ControlRequest r;
  // Writes to the target only after the type check, so a failed read leaves that field untouched.
  auto text = [&](const char* key, std::string* out) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return base::ok();
    if (!it->is_string()) return base::fail(std::string("control request: ") + key + ": expected text");
    *out = it->get<std::string>();
    return base::ok();
  };
  // Whole numbers only: 2.5 or the text "2" fails instead of being converted.
  auto number = [&](const char* key, int64_t* out) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return base::ok();
    if (!it->is_number_integer()) return base::fail(std::string("control request: ") + key + ": expected a whole number");
    *out = it->get<int64_t>();
    return base::ok();
  };
  // The pointers refer to fields of the local request, so each pass of the loop fills one field in
  // place, and the first bad one ends the parse.
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"command", &r.command},          {"candidateId", &r.candidateId},
           {"scope", &r.scope},              {"choice", &r.choice},
           {"sourceId", &r.sourceId},        {"storeId", &r.storeId},
           {"requestId", &r.requestId},      {"attachmentKind", &r.attachmentKind},
           {"attachmentState", &r.attachmentState}, {"title", &r.title},
           {"conversationId", &r.conversationId}, {"conversationKind", &r.conversationKind}}) {
    if (auto ok = text(key, out); !ok) return base::fail(ok.error());
  }
  if (auto ok = number("limit", &r.limit); !ok) return base::fail(ok.error());
  if (auto ok = number("offset", &r.offset); !ok) return base::fail(ok.error());
  // Read apart from limit and offset because the field is an optional: it stays unset when the key
  // is absent, which validateUIControl relies on.
  if (auto it = v.find("expectedRevision"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::fail("control request: expectedRevision: expected a whole number");
    r.expectedRevision = it->get<int64_t>();
  }
  if (auto it = v.find("expectedRevisions"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("control request: expectedRevisions: expected an object");
    for (const auto& [k, n] : it->items()) {
      if (!n.is_number_integer()) return base::fail("control request: expectedRevisions: expected whole numbers");
      r.expectedRevisions[k] = n.get<int64_t>();
    }
  }
  if (auto it = v.find("conversationIds"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("control request: conversationIds: expected a list");
    for (const auto& id : *it) {
      if (!id.is_string()) return base::fail("control request: conversationIds: expected texts");
      r.conversationIds.push_back(id.get<std::string>());
    }
  }
  if (auto it = v.find("mediaConfig"); it != v.end() && !it->is_null()) {
    // The media settings travel through the assistant's own service, never as a page control request.
    return base::fail("unsupported UI control command");
  }
  return r;
}

// Builds the mailto link for a feedback message. Both texts are shortened before encoding, so a
// cut can never fall inside a percent escape.
std::string developerMailAddress(const std::string& subject, const std::string& body) {
  bool cut = false;
  std::string s = firstCodePoints(subject, 200, &cut);
  // This call overwrites the flag from the subject, so the ellipsis below marks a shortened body
  // only.
  std::string b = firstCodePoints(body, 3000, &cut);
  if (cut) b += "…";
  std::string query = "body=" + formEncode(b) + "&subject=" + formEncode(s);
  std::string spaced;
  for (char c : query) {
    // Mail programs take a plus in a mailto link literally, so spaces must be %20. Replacing every
    // plus is correct because formEncode has already turned real ones into %2B: "a+b c" goes
    // through "a%2Bb+c" to "a%2Bb%20c".
    if (c == '+') {
      spaced += "%20";
    } else {
      spaced.push_back(c);
    }
  }
  return "mailto:" + feedbackAddress() + "?" + spaced;
}

// Asks the assistant's service over its local socket. A missing socket path or a failed status
// call counts as not logged in, so the caller gets no reason.
bool ManagerService::assistantAccountLoggedIn(const base::Context& ctx) {
  auto path = replyassistant::DefaultSocketPath();
  if (!path) return false;
  replyassistant::Client client{.SocketPath = *path};
  auto status = client.Status(ctx);
  return status && status->accountLoggedIn;
}

ManagerService::ManagerService(mgmt::Manager manager, AccountProbe probe)
    : probe_(std::move(probe)), manager_(std::make_shared<const mgmt::Manager>(std::move(manager))) {
  // JSON null means no progress yet, and modelInstallView then leaves the key out.
  model_.progress = nullptr;
}

ManagerService::~ManagerService() { shutdown(); }

// The order matters. Cancelling first keeps the join from waiting for a long install or login to
// finish by itself, and the join comes before the detach because the jobs use this object and
// still emit their final state. The destructor calls this too, so it has to tolerate a second run.
void ManagerService::shutdown() {
  cancelModelInstall();
  cancelWechatLogin();
  jobs_.join();
  setApplication(nullptr, nullptr);
}

// Hands out a snapshot: the caller's shared pointer keeps its manager alive and unchanged even if
// the data root is replaced meanwhile. Long commands therefore run without holding the lock.
std::shared_ptr<const mgmt::Manager> ManagerService::manager() {
  std::shared_lock lock(rw_);
  return manager_;
}

void ManagerService::emit(const std::string& name, const base::Json& payload) {
  // The pointer is copied under appMu_ and used after the lock is released, so event delivery does
  // not run under it. With no hub attached the event is dropped.
  EventHub* events;
  {
    std::lock_guard lock(appMu_);
    events = events_;
  }
  if (events) events->emit(name, payload);
}

// Under the write lock: a manager for `root` with the current executable, saved as `savedRoot`, then
// current. The first failure is returned and nothing changes.
base::Status ManagerService::replaceManager(const std::string& root, const std::string& savedRoot) {
  std::unique_lock lock(rw_);
  auto next = mgmt::NewManager(root, manager_->SyncBinary);
  if (!next) return base::fail(next.error());
  // The theme is read back and saved along with the new root because the two are stored together.
  // setTheme does the reverse under the same write lock, so neither can overwrite the other's
  // change. Saving comes before the swap, so a failed save leaves the old manager in use.
  if (auto saved = savePreferences(savedRoot, loadPreferences().theme); !saved) return saved;
  manager_ = std::make_shared<const mgmt::Manager>(std::move(*next));
  return base::ok();
}

base::Status ManagerService::setDataRoot(const base::Context& ctx, const std::string& root) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  // A path that CleanPath would alter is refused, not quietly rewritten, so the root in use and
  // the saved one match what the caller gave.
  if (root.empty() || root[0] != '/' || contracts::CleanPath(root) != root) {
    return base::fail("数据目录必须是规范的绝对路径");
  }
  return replaceManager(root, root);
}

base::Status ManagerService::resetDataRoot(const base::Context& ctx) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  return replaceManager("", "");
}

base::Status ManagerService::openInTerminal(const base::Context& ctx, const std::string& flow) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  // One snapshot supplies both the executable and the root, so the command cannot mix values from
  // before and after a root change.
  auto m = manager();
  if (m->SyncBinary.empty()) return base::fail("找不到 quornell-sync");
  if (flow != "setup" && flow != "agents" && flow != "wechat-login") {
    return base::fail("unsupported terminal flow " + base::write_canonical(base::Json(flow)));
  }
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  std::string output;
  if (auto opened = d->openTerminal(terminalCommand(m->SyncBinary, flow, m->Root), &output); !opened) {
    return base::fail("打开终端失败：" + opened.error().message() + " " + trimmedText(output));
  }
  return base::ok();
}

base::Status ManagerService::revealRoot(const base::Context& ctx) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->openFolder(manager()->Root);
}

// Starts the install in the background and returns at once. Success means only that the job was
// started; progress and outcome arrive as "model-install" events and through modelInstallView. One
// install may run at a time.
base::Status ManagerService::startModelInstall(const base::Context& ctx, const std::string& source) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  // Derived from the background context, not from ctx, so the job does not end when the page call
  // that started it does. Only the access check above uses the caller's context.
  base::Context job = base::Context::background().child();
  {
    std::lock_guard lock(model_.mu);
    // Testing and setting the flag under one lock keeps two simultaneous calls from both starting
    // an install.
    if (model_.running) return base::fail("模型安装正在进行");
    model_.running = true;
    model_.done = false;
    // What the previous run left is cleared here, so the first event of a new run shows no old
    // error or progress.
    model_.error.clear();
    model_.progress = nullptr;
    model_.cancel = [job] { job.cancel(); };
  }
  auto m = manager();
  // modelInstallView takes model_.mu itself, so it must be called after the block above has
  // released it. The same holds for the emits inside the job.
  emit("model-install", modelInstallView());
  // The job captures this, which is valid because shutdown joins the jobs before the object goes
  // away. It also shares ownership of the manager it started with, so a change of data root does
  // not affect it.
  jobs_.spawn([this, job, m, source] {
    mgmt::CommandRun run = m->InstallModelProgress(job, source, [this](const mgmt::ModelProgress& p) {
      {
        std::lock_guard lock(model_.mu);
        model_.progress = p.ToJson();
      }
      emit("model-install", modelInstallView());
    });
    {
      std::lock_guard lock(model_.mu);
      model_.running = false;
      // An ended job is either done or carries an error; a cancelled one counts as not done.
      model_.done = static_cast<bool>(run.status);
      if (!run.status) {
        // Cancellation and timeout get wording of their own for the page; other failures show the
        // command's own message.
        if (base::is(run.status.error(), base::kErrCanceled)) {
          model_.error = "已取消，未安装模型。";
        } else if (base::is(run.status.error(), base::kErrDeadline)) {
          model_.error = "模型安装超时，未安装模型；请检查网络后重试。";
        } else {
          model_.error = run.status.error().message();
        }
      }
      // From here on cancelModelInstall finds nothing to call, so a late cancel has no effect.
      model_.cancel = nullptr;
    }
    // The outcome was recorded above, so this cancel cannot turn a finished install into a
    // cancelled one.
    job.cancel();
    emit("model-install", modelInstallView());
  });
  return base::ok();
}

// Attaches the desktop and event hub, or detaches them when given null. The pointers are not
// owned: both objects must stay alive until they are detached, which shutdown does.
void ManagerService::setApplication(uiplatform::Desktop* desktop, EventHub* events) {
  std::lock_guard lock(appMu_);
  desktop_ = desktop;
  events_ = events;
}

uiplatform::Desktop* ManagerService::desktop() {
  std::lock_guard lock(appMu_);
  return desktop_;
}

// The gate for methods that need a logged-in assistant account. Outside managed mode it passes
// without asking. In managed mode a missing probe refuses, and a probe that answers false gives
// the same "not_logged_in" error whatever the cause.
base::Status ManagerService::requireAssistantAccess(const base::Context& ctx) {
  if (!managedMode()) return base::ok();
  if (!probe_ || !probe_(ctx.with_timeout(kAccessDeadline))) return base::fail("not_logged_in");
  return base::ok();
}

// The variant for callers without a request context, so it sets its own deadline. The probe runs
// inside that time: if it takes its full 2 seconds, about 6 of the 8 remain for the overview.
// Refused access gives the empty overview, not an error.
base::Json ManagerService::overview() {
  base::Context ctx = base::Context::background().with_timeout(kOverviewDeadline);
  if (!requireAssistantAccess(ctx)) return emptyOverview();
  return manager()->Overview(ctx).ToJson();
}

base::Status ManagerService::serviceAction(const std::string& action) {
  // In managed mode this refuses before any command runs. The ServiceAction handler relies on that
  // when it reads the error without checking the status.
  if (managedMode()) {
    return base::fail(std::string("后台服务由 ") + kProductName + " 管理，关闭设置窗口不会停止；请在总览中重启后台组件");
  }
  mgmt::CommandRun run = manager()->Service(base::Context::background().with_timeout(kServiceActionDeadline), action);
  return run.status;
}

std::string ManagerService::theme() {
  std::shared_lock lock(rw_);
  return loadPreferences().theme;
}

base::Result<std::string> ManagerService::setTheme(const std::string& theme) {
  // Checked before the lock is taken, so an unknown name never reaches the saved preferences.
  if (theme != "dark" && theme != "light" && theme != "system") return base::fail("invalid_theme");
  std::unique_lock lock(rw_);
  if (auto saved = savePreferences(loadPreferences().root, theme); !saved) return base::fail(saved.error());
  return theme;
}

base::Result<std::string> ManagerService::pickDirectory(const std::string& title) {
  // desktop() has released appMu_ by the time the chooser opens, so background jobs can go on
  // emitting while the user decides.
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->chooseFolder(title);
}

base::Status ManagerService::openAddress(const std::string& address) {
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->openAddress(address);
}

base::Status ManagerService::composeDeveloperEmail(const std::string& subject, const std::string& body) {
  uiplatform::Desktop* d = desktop();
  if (!d) return base::fail(kAppNotReady);
  return d->openAddress(developerMailAddress(subject, body));
}

// Follows the same pattern as startModelInstall: one job at a time, a context independent of the
// caller's, and a return before the login has finished. The output is kept line by line, and each
// "wechat-login" event carries the whole list so far, so a listener that lost earlier events still
// catches up.
base::Status ManagerService::startWechatLogin(const base::Context& ctx, const std::string& python) {
  if (auto access = requireAssistantAccess(ctx); !access) return access;
  base::Context job = base::Context::background().child();
  {
    std::lock_guard lock(login_.mu);
    if (login_.running) return base::fail("微信登录正在进行");
    login_.running = true;
    login_.done = false;
    login_.error.clear();
    login_.lines.clear();
    login_.cancel = [job] { job.cancel(); };
  }
  auto m = manager();
  emit("wechat-login", wechatLoginView());
  jobs_.spawn([this, job, m, python] {
    base::Status ended = m->WechatLogin(job, python, [this](std::string_view line) {
      {
        std::lock_guard lock(login_.mu);
        // The lock covers only the append. The view built for the next emit locks login_.mu again.
        login_.lines.emplace_back(line);
      }
      emit("wechat-login", wechatLoginView());
    });
    {
      std::lock_guard lock(login_.mu);
      login_.running = false;
      login_.done = static_cast<bool>(ended);
      // Unlike the model install, a cancelled login has no wording of its own here and shows the
      // message of the error returned.
      if (!ended) login_.error = ended.error().message();
      login_.cancel = nullptr;
    }
    job.cancel();
    emit("wechat-login", wechatLoginView());
  });
  return base::ok();
}

// Copies the state under the lock, so the fields belong to one moment. The error and progress keys
// are present only when there is something to show.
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

// Copies the callback under the lock and calls it outside, so the cancel does not run while
// model_.mu is held, which the job needs to record its end. It does not wait: running stays true
// until the job itself finishes. Without a job it does nothing.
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

// Binds the page's method names to handlers. Arguments are read by position, and a bad one fails
// the call before the action starts. Methods with nothing to report answer JSON null. The handlers
// capture this, so the registry must not call them once this object is gone.
void ManagerService::registerMethods(ServiceRegistry& r) {
  const std::string s = kManagerService;
  const std::optional<std::chrono::milliseconds> none;
  r.add(s, "AppInfo", none, [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    return buildInfo();
  });
  r.add(s, "Overview", kOverviewDeadline, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    if (!requireAssistantAccess(ctx)) return emptyOverview();
    return manager()->Overview(ctx).ToJson();
  });
  r.add(s, "DiscoverRoots", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    base::Json list = base::Json::array();
    // Without access this answers an empty list, as do the other lookups that return early with
    // their list; methods that act return the access error instead.
    if (!requireAssistantAccess(ctx)) return list;
    for (const auto& c : manager()->DiscoverRoots()) list.push_back(c.ToJson());
    return list;
  });
  r.add(s, "SetDataRoot", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto root = stringArg(args, 0);
    if (!root) return base::fail(root.error());
    if (auto set = setDataRoot(ctx, *root); !set) return base::fail(set.error());
    return base::Json();
  });
  r.add(s, "ResetDataRoot", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    if (auto reset = resetDataRoot(ctx); !reset) return base::fail(reset.error());
    return base::Json();
  });
  r.add(s, "InitializeData", kServiceActionDeadline,
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
          mgmt::CommandRuns runs = manager()->InitializeData(ctx);
          // If the sequence fails, only the error is returned and results already gathered are
          // left out.
          if (!runs.status) return base::fail(runs.status.error());
          base::Json list = base::Json::array();
          for (const auto& res : runs.results) list.push_back(res.ToJson());
          return list;
        });
  r.add(s, "SourceAction", kServiceActionDeadline,
        [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
          if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
          // The action comes first and the source second. Both are read before the command is
          // started.
          auto action = stringArg(args, 0);
          if (!action) return base::fail(action.error());
          auto source = stringArg(args, 1);
          if (!source) return base::fail(source.error());
          return runAnswer(manager()->Source(ctx, *action, *source));
        });
  r.add(s, "McpHolders", kMcpHoldersDeadline,
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
          auto holders = manager()->McpHolders(ctx);
          if (!holders) return base::fail(holders.error());
          base::Json list = base::Json::array();
          for (const auto& h : *holders) list.push_back(h.ToJson());
          return list;
        });
  r.add(s, "Control", kControlDeadline, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
    auto value = valueArg(args, 0);
    if (!value) return base::fail(value.error());
    auto request = controlRequestFromJson(*value);
    if (!request) return base::fail(request.error());
    // Has to sit between parsing and Control: the parser accepts any command text, and this is
    // what limits the page to the permitted ones.
    if (auto allowed = validateUIControl(*request); !allowed) return base::fail(allowed.error());
    auto response = manager()->Control(ctx, *request);
    if (!response) return base::fail(response.error());
    return response->ToJson();
  });
  r.add(s, "Logs", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
    auto logs = manager()->Logs();
    if (!logs) return base::fail(logs.error());
    return *logs;
  });
  r.add(s, "OpenInTerminal", none, [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    auto flow = stringArg(args, 0);
    if (!flow) return base::fail(flow.error());
    // The access check happens inside openInTerminal, so a missing argument is reported before a
    // missing login.
    if (auto opened = openInTerminal(ctx, *flow); !opened) return base::fail(opened.error());
    return base::Json();
  });
  r.add(s, "RevealRoot", none, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    if (auto shown = revealRoot(ctx); !shown) return base::fail(shown.error());
    return base::Json();
  });
  r.add(s, "InstallOCR", kOcrDeadline, [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
    if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
    return runAnswer(manager()->InstallOCR(ctx));
  });
  r.add(s, "FindPythons", std::chrono::seconds(60),
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          base::Json list = base::Json::array();
          if (!requireAssistantAccess(ctx)) return list;
          for (const auto& c : mgmt::FindPythons(ctx)) list.push_back(mgmt::ToJson(c));
          return list;
        });
  r.add(s, "PreparePython", std::chrono::seconds(300),
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
          auto path = manager()->PrepareLoginPython(ctx);
          if (!path) return base::fail(path.error());
          return *path;
        });
  r.add(s, "LoginEnvironment", std::chrono::seconds(60),
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          base::Json list = base::Json::array();
          if (!requireAssistantAccess(ctx)) return list;
          for (const auto& item : manager()->LoginEnvironment(ctx)) list.push_back(mgmt::ToJson(item));
          return list;
        });
  r.add(s, "InstallCommandLineTools", none,
        [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
          if (auto access = requireAssistantAccess(ctx); !access) return base::fail(access.error());
          if (auto done = mgmt::InstallCommandLineTools(); !done) return base::fail(done.error());
          return base::Json();
        });
  r.add(s, "OpenPrivacySettings", none, [](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    if (auto done = mgmt::OpenPrivacySettings(); !done) return base::fail(done.error());
    return base::Json();
  });
  r.add(s, "StartWechatLogin", none,
        [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
          auto python = stringArg(args, 0);
          if (!python) return base::fail(python.error());
          if (auto started = startWechatLogin(ctx, *python); !started) return base::fail(started.error());
          return base::Json();
        });
  r.add(s, "StartModelInstall", none,
        [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
          auto source = stringArg(args, 0);
          if (!source) return base::fail(source.error());
          if (auto started = startModelInstall(ctx, *source); !started) return base::fail(started.error());
          return base::Json();
        });
  r.add(s, "Theme", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return theme(); });
  r.add(s, "SetTheme", none, [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
    auto theme = stringArg(args, 0);
    if (!theme) return base::fail(theme.error());
    // Answers with the theme that was saved, so the page can show the value now in force.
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
        [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
          auto action = stringArg(args, 0);
          if (!action) return base::fail(action.error());
          // Managed mode borrows the refusal text from serviceAction. Otherwise the command runs
          // here under the request's own context, because the page needs the full result and
          // serviceAction returns only a status.
          if (managedMode()) return base::fail(serviceAction(*action).error());
          return runAnswer(manager()->Service(ctx, *action));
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
  // Gives the same view that the events carry, so a page opened in the middle of an install can
  // pick up the current state without waiting for the next event.
  r.add(s, "ModelInstallState", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return modelInstallView(); });
  r.add(s, "WechatLoginState", none,
        [this](const base::Context&, const base::Json&) -> base::Result<base::Json> { return wechatLoginView(); });
  r.add(s, "CancelModelInstall", none, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    // Answers as soon as the cancel is requested; the page learns that the job has ended from its
    // last "model-install" event.
    cancelModelInstall();
    return base::Json();
  });
  r.add(s, "CancelWechatLogin", none, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    cancelWechatLogin();
    return base::Json();
  });
}

}  // namespace quornell::ui

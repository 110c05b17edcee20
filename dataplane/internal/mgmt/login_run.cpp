#include "dataplane/internal/mgmt/login_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/mgmt/login_python.h"
#include "shared/base/files.h"
#include "shared/base/process.h"
#include "shared/base/text.h"

namespace quornell::mgmt {

namespace {

constexpr size_t kLoginStderrLimit = 262144;
constexpr std::chrono::seconds kHelperLimit{30};

// Delivers complete lines until one is too long; afterwards only swallows.
class LoginLines {
 public:
  explicit LoginLines(const LoginLineCallback& cb) : cb_(cb) {}
  void add(std::string_view data) {
    if (stopped_) return;
    pending_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending_.data() + start, nl - start);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kLoginMaxLine) return stop();
      if (cb_) cb_(line);
    }
    pending_.erase(0, start);
    if (pending_.size() > kLoginMaxLine) stop();
  }

 private:
  void stop() {
    stopped_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
  }
  const LoginLineCallback& cb_;
  std::string pending_;
  bool stopped_ = false;
};

// The process group of the login run, killed from a timer thread only while its leader is unreaped.
struct LoginGroup {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  void kill() {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(-pid, SIGKILL);
  }
};

base::Status trustedInterpreter(const base::Context& ctx, const std::string& python, const LoginPlatform& platform) {
  for (const auto& c : FindPythons(ctx, platform)) {
    if (c.path != python) continue;
    if (c.trusted) return base::ok();
    return base::fail("Python 解释器未通过安全检查：" + c.reason);
  }
  std::string reason = untrustedReason(python);
  if (reason.empty()) reason = "不是可用的 Python 解释器（未能导入 cryptography）";
  return base::fail("Python 解释器未通过安全检查：" + reason);
}

std::string helperRoot(const std::string& syncBinary) {
  const std::string dir = base::dir_name(syncBinary);
  const std::string resources = contracts::CleanPath(base::join_path(dir, "../Resources"));
  auto info = base::default_fs().stat(base::join_path(resources, "scripts/wechat_login"));
  return contracts::CleanPath(info && info->is_dir() ? resources : dir);
}

struct LoginOutcome {
  std::string err;
  int status = 0;
};

// Reads the child's output to its end, interrupting it when `ctx` ends.
LoginOutcome pumpLogin(base::Child& child, const base::Context& ctx, LoginLines& lines, base::Clock& clock,
                       const std::shared_ptr<LoginGroup>& group) {
  LoginOutcome out;
  std::unique_ptr<base::Timer> killer;
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {killer ? -1 : ctx.wake_fd(), POLLIN, 0}};
    if (!killer && ctx.done()) {
      child.signal(SIGINT);
      killer = clock.after(kLoginKillAfter, [group] { group->kill(); });
      continue;
    }
    if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;
      } else if (i == 0) {
        lines.add({buf, static_cast<size_t>(n)});
      } else if (out.err.size() < kLoginStderrLimit) {
        out.err.append(buf, std::min(static_cast<size_t>(n), kLoginStderrLimit - out.err.size()));
      }
    }
  }
  auto status = child.wait();
  {
    std::lock_guard lock(group->mu);
    group->reaped = true;
  }
  out.status = status ? *status : -1;
  return out;
}

}  // namespace

base::Status WechatLogin(const base::Context& ctx, const LoginTarget& target, const std::string& python,
                         const LoginLineCallback& onLine, const LoginPlatform& platform, base::Clock& clock) {
  if (target.syncBinary.empty()) return base::fail("找不到 quornell-sync");
  if (python.empty() || !python.starts_with('/') || contracts::CleanPath(python) != python)
    return base::fail("Python 解释器必须是规范的绝对路径");
  if (auto st = trustedInterpreter(ctx, python, platform); !st) return st;

  const std::string cli = "quornell-sync wechat-login --root " + target.root + " --python " + python +
                          " --confirm-isolated-login";
  auto child = base::Child::spawn({.path = target.syncBinary,
                                   .args = {"wechat-login", "--root", target.root, "--helper-root",
                                            helperRoot(target.syncBinary), "--python", python,
                                            "--confirm-isolated-login"},
                                   .inherit_env = true,
                                   .in = base::Stdio::kNull,
                                   .out = base::Stdio::kPipe,
                                   .err = base::Stdio::kPipe,
                                   .new_group = true});
  if (!child) return base::fail(child.error().message() + "\n（等价命令：" + cli + "）");
  auto group = std::make_shared<LoginGroup>();
  group->pid = (*child)->pid();
  LoginLines lines(onLine);
  LoginOutcome outcome = pumpLogin(**child, ctx, lines, clock, group);

  const bool exited0 = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
  if (exited0 && !ctx.done()) return base::ok();
  std::string text = base::trim_space(outcome.err);
  if (text.empty()) text = exited0 ? ctx.cause().message() : exitText(outcome.status);
  if (text.find("login_helper_unavailable") != std::string::npos)
    text += "\n提示：登录辅助程序拒绝了所选 Python 或其依赖——常见原因是解释器所在目录对组/其他用户可写（例如 python.org "
            "官方安装包安装的 Python）。请在登录弹窗里“创建专用 Python 环境”后重试。";
  return base::fail(text + "\n（等价命令：" + cli + "）");
}

base::Status OpenPrivacySettings(const LoginPlatform& platform) {
  ToolRun run = runTool(base::Context::background(), platform.opener,
                        {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}, kHelperLimit);
  if (run.status) return base::ok();
  return base::fail("无法打开系统设置：" + run.status.error().message() + " " + base::trim_space(run.output));
}

base::Status InstallCommandLineTools(const LoginPlatform& platform) {
  ToolRun run = runTool(base::Context::background(), platform.xcodeSelect, {"--install"}, kHelperLimit);
  if (run.status) return base::ok();
  const std::string output = base::trim_space(run.output);
  if (output.find("already installed") != std::string::npos) return base::ok();
  return base::fail("无法打开安装窗口：" + run.status.error().message() + " " + output);
}

}  // namespace quornell::mgmt

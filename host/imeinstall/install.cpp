/*
 * Replaces the installed input method with the copy from the host bundle and tells how the two
 * compare. install() runs its checks first, so a missing payload, a foreign bundle or a process
 * that may still run ends it before an old copy has moved. state() looks at the disk afresh on
 * each call and shares only registerFailed_ with install(), because a failed registration leaves
 * no difference that comparing bytes could show.
 */
#include "host/imeinstall/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/hostlog/log.h"
#include "host/imeprocs/imeprocs.h"
#include "host/platform/plist.h"
#include "shared/base/process.h"

namespace quornell::imeinstall {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat error
// reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

// Compares in 64 KiB blocks. A file that cannot be opened counts as different, which state() turns
// into outdated.
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  // Static storage keeps 128 KiB off the stack, and thread_local gives concurrent callers separate
  // buffers.
  static thread_local char bx[65536], by[65536];
  while (true) {
    x.read(bx, sizeof bx);
    y.read(by, sizeof by);
    auto nx = x.gcount(), ny = y.gcount();
    if (x.bad() || y.bad() || nx != ny || std::memcmp(bx, by, size_t(nx)) != 0) return false;
    // A short block marks the end. Two equal files of exactly 65536 bytes take a second round,
    // which reads 0 bytes from both and returns true.
    if (nx < static_cast<std::streamsize>(sizeof bx)) return x.eof() && y.eof();
  }
}

// Moves `path` into the Trash under its own name, or with " N" added when that name is taken.
bool moveToTrash(const std::string& path, const std::string& trash) {
  std::error_code ec;
  fs::create_directories(trash, ec);
  std::string name = lastComponent(path);
  for (int n = 0; n < 1000; ++n) {
    // With "Quornell.app" taken, the next names tried are "Quornell 1.app" and "Quornell 2.app".
    std::string target = trash + "/" + (n == 0 ? name : fs::path(name).stem().string() + " " + std::to_string(n) +
                                                             fs::path(name).extension().string());
    if (exists(target)) continue;
    return ::rename(path.c_str(), target.c_str()) == 0;
  }
  return false;
}

}  // namespace

Locations Locations::of(const folders::Folders& f, const folders::Bundled& b) {
  std::string dir = f.homeDir + "/Library/Input Methods";
  return {.dir = dir,
          .dest = dir + "/Quornell Input Method.app",
          .legacy = dir + "/Quornell.app",
          .source = b.inputMethod,
          .trash = f.homeDir + "/.Trash"};
}

bool isOurs(const std::string& bundle) { return hostplatform::bundleIdentifier(bundle) == kBundleID; }

bool runBounded(const std::string& path, const std::vector<std::string>& args, double limit, bool quietOut) {
  auto child = base::Child::spawn({.path = path,
                                   .args = args,
                                   .env = {},
                                   .inherit_env = true,
                                   .in = base::Stdio::kInherit,
                                   .out = quietOut ? base::Stdio::kNull : base::Stdio::kInherit,
                                   .err = base::Stdio::kInherit});
  if (!child) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    // The status is looked at before the clock, so a child that has ended by the last look still
    // counts as in time.
    if (auto status = (*child)->try_wait()) return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    // The wait after the kill reaps the child, so no zombie stays behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      (*child)->kill();
      (void)(*child)->wait();
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 5, 10, 20, 40, 80, then 100 ms: quick commands return soon and long ones are
    // polled about ten times a second.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Fills empty hooks, so install() can call both without testing them.
InputMethod::InputMethod(Options options) : options_(std::move(options)) {
  if (!options_.stopping) {
    auto env = imeprocs::system({options_.at.dest, options_.at.legacy}, kBundleID);
    options_.stopping = [env] { return imeprocs::stop(env); };
  }
  if (!options_.log) options_.log = [](const std::string& line) { hostlog::logLine(line); };
}

State InputMethod::state() {
  const auto& at = options_.at;
  // Anything at dest decides the answer before legacy is considered, and a foreign bundle there
  // reads as outdated.
  if (exists(at.dest)) {
    if (registerFailed_) return State::kOutdated;
    return sameBytes(at.dest + "/" + kExecutable, at.source + "/" + kExecutable) ? State::kCurrent : State::kOutdated;
  }
  if (exists(at.legacy) && isOurs(at.legacy)) return State::kLegacyOnly;
  return State::kMissing;
}

std::optional<std::string> InputMethod::install() {
  const auto& at = options_.at;
  if (!exists(at.source + "/" + kExecutable)) return "包内没有输入法载荷";
  std::error_code ec;
  fs::create_directories(at.dir, ec);
  if (ec || !fs::is_directory(at.dir)) return "无法创建 Input Methods 目录";
  // Both places are checked before either is touched; otherwise a foreign legacy bundle would be
  // found only after dest had gone to the Trash.
  for (const auto* place : {&at.dest, &at.legacy}) {
    if (exists(*place) && !isOurs(*place)) return lastComponent(*place) + " 不是 Quornell 输入法，没有改动它";
  }
  // This must come before the moves: the default hook recognises processes by their path inside
  // these bundles and reads the identifier there.
  if (!options_.stopping()) return "无法确认旧输入法已退出，未替换输入法；请切到其他输入法后重试";
  for (const auto* place : {&at.dest, &at.legacy}) {
    if (exists(*place) && !moveToTrash(*place, at.trash)) return "无法把旧的 " + lastComponent(*place) + " 移到废纸篓";
  }
  // The copy lands beside the destination and takes its place only once complete.
  std::string partial = at.dir + "/.Quornell Input Method.app.partial";
  // Clears what an interrupted run left; cp -a into an existing folder would nest the bundle
  // inside it.
  fs::remove_all(partial, ec);
  if (!runBounded(options_.copyTool, {"-a", at.source, partial}, options_.copyLimit, false) ||
      ::rename(partial.c_str(), at.dest.c_str()) != 0) {
    fs::remove_all(partial, ec);
    return "复制输入法失败";
  }
  // A failure here leaves the new copy at dest, so the flag is what keeps state() from answering
  // current.
  if (!runBounded(at.dest + "/" + kExecutable, {"--register"}, options_.registerLimit, true)) {
    registerFailed_ = true;
    return "注册输入法失败";
  }
  registerFailed_ = false;
  options_.log("ime_installed");
  return std::nullopt;
}

}  // namespace quornell::imeinstall

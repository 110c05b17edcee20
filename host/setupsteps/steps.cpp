/*
 * Turns one snapshot and a few callbacks into the ordered list of setup steps shown to the user.
 * steps() starts with the application's location and stops there if it must be moved first;
 * otherwise it adds one step per topic, each from a helper that tests its conditions in order of
 * priority. Absent or oddly typed JSON falls back to a cautious answer instead of failing. The
 * disk step can draw on DiskAccess, which runs a probe process under a time limit, has its output
 * judged by diskLevel() and caches the result.
 */
#include "host/setupsteps/steps.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/hostlog/log.h"
#include "shared/base/process.h"

namespace quornell::setupsteps {
namespace {

using base::Json;
using snapshot::Step;

// Output beyond this 1 MiB stops the reading, and the probe is killed and counted as "unknown".
constexpr size_t kMaxProbeOutput = 1 << 20;

// An absent record, a missing key and a value that is not a JSON boolean all count as false.
bool flagTrue(const std::optional<Json>& record, const char* key) {
  if (!record || !record->is_object()) return false;
  return hostlog::strictBool(record->value(key, Json())) == true;
}

// Reads obj[key][inner] without throwing. For {"generation":{"providerId":5}} the value is no
// string, so the fallback is returned.
std::string textAt(const Json& obj, const char* key, const char* inner, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return fallback;
  auto v = it->find(inner);
  return v != it->end() && v->is_string() ? v->get<std::string>() : fallback;
}

// movable is set on every call and tells steps() whether to stop. The volume path must be a
// prefix, while the translocation folder may stand anywhere in the path.
Step location(const std::string& path, bool& movable) {
  movable = path.starts_with("/Volumes/") || path.find("/AppTranslocation/") != std::string::npos;
  if (movable)
    return {"location", "安装位置", "bad",
            "Quornell 还在安装镜像或临时位置里。请先把它拖到“应用程序”文件夹，再从那里打开。"};
  return {"location", "安装位置", "ok", path};
}

Step disk(const std::string& level) {
  if (level == "ok") return {"disk", "完全磁盘访问", "ok", "可以读取微信数据目录。"};
  if (level == "bad")
    return {"disk", "完全磁盘访问", "bad",
            "macOS 没有允许 Quornell 读取微信数据。请在系统设置里打开 Quornell（若列表里没有，点左下角“+”从“应用程序”"
            "中添加并开启），然后回到这里；不需要重启。",
            "open_disk"};
  if (level == "warn") return {"disk", "完全磁盘访问", "warn", "没有找到微信数据目录。请先打开微信并登录一次。"};
  return {"disk", "完全磁盘访问", "unknown", "检查程序没有给出结果。"};
}

// The installation state decides first; only kCurrent leaves the switch and goes on to ask whether
// the input method is online.
Step ime(InputMethodState state, const std::optional<Json>& status) {
  switch (state) {
    case InputMethodState::kMissing: return {"ime", "输入法", "bad", "还没有安装 Quornell 输入法。", "install_ime"};
    case InputMethodState::kLegacyOnly:
      return {"ime", "输入法", "warn",
              "装的是旧位置的 Quornell 输入法。更新会把它移到废纸篓并装到新位置，用户词典不受影响。更新前请先切到别的输入法。",
              "install_ime"};
    case InputMethodState::kOutdated:
      return {"ime", "输入法", "warn", "已安装的输入法和这一版 Quornell 不一致。更新前请先切到别的输入法。", "install_ime"};
    case InputMethodState::kCurrent: break;
  }
  if (flagTrue(status, "imeOnline")) return {"ime", "输入法", "ok", "已安装，并且已连上。"};
  return {"ime", "输入法", "warn",
          "已安装。请在“键盘 › 输入法”里添加“Quornell输入法”并切换到它；列表里没有的话，注销后重新登录一次。",
          "open_keyboard"};
}

// The order of the tests is the priority: initialization, then readiness, then warm-up, then a
// stopped service.
Step data(const snapshot::Snapshot& s) {
  auto step = [](const char* level, const char* detail) { return Step{"data", "微信数据", level, detail}; };
  if (!s.dataInitialized) return step("bad", "尚未初始化。请前往「微信同步」完成初始化并扫码连接微信。");
  if (flagTrue(s.assistant, "dataplaneReady"))
    return s.dataService == "borrowed" ? step("ok", "正在使用已有的本地同步服务。") : step("ok", "同步服务已就绪。");
  // Comes before the "stopped" test so that a recent start is reported as starting. At 60 s the
  // step is "unknown"; at exactly 180 s the warm-up is over.
  if (s.dataStartedAgo && *s.dataStartedAgo < kDataWarmup)
    return step("unknown", "数据服务正在启动并校验数据，通常一两分钟内就绪。");
  if (s.dataService == "stopped") return step("warn", "数据服务还没有运行，Quornell 会自动启动它。");
  return step("warn", "数据服务在运行，但还没有可用的微信消息事件：请按本页下方的步骤确认微信来源已登录并完成同步。");
}

Step model(const std::optional<Json>& config) {
  auto step = [](const char* level, std::string detail, const char* action = "") {
    return Step{"model", "模型与会话", level, std::move(detail), action};
  };
  if (!config) return step("unknown", "还读不到回复助手的配置。");
  std::string provider = textAt(*config, "generation", "providerId", "");
  int64_t count = 0;
  if (config->is_object()) {
    auto it = config->find("conversations");
    if (it != config->end() && it->is_array()) count = int64_t(it->size());
  }
  // A missing or malformed tier reads as "off", which leaves name null below, so the count of
  // conversations decides.
  std::string tier = textAt(*config, "defaults", "directTier", "off");
  // A missing provider outranks the tier and the conversations, since neither helps without a
  // model.
  if (provider.empty()) return step("bad", "请在“回复助手”检查官方模型，或在“高级”里配置自带模型。", "go_assistant");
  const char* name = tier == "cloud" ? "标准回复" : tier == "agent" ? "智能回复" : nullptr;
  // With a "cloud" or "agent" tier the step is "ok" even when count is 0, because the default
  // already covers direct chats.
  if (name)
    return step("ok", std::string("已配置模型，单聊默认档位为") + name + "，另有 " + std::to_string(count) +
                          " 个单独设置的会话。");
  if (count > 0) return step("ok", "已配置模型，已选 " + std::to_string(count) + " 个会话。");
  return step("warn", "模型已配置，还没有选择要回复的会话。", "go_assistant");
}

// The level is "unknown" whether the switch is on or off; only the text differs, and an absent
// status reads as off.
Step outbound(const std::optional<Json>& status) {
  return {"outbound", "外发", "unknown",
          flagTrue(status, "outboundEnabled")
              ? "外发总开关是开的：符合条件的新消息会发给你配置的模型生成草稿。"
              : "外发总开关是关的（默认）。Quornell 不会替你打开；准备好之后在“回复助手”页自己打开。",
          "go_assistant"};
}

}  // namespace

// Unreadable output is "unknown", while a readable refusal is judged by its errno:
// {"wechatData":{"ok":false,"errno":1}} is EPERM and gives "bad", and ENOENT gives "warn".
std::string diskLevel(const std::string& output) {
  auto json = base::parse_strict(output);
  if (!json || !json->is_object()) return "unknown";
  auto it = json->find("wechatData");
  if (it == json->end() || !it->is_object()) return "unknown";
  if (hostlog::strictBool(it->value("ok", Json())) == true) return "ok";
  auto err = it->find("errno");
  // A refused folder: EPERM where the system guards privacy, EACCES where only the mode bits refuse.
  if (err != it->end() && err->is_number_integer() && (*err == EPERM || *err == EACCES)) return "bad";
  return "warn";
}

std::string DiskAccess::level() {
  if (cache_ && options_.clock->now().sub(cache_->first) < options_.cacheFor) return cache_->second;
  std::string answer = probe();
  // The time is taken after the probe has ended, so a run of 4 s still leaves the answer its full
  // cache period. At exactly cacheFor the probe runs again.
  cache_ = std::make_pair(options_.clock->now(), answer);
  return answer;
}

std::string DiskAccess::probe() {
  // Counted before the spawn, so a probe that could not be started is included.
  ++runs_;
  // Only stdout is a pipe. An unread stderr pipe could fill up and block the probe, so stderr goes
  // to null.
  auto child = base::Child::spawn({.path = options_.probe, .args = {}, .env = {}, .inherit_env = true, .in = base::Stdio::kNull,
                                   .out = base::Stdio::kPipe, .err = base::Stdio::kNull});
  if (!child) return "unknown";
  auto& process = **child;
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + options_.limit;
  bool ended = false;
  while (!ended) {
    // The remaining time is worked out anew in each round, so the limit covers the whole run; a
    // probe that trickles output cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{process.stdout_fd(), POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the time ran out and a negative value that poll failed; both leave ended false,
    // which leads to the kill below.
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(process.stdout_fd(), buf, sizeof buf);
    if (got > 0) {
      output.append(buf, size_t(got));
      if (output.size() > kMaxProbeOutput) break;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      // End of file, or a read error other than EAGAIN and EINTR, finishes the reading; those two
      // just go round again.
      ended = true;
    }
  }
  if (!ended) {
    // The kill must come before wait(), which could otherwise block on a probe that is still
    // running.
    process.kill();
    (void)process.wait();
    return "unknown";
  }
  // The output has ended; the process follows at once (it is reaped either way).
  while (!process.try_wait() && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  // A probe may close its output and keep running. Past the deadline it is killed, and its output
  // is discarded even if complete.
  if (!process.try_wait()) {
    process.kill();
    (void)process.wait();
    return "unknown";
  }
  return diskLevel(output);
}

Step screenStep(const std::optional<Json>& status) {
  const std::string hint =
      "请在系统设置中允许 Quornell 录屏（若列表里没有，点左下角“+”从“应用程序”中添加）；开启后如仍未通过，点“重新检查权限”。";
  auto step = [&](const char* level, std::string detail) {
    return Step{"screen", "屏幕录制", level, std::move(detail), "open_screen"};
  };
  if (!status) return step("unknown", "后台组件还没有就绪，状态未知。" + hint);
  auto report = snapshot::ScreenReport::of(*status);
  // The permission is consulted only while the screen component is online, so a "granted" from an
  // offline one still gives "unknown".
  if (!report || !report->online) return step("unknown", "屏幕组件还没有连上，状态未知。" + hint);
  if (report->permission == "granted") return step("ok", "屏幕识别权限已开启。");
  if (report->permission == "denied") return step("bad", "屏幕组件报告没有屏幕录制权限。" + hint);
  return step("unknown", "屏幕组件尚未确认屏幕录制权限。" + hint);
}

std::vector<Step> steps(const snapshot::Snapshot& s, const Inputs& in) {
  bool movable = false;
  std::vector<Step> out{location(in.bundlePath, movable)};
  // The list then holds the location step alone, and the disk probe is not run for a copy that has
  // to be moved.
  if (movable) return out;
  out.push_back(disk(in.diskAccess ? in.diskAccess() : "unknown"));
  out.push_back(screenStep(s.assistant));
  // Without a callback the input method is taken as current, so the assistant's status alone
  // decides the step; a missing disk callback gives "unknown" instead.
  out.push_back(ime(in.inputMethod ? in.inputMethod() : InputMethodState::kCurrent, s.assistant));
  out.push_back(data(s));
  out.push_back(model(s.config));
  out.push_back(outbound(s.assistant));
  return out;
}

}  // namespace quornell::setupsteps

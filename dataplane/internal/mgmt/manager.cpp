#include "dataplane/internal/mgmt/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/state/sqlite/config.h"
#include "shared/base/files.h"

namespace quornell::mgmt {
namespace {

// Go's %q of a short word: double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted_word(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

CommandRun failed_run(base::Error err) {
  CommandRun run;
  run.status = base::fail(std::move(err));
  return run;
}

}  // namespace

base::Result<Manager> NewManager(const std::string& root, const std::string& hint) {
  std::string r = root;
  if (r.empty()) {
    auto def = sqlite::DefaultConfig();
    if (!def) return base::fail(def.error());
    r = *def;
  }
  if (r[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::fail(base::os_error("getcwd", ".", errno));
    r = std::string(cwd) + "/" + r;
  }
  Manager m;
  m.Root = contracts::CleanPath(r);
  if (auto found = FindSyncBinary(hint)) m.SyncBinary = *found;
  return m;
}

base::Result<Runner> Manager::runner() const {
  if (SyncBinary.empty()) {
    return base::fail("找不到 " + std::string(kSyncName) + "；请把管理程序放在与它相同的目录，或设置 QUORNELL_SYNC");
  }
  return Runner{.binary = SyncBinary, .root = Root};
}

CommandRun Manager::Service(const base::Context& ctx, std::string_view action) const {
  if (action != "start" && action != "stop" && action != "restart") {
    return failed_run(base::Error("unsupported service action " + quoted_word(action)));
  }
  auto r = runner();
  if (!r) return failed_run(r.error());
  if (action != "stop") {
    // Best effort: a service that starts without the model still runs, so the outcome is not looked at.
    struct stat st;
    if (::lstat(base::join_path(Root, kModelDir).c_str(), &st) != 0) {
      auto model = Locator.LocateModelDirectory(Root);
      if (model && model->starts_with("/")) (void)r->runFor(ctx, kCommandLimit, {}, {"model-install", "--source", *model});
    }
  }
  return r->runFor(ctx, kCommandLimit, {}, {std::string(action)});
}

CommandRuns Manager::InitializeData(const base::Context& ctx) const {
  CommandRuns out;
  auto r = runner();
  if (!r) {
    out.status = base::fail(r.error());
    return out;
  }
  auto run = r->runFor(ctx, kCommandLimit, {}, {"init"});
  out.results.push_back(run.result());
  out.status = run.status;
  return out;
}

CommandRun Manager::Source(const base::Context& ctx, std::string_view action, std::string_view source) const {
  if (action != "enable" && action != "disable") {
    return failed_run(base::Error("unsupported source action " + quoted_word(action)));
  }
  if (source != "wechat") return failed_run(base::Error("unsupported source " + quoted_word(source)));
  auto r = runner();
  if (!r) return failed_run(r.error());
  return r->runFor(ctx, kCommandLimit, {}, {"source-" + std::string(action), "wechat"});
}

CommandRun Manager::InstallOCR(const base::Context& ctx) const {
  auto r = runner();
  if (!r) return failed_run(r.error());
  return r->runFor(ctx, kCommandLimit, {}, {"ocr-install"});
}

CommandRun Manager::InstallModel(const base::Context& ctx, const std::string& source) const {
  return InstallModelProgress(ctx, source, {});
}

CommandRun Manager::InstallModelProgress(const base::Context& ctx, const std::string& source,
                                         const std::function<void(const ModelProgress&)>& on_progress) const {
  auto r = runner();
  if (!r) return failed_run(r.error());
  std::string from = source.empty() ? bundledModelDirectory() : source;
  std::vector<std::string> args{"model-install"};
  if (!from.empty()) {
    if (from[0] != '/') return failed_run(base::Error("model source must be an absolute path"));
    args.push_back("--source");
    args.push_back(from);
  }
  LineCallback lines;
  if (on_progress) {
    lines = [&on_progress](std::string_view line) {
      if (auto p = parseModelProgress(line)) on_progress(*p);
    };
  }
  return r->runFor(ctx, kModelInstallLimit, lines, std::move(args));
}

base::Result<ControlResponse> Manager::Control(const base::Context& ctx, const ControlRequest& request) const {
  return SendControl(ctx, Root, request);
}

}  // namespace quornell::mgmt

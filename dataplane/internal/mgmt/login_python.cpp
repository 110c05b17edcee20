#include "dataplane/internal/mgmt/login_python.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "dataplane/internal/contracts/paths.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::mgmt {

namespace {

constexpr std::chrono::seconds kProbeLimit{10};
constexpr const char* kProbeScript =
    "import cryptography,sys;print(sys.version.split()[0]);print(cryptography.__file__)";

std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

bool isApplePythonStub(const std::string& resolved, const LoginPlatform& platform) {
  if (resolved != "/usr/bin/python3") return false;
  auto info = base::default_fs().stat(base::join_path(platform.commandLineTools, "usr/bin/python3"));
  return !info || info->is_dir();
}

std::vector<std::string> interpreterPaths(const LoginPlatform& platform) {
  std::vector<std::string> paths;
  if (!platform.home.empty()) paths = privateInterpreters(PrivatePythonDir(platform));
  paths.insert(paths.end(), platform.systemPythons.begin(), platform.systemPythons.end());
  if (auto found = lookPath("python3", platform.searchPath); !found.empty()) paths.push_back(found);
  if (!platform.home.empty()) paths.push_back(base::join_path(platform.home, ".pyenv/shims/python3"));
  return paths;
}

bool executableFile(const std::string& path) {
  auto info = base::default_fs().stat(path);
  return info && info->is_regular() && (info->perm() & 0111);
}

}  // namespace

base::Json ToJson(const PythonCandidate& c) {
  base::Json j{{"path", c.path}, {"version", c.version}, {"trusted", c.trusted}};
  if (!c.reason.empty()) j["reason"] = c.reason;
  return j;
}

std::string untrustedReason(const std::string& path) {
  if (resolveLinks(path) != path) return "路径含符号链接";
  const uid_t me = ::getuid();
  std::string p = path;
  for (;;) {
    auto info = base::default_fs().lstat(p);
    if (!info) return "无法检查 " + p;
    if (info->perm() & 022) return "目录对组/其他用户可写：" + p;
    if (info->uid != me && info->uid != 0) return "属主不是当前用户或 root：" + p;
    if (p == "/") return "";
    p = base::dir_name(p);
  }
}

std::string PrivatePythonDir(const LoginPlatform& platform) {
  return base::join_path(platform.home, ".quornell-py");
}

namespace {

// "python3." and one or more decimal digits.
bool interpreterName(std::string_view name) {
  constexpr std::string_view kPrefix = "python3.";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return name.substr(kPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> privateInterpreters(const std::string& privateDir) {
  const std::string bin = base::join_path(privateDir, "python/bin");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(bin.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!interpreterName(name)) continue;
      auto info = base::default_fs().lstat(base::join_path(bin, name));
      if (info && info->is_regular()) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = base::join_path(bin, n);
  return names;
}

std::vector<PythonCandidate> FindPythons(const base::Context& ctx, const LoginPlatform& platform) {
  std::vector<PythonCandidate> out;
  std::set<std::string> seen;
  for (const auto& candidate : interpreterPaths(platform)) {
    const std::string resolved = resolveLinks(candidate);
    if (resolved.empty() || !seen.insert(resolved).second) continue;
    if (isApplePythonStub(resolved, platform) || !executableFile(resolved)) continue;
    ToolRun run = runTool(ctx, resolved, {"-I", "-c", kProbeScript}, kProbeLimit);
    if (!run.status) continue;
    std::string text = base::trim_space(run.output);
    std::string version = text.substr(0, text.find('\n'));
    std::string module = text.find('\n') == std::string::npos ? "" : base::trim_space(text.substr(text.find('\n') + 1));
    module = module.substr(0, module.find('\n'));
    std::string reason = untrustedReason(resolved);
    if (reason.empty() && !module.empty()) reason = untrustedReason(module);
    out.push_back({resolved, base::trim_space(version), reason.empty(), reason});
  }
  return out;
}

base::Result<RuntimeArchive> bundledRuntime(const std::string& syncBinary) {
  if (syncBinary.empty()) return base::fail("找不到 quornell-sync");
  const std::string dir = base::dir_name(syncBinary);
  for (const std::string& folder : {contracts::CleanPath(base::join_path(dir, "../Resources")), dir}) {
    const std::string archive = base::join_path(folder, "python-runtime.tar.gz");
    auto info = base::default_fs().lstat(archive);
    if (!info || !info->is_regular()) continue;
    auto digest = base::read_file(base::join_path(folder, "python-runtime.sha256"), 4096);
    if (!digest) return base::fail("无法读取 python-runtime.sha256：" + digest.error().message());
    return RuntimeArchive{archive, base::trim_space(*digest)};
  }
  return base::fail("未找到内置 Python 运行环境（python-runtime.tar.gz）");
}

}  // namespace quornell::mgmt

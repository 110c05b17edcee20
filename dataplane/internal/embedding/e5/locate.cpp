/*
 * Searches for the model folder in a fixed order: the data root, the resources folder next to the
 * program's own folder, then a Models folder beside the program. The data root is held to stricter
 * rules, with links refused there and followed in the other two places.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "dataplane/internal/embedding/e5/manifest.h"
#include "shared/base/files.h"

namespace quornell::e5 {

namespace {

// One step of the data-root walk: true when the entry is a real folder, false when it is missing.
base::Result<bool> realFolder(const std::string& path) {
  // lstat describes a link itself rather than its target, which is what lets the test below see
  // it.
  auto info = base::default_fs().lstat(path);
  if (!info) {
    if (base::is(info.error(), base::kErrNotExist)) return false;
    return base::fail(info.error().wrap("inspect model directory " + path));
  }
  if (info->is_symlink() || !info->is_dir()) return base::fail("model directory is not a real directory: " + path);
  return true;
}

bool folderFollowingLinks(const std::string& path) {
  // Any failure of stat counts as no folder here, so the search goes on.
  auto info = base::default_fs().stat(path);
  return info && info->is_dir();
}

}  // namespace

base::Result<std::string> ModelLocator::executablePath() const {
  if (!executable_.empty()) return executable_;
  char buf[PATH_MAX];
  // readlink writes no terminating zero; the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::fail(base::os_error("readlink", "/proc/self/exe", errno).wrap("resolve executable"));
  if (n == 0) return base::fail("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> ModelLocator::LocateModelDirectory(const std::string& dataRoot) const {
  if (!dataRoot.empty()) {
    if (!dataRoot.starts_with('/')) return base::fail("model data root must be absolute");
    const std::string models = base::join_path(dataRoot, "Models");
    const std::string model = base::join_path(models, kModelFolderName);
    bool all = true;
    // Walked from the top down. A missing step ends the walk and the search moves on to the
    // program's folders, but a link, a plain file or a failed lookup is returned as an error, even
    // if a bundled model exists.
    for (const std::string* step : {&dataRoot, &models, &model}) {
      auto real = realFolder(*step);
      if (!real) return base::fail(real.error());
      if (!*real) {
        all = false;
        break;
      }
    }
    if (all) return model;
  }
  auto exe = executablePath();
  if (!exe) return base::fail(exe.error());
  const std::string dir = base::dir_name(*exe);
  const std::string bundled = base::join_path(dir, std::string("../Resources/Models/") + std::string(kModelFolderName));
  const std::string beside = base::join_path(dir, std::string("Models/") + std::string(kModelFolderName));
  if (folderFollowingLinks(bundled)) return bundled;
  if (folderFollowingLinks(beside)) return beside;
  // Names only the last place tried.
  return base::fail("local E5 model directory not found at " + beside);
}

const ModelLocator& DefaultLocator() {
  // Holds no path, so each search that gets as far as the program's folders asks the system again.
  static const ModelLocator locator;
  return locator;
}

}  // namespace quornell::e5

/*
 * Builds the host's paths by joining strings, and reads the file system only to find the chosen
 * data root and to see whether its database exists. One set of paths grows from the home folder,
 * the other from the bundle that holds the running executable. Each process-wide set wraps the
 * function that computes the same layout for any given folder, so both give the same results.
 */
#include "host/folders/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "host/platform/bundle.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::folders {
namespace {

// Adds a slash only where one is missing: "/" and "x" give "/x", not "//x". An empty folder leaves
// the rest as a relative path.
std::string join(const std::string& dir, const std::string& rest) {
  if (dir.empty() || dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an
// empty text.
std::string parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Folders Folders::under(const std::string& home) {
  Folders f;
  f.homeDir = home;
  f.supportDir = join(home, "Library/Application Support/quornell");
  f.runDir = join(f.supportDir, "run");
  f.uiDir = join(f.supportDir, "ui");
  f.logsDir = join(home, "Library/Logs/quornell");
  return f;
}

// The static is initialized once, even when threads race to the first call, so a later change of
// HOME has no effect.
const Folders& folders() {
  static const Folders f = [] {
    const char* home = std::getenv("HOME");
    return Folders::under(home ? std::string(home) : hostplatform::accountHome());
  }();
  return f;
}

Bundled Bundled::of_bundle(const std::string& bundle_dir) {
  Bundled b;
  b.contents = join(bundle_dir, "Contents");
  b.assistant = join(b.contents, "Helpers/quornell-assistant");
  b.screen = join(b.contents, "Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper");
  b.settingsApp = join(b.contents, "Helpers/Quornell Settings.app");
  b.settings = join(b.settingsApp, "Contents/MacOS/QuornellSettings");
  b.sync = join(b.settingsApp, "Contents/MacOS/quornell-sync");
  b.mcp = join(b.settingsApp, "Contents/MacOS/quornell-mcp");
  b.permcheck = join(b.contents, "MacOS/quornell-permcheck");
  b.node = join(b.contents, "Resources/runtime/node/bin/node");
  b.dsh = join(b.contents, "Resources/runtime/dsh/node_modules/@deepseek-ai/dsh/lib/bin.js");
  b.inputMethod = join(b.contents, "Resources/input-method/Quornell Input Method.app");
  return b;
}

// For /A.app/Contents/MacOS/x the three steps give /A.app/Contents/MacOS, /A.app/Contents and
// /A.app.
Bundled Bundled::of_executable(const std::string& executable) {
  return of_bundle(parent(parent(parent(executable))));
}

const Bundled& bundled() {
  static const Bundled b = Bundled::of_executable(hostplatform::executablePath());
  return b;
}

std::string dataRoot(const Folders& f) {
  std::string fallback = join(f.supportDir, "data");
  // Read without blocking: a FIFO put at the path must not hold the supervisor.
  auto text = base::read_regular_file(join(f.uiDir, "preferences.json"), kMaxPreferencesBytes);
  if (!text) return fallback;
  auto doc = base::parse_strict(*text);
  // A valid document may still be an array or a plain value, so its kind is checked before a
  // member is looked up.
  if (!doc || !doc->is_object()) return fallback;
  const base::Json* root = base::find_member(*doc, "root");
  if (!root || !root->is_string()) return fallback;
  std::string path = root->get<std::string>();
  if (path.empty() || path[0] != '/') return fallback;
  // The length test keeps the root folder "/" from becoming empty. Only one slash goes: "/abs//"
  // becomes "/abs/".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// stat follows links, so a link to an existing file counts. Any error, such as a folder that can't
// be searched, reads as not initialized.
bool dataInitialized(const std::string& root) {
  struct stat st {};
  return ::stat(join(root, "stores/wechat/state/application.sqlite").c_str(), &st) == 0;
}

}  // namespace quornell::folders

/*
 * Answers desktop questions from the scene and from JSON files, and starts bundle programs as
 * detached processes. The input source file is read afresh for each question, so changes by
 * another process are seen at once. Changes to it read the whole object, alter it and write it
 * back, which keeps keys this code does not know.
 */
#include "input-method/platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/base/files.h"
#include "shared/base/json.h"
#include "shared/localsocket/host_open_event.h"

// POSIX leaves this declaration to the program; openBundle copies the environment from it.
extern char** environ;

namespace quornell::im::platform {
namespace {

// Missing, unreadable, malformed and non-object files all come back as none, so a caller that must
// tell them apart has to check the file itself.
std::optional<base::Json> readJson(const std::string& path) {
  auto data = base::read_file(path, 1 << 20);
  if (!data) return std::nullopt;
  auto json = base::parse_strict(*data);
  if (!json || !json->is_object()) return std::nullopt;
  return *json;
}

// A missing key and a value of another type both give an empty string, which the callers treat as
// absent.
std::string stringAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> SimWorkspace::frontmostBundleID() {
  auto world = scene_.current();
  if (world->frontmost.empty()) return std::nullopt;
  return world->frontmost;
}

bool SimWorkspace::isRunning(std::string_view bundleID) {
  return !scene_.current()->apps_with_bundle(bundleID).empty();
}

std::optional<std::string> SimWorkspace::bundleIdentifier(const std::string& path) {
  auto info = readJson(path + "/Contents/Info.json");
  if (!info) return std::nullopt;
  std::string id = stringAt(*info, "CFBundleIdentifier");
  if (id.empty()) return std::nullopt;
  return id;
}

// Builds the arguments and environment first, then starts the program through a short-lived child
// whose exit code carries the outcome back.
bool SimWorkspace::openBundle(const std::string& path, bool background) {
  auto info = readJson(path + "/Contents/Info.json");
  if (!info) return false;
  std::string exe = stringAt(*info, "CFBundleExecutable");
  // The name must be a plain file name: one such as "../tool" would lead out of Contents/MacOS.
  if (exe.empty() || exe.find('/') != std::string::npos) return false;
  const std::string program = path + "/Contents/MacOS/" + exe;
  std::vector<std::string> env;
  // An open event inherited from our own start is filtered out, so the new program sees one only
  // when this call asks for a background open.
  const std::string event = std::string(localsocket::HostOpenEvent::kEnv) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(event)) env.emplace_back(*e);
  if (background) env.push_back(event + std::string(localsocket::HostOpenEvent::kBackground));
  // These pointers refer into the strings of env, which must not change from here on; the list
  // ends with a null pointer.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  // Started in a new session and not waited for, as an application the workspace opened: the
  // intermediate child exits at once, so the program is never our child.
  pid_t mid = fork();
  if (mid < 0) return false;
  if (mid == 0) {
    setsid();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input is redirected; the program inherits standard output and error.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or appear twice.
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  // A signal may interrupt the wait, so it is repeated until the child has been collected.
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // True means that the program was started, not that it kept running.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> FileInputSources::currentSourceID() {
  auto json = readJson(path_);
  if (!json) return std::nullopt;
  std::string id = stringAt(*json, "current");
  if (id.empty()) return std::nullopt;
  return id;
}

std::vector<std::string> FileInputSources::sourcesOfBundle(std::string_view bundleID) {
  std::vector<std::string> out;
  auto json = readJson(path_);
  if (!json) return out;
  auto it = json->find("sources");
  if (it == json->end() || !it->is_array()) return out;
  for (const auto& s : *it)
    if (s.is_object() && stringAt(s, "bundle") == bundleID && !stringAt(s, "id").empty())
      out.push_back(stringAt(s, "id"));
  return out;
}

// The new record has no "enabled" key, so sourcesWithID reports none for it until it is selected.
// The other keys of the file are kept.
int32_t FileInputSources::registerSource(std::string_view bundleID, std::string_view sourceID) {
  base::Json json = readJson(path_).value_or(base::Json::object());
  if (!json.contains("sources") || !json["sources"].is_array()) json["sources"] = base::Json::array();
  json["sources"].push_back(base::Json{{"id", std::string(sourceID)}, {"bundle", std::string(bundleID)}});
  auto dir = path_.substr(0, path_.rfind('/'));
  // The directory has to exist before the file can be written into it.
  if (!base::force_private_dir(dir)) return -50;
  return base::atomic_write(path_, base::write_canonical(json)) ? 0 : -50;
}

// An empty list means that the source is not registered, none that the file could not be
// understood. A missing file or "sources" key is the former, a "sources" of another type the
// latter.
std::optional<std::vector<InputSources::SourceRecord>> FileInputSources::sourcesWithID(std::string_view sourceID) {
  std::vector<SourceRecord> out;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and ends as none below.
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return out;  // nothing registered yet
  auto json = readJson(path_);
  if (!json) return std::nullopt;
  auto it = json->find("sources");
  if (it == json->end()) return out;
  if (!it->is_array()) return std::nullopt;
  const bool current = stringAt(*json, "current") == sourceID;
  for (const auto& s : *it) {
    if (!s.is_object() || stringAt(s, "id") != sourceID) continue;
    auto enabled = s.find("enabled");
    std::optional<bool> property;
    // A stored value wins over the rule for the current source, even when it is false.
    if (enabled != s.end() && enabled->is_boolean())
      property = enabled->get<bool>();
    else if (current)
      property = true;  // the selected source is enabled
    out.push_back({std::string(sourceID), property});
  }
  return out;
}

bool FileInputSources::select(std::string_view id) {
  base::Json json = readJson(path_).value_or(base::Json::object());
  json["current"] = std::string(id);
  if (json.contains("sources") && json["sources"].is_array())
    for (auto& s : json["sources"])
      if (s.is_object() && stringAt(s, "id") == id) s["enabled"] = true;
  return static_cast<bool>(base::atomic_write(path_, base::write_canonical(json)));
}

}  // namespace quornell::im::platform

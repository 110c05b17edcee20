// Registration of quornell-mcp in outside agent products.
//
// The settings app finds the agent products installed for the user (targets), installs a content-named
// copy of quornell-mcp in the data root, probes it over MCP, and writes or removes one stdio server entry
// in each product's configuration file. Those files belong to other programs: an edit never follows a
// symbolic link, never writes through a folder or file that changed under it, refuses any entry it did not
// write, keeps a backup of the previous content, holds the file's advisory lock without waiting and
// replaces the file atomically. Each registration is recorded in the data root so that a removal removes
// exactly what was written. Entries of the older integration can be found and removed the same way.
//
// Errors are short English sentences for file-level refusals and Chinese texts for per-target outcomes
// meant for the page; their texts are fixed (callers and the page compare them).
//
// Every function is safe to call from several threads at once; the file protocol serialises editors of
// one file across processes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::agentsetup {

using base::Result;
using base::Status;

// One agent product configuration target.
struct Target {
  std::string ID;
  std::string Name;
  std::string Path;    // absolute path of its configuration file
  std::string Format;  // "json", "hermes" or "deepseek" ("workbuddy" inside the editor)
  std::string Hint;
};

// A launch line as written into agent configurations.
struct Server {
  std::string Command;
  std::vector<std::string> Args;
  friend bool operator==(const Server&, const Server&) = default;
};

// Records handed to the page; to_json() writes them with their wire keys, leaving out the empty ones.
struct AgentClient {
  std::string id, name, path, hint;
  bool registered = false;
  bool disabled = false;
  bool unrecorded = false;
  std::string error;
};
struct AgentPlan {
  bool remove = false;
  std::string command;
  std::vector<std::string> args;
  std::vector<AgentClient> targets;  // id, name, path and hint only
};
struct AgentResult {
  std::string id, name;
  bool changed = false;
  std::string backup;
  std::string error;
};
struct LegacyClient {
  std::string id, name, path, command;
  std::vector<std::string> args;
};
std::string to_json(const AgentClient& c);
std::string to_json(const AgentPlan& p);
std::string to_json(const AgentResult& r);
std::string to_json(const LegacyClient& c);

// ---- Discovery -------------------------------------------------------------------------------------

struct DiscoverOptions {
  std::string home;
  // Finds an executable by name on the search path; absent: that step is skipped.
  std::function<std::optional<std::string>(const std::string&)> look_path;
  // Reads an environment variable; absent: every variable reads empty.
  std::function<std::string(const std::string&)> getenv;
  std::vector<std::string> app_dirs;  // folders searched for application bundles
};
Result<std::vector<Target>> Discover(const DiscoverOptions& options);

// What the system's own environment gives: the user's home folder, a PATH lookup, the process environment
// and the folders "/Applications" and home + "/Applications".
Result<DiscoverOptions> SystemDiscoverOptions();

// The targets named by `ids`, in the order of the ids; unknown or repeated ids fail the whole call.
Result<std::vector<Target>> selectTargets(const std::vector<Target>& discovered, const std::vector<std::string>& ids);

// The cleaned absolute path of a configuration file (with "/private" in front below a system link such as
// /tmp -> private/tmp).
Result<std::string> configPath(const std::string& path);

// The quornell entry of a JSON target's file, if there is one.
Result<std::optional<Server>> ConfiguredServer(const Target& target);

struct WorkBuddyState {
  bool present = false;
  bool disabled = false;
};
Result<WorkBuddyState> WorkBuddyStatus(const Target& target);

// What the registration operations need of the data-service manager.
struct Setup {
  std::string root;         // absolute data root
  std::string sync_binary;  // absolute path of quornell-sync, empty when not found
  DiscoverOptions discover;
  // Time limit of one probe (60 s unless a test shortens it) and the clock its waits use.
  std::chrono::nanoseconds probe_limit = std::chrono::seconds(60);
  base::Clock* clock = nullptr;  // nullptr: the system clock
};

// The quornell-mcp that ships beside quornell-sync.
Result<std::string> mcpSource(const Setup& setup);

Result<std::vector<AgentClient>> Agents(const Setup& setup);
Result<AgentPlan> PlanAgents(const Setup& setup, const std::vector<std::string>& ids, bool remove);
// One result per selected target. When the context ends between targets, the results so far come back
// with the context's cause in `ended`.
struct ApplyOutcome {
  std::vector<AgentResult> results;
  std::optional<base::Error> ended;
};
Result<ApplyOutcome> ApplyAgents(const base::Context& ctx, const Setup& setup, const std::vector<std::string>& ids,
                                 bool remove);

// ---- Configuration editing -------------------------------------------------------------------------

struct ChangeResult {
  bool changed = false;
  std::string backup;  // absolute path of the backup copy; empty when none was made
};
// Writes (remove false) or removes `server` as the quornell entry of the target's file.
Result<ChangeResult> Change(const Target& target, const Server& server, bool remove);

// Content transforms, pure: the new content, or nothing when the content already holds what was asked.
Result<std::optional<std::string>> transformConfig(std::string_view content, bool exists, const std::string& format,
                                                   const Server& server, bool remove);

// Test hooks of the commit protocol: the wall clock that names backups, and a function run after the
// staging and backup files are written, just before the file is checked a second time for changes.
struct CommitHooks {
  base::Clock* clock = nullptr;
  std::function<void()> before_second_check;
};
void set_commit_hooks_for_test(CommitHooks hooks);

// ---- Install, records and probe --------------------------------------------------------------------

// The launch line of the installed copy of `source` in `root`; with `install` the copy is made or verified.
Result<Server> StableServer(const std::string& root, const std::string& source, bool install);

Result<std::optional<Server>> RegisteredServer(const std::string& root, const Target& target);
Status SaveRegistration(const std::string& root, const Target& target, const Server& server);
Status ForgetRegistration(const std::string& root, const Target& target);
// "agent-registrations/" + hex SHA-256 of id NUL path + ".json".
std::string recordName(const Target& target);

struct ProbeOptions {
  std::chrono::nanoseconds limit = std::chrono::seconds(60);
  base::Clock* clock = nullptr;  // the retry waits and the limit; nullptr: the system clock
};
struct ProbeResult {
  int tools = 0;
  int64_t imported_messages = 0;
};
Result<ProbeResult> Probe(const base::Context& ctx, const Server& server, const ProbeOptions& options = {});

// ---- Older integration -----------------------------------------------------------------------------

Result<std::optional<Server>> LegacyServer(const Target& target);
Result<std::vector<LegacyClient>> LegacyClients(const Setup& setup);
Result<std::vector<AgentResult>> RemoveLegacyClients(const Setup& setup, const std::vector<std::string>& ids);
Result<ChangeResult> RemoveLegacyRegistration(const Target& target, const Server& server);

}  // namespace quornell::agentsetup

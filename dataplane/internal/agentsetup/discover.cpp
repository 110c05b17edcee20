// Agent product discovery, registration status, planning and applying registrations target by target.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "dataplane/internal/agentsetup/internal.h"
#include "dataplane/internal/contracts/quote.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::agentsetup {

using base::fail;
using detail::JValue;

namespace {

// Uses lstat, so a symbolic link is judged as a link and fails the test even when it points to a
// regular file.
bool is_regular_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses stat, so links are followed and a command linked into a bin folder counts. Any one of the
// three execute bits is enough; whether the current user may run the file isn't tested.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Normalises the text alone, without touching the disk or resolving links. The result always
// starts with a slash and has no empty, "." or ".." parts: "/a/./b//../c" keeps a, pushes b, drops
// b at "..", adds c and gives "/a/c".
std::string clean_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that the last part is handled too; the step to j + 1 then
  // ends the loop.
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so the result can't climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) out += "/" + std::string(p);
  return out.empty() ? "/" : out;
}

// A configuration path named by an environment variable, or its default.
Result<std::string> env_path(const DiscoverOptions& o, const std::string& name, const std::string& fallback) {
  // The value is trimmed first, so a variable holding only blanks falls back just as an unset one
  // does.
  std::string value = o.getenv ? base::trim_space(o.getenv(name)) : std::string();
  if (value.empty()) value = fallback;
  // Only "~" and "~/" are expanded. With home "/Users/a", the value "~/x/../y" becomes
  // "/Users/a/y", while a form such as "~bob/x" stays as it is and fails the absolute path check
  // below.
  if (value == "~") {
    value = o.home;
  } else if (value.starts_with("~/")) {
    value = o.home + "/" + value.substr(2);
  }
  if (!value.starts_with('/')) return fail("client configuration path must be absolute");
  return clean_path(value);
}

// One sign is enough: the command, the app bundle or an existing config file. An empty command or
// app skips that test, which lets a caller rule out a sign that would belong to another product.
bool present(const DiscoverOptions& o, const std::string& command, const std::string& app, const std::string& config) {
  if (!command.empty()) {
    if (o.look_path && o.look_path(command)) return true;
    // These folders are tried besides look_path because the process's own PATH may not list them,
    // for example when it wasn't started from a login shell.
    for (const std::string& dir : {o.home + "/.local/bin", std::string("/opt/homebrew/bin"), std::string("/usr/local/bin")})
      if (is_executable_file(dir + "/" + command)) return true;
  }
  if (!app.empty())
    for (const auto& dir : o.app_dirs)
      if (is_folder(dir + "/" + app)) return true;
  return is_regular_nofollow(config);
}

AgentClient client_of(const Target& t) {
  AgentClient c;
  c.id = t.ID;
  c.name = t.Name;
  c.path = t.Path;
  c.hint = t.Hint;
  return c;
}

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is returned.
std::string last_path_element(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Lists the subfolders that hold a regular config.yaml. A folder that can't be opened gives an
// empty list, not an error, and linked folders or linked config files are left out.
std::vector<std::string> profile_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_regular_nofollow(path + "/config.yaml"))
      names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting keeps the target list stable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// The put_ helpers expect out to begin with the opening brace. A length above 1 means a member was
// already written, and that alone decides on the comma, so skipping an omitted member can't leave
// a stray one.
void put_string(std::string& out, std::string_view key, const std::string& value, bool omit_empty = false) {
  if (omit_empty && value.empty()) return;
  if (out.size() > 1) out.push_back(',');
  base::escape_string_into(out, key);
  out.push_back(':');
  base::escape_string_into(out, value);
}

void put_bool(std::string& out, std::string_view key, bool value, bool omit_false = false) {
  if (omit_false && !value) return;
  if (out.size() > 1) out.push_back(',');
  base::escape_string_into(out, key);
  out += value ? ":true" : ":false";
}

void put_args(std::string& out, const std::vector<std::string>& args) {
  if (out.size() > 1) out.push_back(',');
  out += "\"args\":[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(',');
    base::escape_string_into(out, args[i]);
  }
  out.push_back(']');
}

// The JSON side of a target's file: the parsed document, or none when the file or folder is missing.
Result<std::optional<JValue>> read_json_target(const Target& target) {
  // An empty optional inside a successful result means there is no file, while an error means it
  // couldn't be read or parsed. Callers must check both layers.
  auto read = detail::readTargetFile(target.Path);
  if (!read) return fail(read.error());
  if (!read->content) return std::optional<JValue>();
  size_t end = 0;
  auto value = detail::jsonValue(*read->content, end);
  if (!value) return fail(base::Error::wrapping("invalid or ambiguous JSON configuration", value.error()));
  return std::optional<JValue>(std::move(*value));
}

// What a registration or removal writes for one target, decided from its record.
struct Decision {
  // When this is empty, error says why and nothing may be written for the target.
  std::optional<Server> server;
  std::string error;
};

// The registration record takes priority over the client's file; the file is consulted only for a
// removal that has no record.
Decision decide(const Setup& setup, const Target& target, const Server& planned, bool remove) {
  auto record = RegisteredServer(setup.root, target);
  if (!record) return {std::nullopt, "记录读取失败：" + record.error().message()};
  if (*record) {
    // Removal uses the recorded server, not the planned one, because the entry may have been
    // written with a different command from today's.
    if (remove) return {**record, ""};
    // Only the command is compared, so a record with the same command but other arguments is
    // replaced by the planned server. A different command is refused, and the user has to remove
    // the old registration first.
    if ((*record)->Command == planned.Command) return {planned, ""};
    return {std::nullopt, "检测到旧版接入，请先撤销后再接入新版；未覆盖已有配置"};
  }
  if (remove) {
    // With no record, the entry found in the client's file is the one to remove. If none can be
    // read there, the planned server is used.
    auto configured = ConfiguredServer(target);
    if (configured && *configured) return {**configured, ""};
  }
  return {planned, ""};
}

// Failures land in the result's error field and aren't returned as a failed Result, so one bad
// target doesn't stop the others.
AgentResult apply_one(const Setup& setup, const Target& target, const Server& planned, bool remove) {
  AgentResult result{target.ID, target.Name, false, "", ""};
  Decision d = decide(setup, target, planned, remove);
  if (!d.server) {
    result.error = d.error;
    return result;
  }
  auto changed = Change(target, *d.server, remove);
  if (!changed) {
    result.error = changed.error().message();
    return result;
  }
  // Set before the record is updated, so if that step fails the caller still learns that the
  // configuration changed and where the backup is, along with the error.
  result.changed = changed->changed;
  result.backup = changed->backup;
  // The record follows the configuration change: it is saved or forgotten only once Change has
  // succeeded, even when Change reports that nothing needed changing. Doing it earlier could leave
  // a record that disagrees with the client's file.
  if (!remove) {
    if (auto s = SaveRegistration(setup.root, target, *d.server); !s)
      result.error = "配置已保存，但撤销记录保存失败：" + s.error().message();
  } else if (auto s = ForgetRegistration(setup.root, target); !s) {
    result.error = "撤销记录清理失败：" + s.error().message();
  }
  return result;
}

}  // namespace

// Empty hint and error and false disabled and unrecorded are left out; registered is always
// written, so readers can tell false from absent.
std::string to_json(const AgentClient& c) {
  std::string out = "{";
  put_string(out, "id", c.id);
  put_string(out, "name", c.name);
  put_string(out, "path", c.path);
  put_string(out, "hint", c.hint, true);
  put_bool(out, "registered", c.registered);
  put_bool(out, "disabled", c.disabled, true);
  put_bool(out, "unrecorded", c.unrecorded, true);
  put_string(out, "error", c.error, true);
  return out + "}";
}

std::string to_json(const AgentPlan& p) {
  std::string out = "{";
  put_bool(out, "remove", p.remove);
  put_string(out, "command", p.command);
  put_args(out, p.args);
  // The comma can be fixed text here because remove, command and args are always written before
  // it.
  out += ",\"targets\":[";
  for (size_t i = 0; i < p.targets.size(); ++i) out += (i ? "," : "") + to_json(p.targets[i]);
  return out + "]}";
}

std::string to_json(const AgentResult& r) {
  std::string out = "{";
  put_string(out, "id", r.id);
  put_string(out, "name", r.name);
  put_bool(out, "changed", r.changed);
  put_string(out, "backup", r.backup, true);
  put_string(out, "error", r.error, true);
  return out + "}";
}

std::string to_json(const LegacyClient& c) {
  std::string out = "{";
  put_string(out, "id", c.id);
  put_string(out, "name", c.name);
  put_string(out, "path", c.path);
  put_string(out, "command", c.command);
  put_args(out, c.args);
  return out + "}";
}

// Builds the targets in a fixed order, listing only products that show a sign of being present. A
// bad path in an environment variable fails the whole discovery, not just that product.
Result<std::vector<Target>> Discover(const DiscoverOptions& o) {
  if (!o.home.starts_with('/')) return fail("user home must be absolute");
  std::vector<Target> out;
  const std::string claude = o.home + "/.claude.json";
  if (present(o, "claude", "Claude.app", claude))
    out.push_back({"claude", "Claude Code（用户级）", claude, "json", "新开 Claude Code 会话或重新连接 MCP；不修改 Claude Chat 配置"});
  const std::string desktop = o.home + "/Library/Application Support/Claude/claude_desktop_config.json";
  // The command is passed as empty because a "claude" command on the PATH points to Claude Code,
  // not to the desktop app.
  if (present(o, "", "Claude.app", desktop))
    out.push_back({"claude-desktop", "Claude 桌面版（Claude.app）", desktop, "json",
                   "完全退出并重新打开 Claude 桌面版，在设置的开发者页确认 quornell 已运行；不同于 Claude Code"});

  auto hermes_home = env_path(o, "HERMES_HOME", o.home + "/.hermes");
  if (!hermes_home) return fail(hermes_home.error());
  auto env = [&](const char* name) { return o.getenv ? base::trim_space(o.getenv(name)) : std::string(); };
  std::string hermes_config = *hermes_home + "/config.yaml";
  // Tested before calling env_path because the empty fallback would fail the absolute path check.
  // When set, this file replaces the config.yaml under the Hermes home.
  if (!env("HERMES_CONFIG").empty()) {
    auto p = env_path(o, "HERMES_CONFIG", "");
    if (!p) return fail(p.error());
    hermes_config = *p;
  }
  if (present(o, "hermes", "Hermes.app", hermes_config)) {
    out.push_back({"hermes", "Hermes（" + last_path_element(*hermes_home) + " 配置）", hermes_config, "hermes",
                   "在对应 profile 使用 /reload-mcp 或重开会话"});
    // Profiles are listed only when neither variable is set; an explicit home or file narrows the
    // choice to that one target. A profile folder named "work" gets the ID "hermes/work".
    if (env("HERMES_HOME").empty() && env("HERMES_CONFIG").empty()) {
      for (const auto& profile : profile_names(*hermes_home + "/profiles"))
        out.push_back({"hermes/" + profile, "Hermes（profile: " + profile + "）",
                       *hermes_home + "/profiles/" + profile + "/config.yaml", "hermes",
                       "仅此 profile 生效；使用 /reload-mcp 或重开会话"});
    }
  }
  const std::string workbuddy = o.home + "/.workbuddy/mcp.json";
  if (present(o, "", "WorkBuddy.app", workbuddy))
    out.push_back({"workbuddy", "WorkBuddy（用户级）", workbuddy, "json",
                   "重新打开 WorkBuddy，在 MCP 管理页确认连接；不是 CodeBuddy CLI"});
  auto dsh_home = env_path(o, "DSH_HOME", o.home + "/.dsh");
  if (!dsh_home) return fail(dsh_home.error());
  const std::string dsh = *dsh_home + "/cordis.patch.yml";
  if (present(o, "dsh", "DeepSeek Harness.app", dsh))
    out.push_back({"deepseek", "DeepSeek Harness（用户层，所有 profile）", dsh, "deepseek",
                   "重新加载配置或重开 Harness；自定义 profile 同名条目可能覆盖用户层"});
  return out;
}

Result<DiscoverOptions> SystemDiscoverOptions() {
  std::string home = base::home_dir();
  if (home.empty()) return fail("cannot find the user's home folder");
  DiscoverOptions o;
  o.home = home;
  // Walks PATH from left to right and returns the first executable match, or nothing when PATH is
  // unset.
  o.look_path = [](const std::string& name) -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      size_t colon = std::min(rest.find(':'), rest.size());
      std::string dir(rest.substr(0, colon));
      // The min keeps the removal within the view. For "/bin:/usr/bin" the first pass removes 5
      // characters; the last removes 8, not 9, and ends the loop.
      rest.remove_prefix(std::min(colon + 1, rest.size()));
      // Shells read an empty PATH element as the current folder; here it is skipped, so the result
      // doesn't depend on where the program was started.
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  o.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  o.app_dirs = {"/Applications", home + "/Applications"};
  return o;
}

// Returns copies in the order of ids, not of discovery. Any unknown or repeated ID fails the whole
// selection, so a caller never gets part of it.
Result<std::vector<Target>> selectTargets(const std::vector<Target>& discovered, const std::vector<std::string>& ids) {
  if (ids.empty()) return fail("未选择任何客户端");
  std::map<std::string, const Target*> index;
  for (const auto& t : discovered) index.emplace(t.ID, &t);
  std::vector<Target> out;
  for (const auto& id : ids) {
    auto it = index.find(id);
    if (it == index.end() || !it->second) return fail("未知或重复的客户端 " + contracts::QuoteText(id));
    out.push_back(*it->second);
    // Clearing the pointer marks the ID as used while keeping its key, so a second "hermes" finds
    // a null and is rejected.
    it->second = nullptr;
  }
  return out;
}

// Reads the quornell entry from a JSON client file. A missing file, a missing key or a value of
// the wrong kind on the way to the entry yields no server, not an error.
Result<std::optional<Server>> ConfiguredServer(const Target& target) {
  if (target.Format != "json" && target.Format != "workbuddy") return std::optional<Server>();
  auto doc = read_json_target(target);
  if (!doc) return fail(doc.error());
  if (!*doc || !(*doc)->is(JValue::Kind::kObject)) return std::optional<Server>();
  const JValue* servers = (*doc)->get("mcpServers");
  if (!servers || !servers->is(JValue::Kind::kObject)) return std::optional<Server>();
  const JValue* entry = servers->get("quornell");
  if (!entry || !entry->is(JValue::Kind::kObject)) return std::optional<Server>();
  Server server;
  if (const JValue* c = entry->get("command"); c && c->is(JValue::Kind::kString)) server.Command = c->text;
  if (const JValue* a = entry->get("args"); a && a->is(JValue::Kind::kArray)) {
    for (const auto& item : a->items) {
      // One argument that isn't a string fails the read, since dropping it would return an
      // argument list that differs from the file's.
      if (!item.is(JValue::Kind::kString)) return fail(std::string(detail::kConflict));
      server.Args.push_back(item.text);
    }
  }
  return std::optional<Server>(std::move(server));
}

// Stricter than ConfiguredServer: a missing file or key means not present, but a value of the
// wrong kind is an error. A disabled entry still counts as present.
Result<WorkBuddyState> WorkBuddyStatus(const Target& target) {
  if (target.ID != "workbuddy" || target.Format != "json") return fail("unsupported client status");
  auto read = detail::readTargetFile(target.Path);
  if (!read) return fail(read.error());
  if (!read->content) return WorkBuddyState{};
  auto doc = detail::jsonDocument(*read->content);
  if (!doc) return fail(doc.error());
  if (!doc->is(JValue::Kind::kObject)) return fail("JSON configuration must be an object");
  const JValue* servers = doc->get("mcpServers");
  if (!servers) return WorkBuddyState{};
  if (!servers->is(JValue::Kind::kObject)) return fail("mcpServers must be an object");
  const JValue* entry = servers->get("quornell");
  if (!entry) return WorkBuddyState{};
  if (!entry->is(JValue::Kind::kObject)) return fail("MCP entry must be an object");
  const JValue* disabled = entry->get("disabled");
  if (disabled && !disabled->is(JValue::Kind::kBool)) return fail("MCP disabled flag must be a boolean");
  return WorkBuddyState{true, disabled && disabled->text == "true"};
}

// Takes quornell-mcp from the folder that holds the sync binary: "/opt/q/quornell-sync" gives
// "/opt/q/quornell-mcp", and a bare name gives "./quornell-mcp". The root folder is handled apart
// to avoid a double slash. Whether the file exists isn't checked here.
Result<std::string> mcpSource(const Setup& setup) {
  if (setup.sync_binary.empty()) return fail("找不到 quornell-sync，无法定位 quornell-mcp");
  size_t slash = setup.sync_binary.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : setup.sync_binary.substr(0, slash));
  return folder == "/" ? "/quornell-mcp" : folder + "/quornell-mcp";
}

Result<std::vector<AgentClient>> Agents(const Setup& setup) {
  auto targets = Discover(setup.discover);
  if (!targets) return fail(targets.error());
  std::vector<AgentClient> out;
  for (const auto& t : *targets) {
    AgentClient c = client_of(t);
    auto record = RegisteredServer(setup.root, t);
    if (!record) {
      // A record that can't be read is reported on its own client, so the rest of the list is
      // still returned.
      c.error = record.error().message();
    } else {
      c.registered = record->has_value();
      // Marks an entry that sits in the client's file without a record here. WorkBuddy is left out
      // because its live status below already counts such an entry as registered.
      if (!c.registered && t.ID != "workbuddy") {
        auto configured = ConfiguredServer(t);
        if (configured && *configured) c.unrecorded = true;
      }
    }
    if (t.ID == "workbuddy") {
      if (auto status = WorkBuddyStatus(t)) {
        c.registered = c.registered || status->present;
        c.disabled = status->disabled;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// What planning and applying both need: the chosen targets, the path of the quornell-mcp binary
// and the server entry derived from it.
struct Prepared {
  std::vector<Target> targets;
  std::string source;
  Server planned;
};

// Checks the selection before any target is changed, so a wrong ID stops the request as a whole.
// StableServer gets false here; only ApplyAgents passes true, and only when registering.
Result<Prepared> prepare(const Setup& setup, const std::vector<std::string>& ids) {
  auto discovered = Discover(setup.discover);
  if (!discovered) return fail(discovered.error());
  auto targets = selectTargets(*discovered, ids);
  if (!targets) return fail(targets.error());
  auto source = mcpSource(setup);
  if (!source) return fail(source.error());
  auto planned = StableServer(setup.root, *source, false);
  if (!planned) return fail(planned.error());
  return Prepared{std::move(*targets), std::move(*source), std::move(*planned)};
}

}  // namespace

Result<AgentPlan> PlanAgents(const Setup& setup, const std::vector<std::string>& ids, bool remove) {
  auto prepared = prepare(setup, ids);
  if (!prepared) return fail(prepared.error());
  AgentPlan plan{remove, prepared->planned.Command, prepared->planned.Args, {}};
  for (const auto& t : prepared->targets) plan.targets.push_back(client_of(t));
  return plan;
}

// An error return means that no client configuration was touched. Once the loop has begun,
// failures are reported per target in the outcome.
Result<ApplyOutcome> ApplyAgents(const base::Context& ctx, const Setup& setup, const std::vector<std::string>& ids,
                                 bool remove) {
  auto prepared = prepare(setup, ids);
  if (!prepared) return fail(prepared.error());
  Server planned = prepared->planned;
  // Removal skips both the install and the probe, so a server that no longer starts can still be
  // unregistered.
  if (!remove) {
    auto installed = StableServer(setup.root, prepared->source, true);
    if (!installed) return fail(installed.error());
    planned = *installed;
    ProbeOptions probe{setup.probe_limit, setup.clock};
    // The probe must stay ahead of the loop, so that no client is pointed at a server that fails
    // its check.
    if (auto p = Probe(ctx, planned, probe); !p)
      return fail(base::Error::wrapping("本地 MCP 检查失败，未写入客户端配置：" + p.error().message(), p.error()));
  }
  ApplyOutcome outcome;
  for (const auto& t : prepared->targets) {
    // Cancellation is checked between targets, not inside one, so this loop never leaves a target
    // between its configuration change and its record update. Results gathered so far are kept,
    // and ended holds the cause.
    if (ctx.done()) {
      outcome.ended = ctx.cause();
      break;
    }
    outcome.results.push_back(apply_one(setup, t, planned, remove));
  }
  return outcome;
}

}  // namespace quornell::agentsetup

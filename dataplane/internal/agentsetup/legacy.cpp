// Entries of the older integration ("veskaro-assistant"): finding them and removing exactly what it wrote.
#include "dataplane/internal/agentsetup/internal.h"

namespace quornell::agentsetup {

using base::fail;
using detail::JValue;

namespace {

std::string conflict() { return std::string(detail::kConflict); }

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
// "/home/u/.claude.json" gives ".claude.json".
std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An absent entry, or one that is not an object, is an empty optional; an entry that cannot be
// expressed as a command with string arguments is a conflict. Text behind the first JSON value is
// not examined here, whereas remove_legacy_json requires a single document before it rewrites
// anything.
Result<std::optional<Server>> legacy_json(std::string_view content) {
  size_t end = 0;
  auto value = detail::jsonValue(content, end);
  if (!value) return fail(base::Error::wrapping("invalid or ambiguous JSON configuration", value.error()));
  const JValue* servers = value->is(JValue::Kind::kObject) ? value->get("mcpServers") : nullptr;
  const JValue* entry = servers && servers->is(JValue::Kind::kObject) ? servers->get(detail::kLegacyName) : nullptr;
  if (!entry || !entry->is(JValue::Kind::kObject)) return std::optional<Server>();
  Server server;
  // A command of another type leaves Command empty, and the check after the arguments turns that
  // into a conflict.
  if (const JValue* c = entry->get("command"); c && c->is(JValue::Kind::kString)) server.Command = c->text;
  if (const JValue* a = entry->get("args"); a && a->is(JValue::Kind::kArray)) {
    for (const auto& item : a->items) {
      if (!item.is(JValue::Kind::kString)) return fail(conflict());
      server.Args.push_back(item.text);
    }
  }
  if (server.Command.empty()) return fail(conflict());
  return std::optional<Server>(std::move(server));
}

// Removal demands that the whole entry equals the one built from `server`. A single additional
// member, such as "env", makes it a conflict and the entry stays.
Result<std::string> remove_legacy_json(std::string_view content, const Server& server, bool workbuddy) {
  auto doc = detail::jsonDocument(content);
  if (!doc) return fail(doc.error());
  JValue* servers = doc->is(JValue::Kind::kObject) ? doc->get("mcpServers") : nullptr;
  const JValue* entry = servers && servers->is(JValue::Kind::kObject) ? servers->get(detail::kLegacyName) : nullptr;
  if (!entry || !entry->is(JValue::Kind::kObject)) return fail(conflict());
  // Work on a copy: for WorkBuddy the client's own members are left out of the comparison only,
  // not out of the document.
  JValue compared = *entry;
  if (workbuddy) {
    auto fields = detail::workBuddyFields(*entry);
    if (!fields) return fail(fields.error());
    compared = std::move(*fields);
  }
  if (!detail::equalJSON(compared, detail::stdioEntry(server))) return fail(conflict());
  // `entry` points into the members of `servers`, so it must not be used after this call.
  servers->erase(detail::kLegacyName);
  return detail::writeJSON(*doc);
}

}  // namespace

// The file is read before the format is checked, so a read error wins over an unsupported format.
// A missing file means nothing was found.
Result<std::optional<Server>> LegacyServer(const Target& target) {
  auto read = detail::readTargetFile(target.Path);
  if (!read) return fail(read.error());
  if (target.Format != "json" && target.Format != "workbuddy" && target.Format != "hermes" &&
      target.Format != "deepseek")
    return fail("unsupported MCP configuration format");
  if (!read->content) return std::optional<Server>();
  if (target.Format == "json" || target.Format == "workbuddy") return legacy_json(*read->content);
  return detail::legacyYAML(*read->content, target.Format);
}

// The caller passes the server it expects to remove. Unlike in LegacyServer, a missing folder,
// file or entry is a conflict here. The folder descriptor stays open from the read to the commit,
// and the commit receives the content and file information read earlier.
Result<ChangeResult> RemoveLegacyRegistration(const Target& target, const Server& server) {
  if (server.Command.empty()) return fail(conflict());
  auto path = configPath(target.Path);
  if (!path) return fail(path.error());
  auto dir = detail::openConfigParent(*path, false);
  if (!dir) return fail(dir.error());
  if (!dir->valid()) return fail(conflict());
  auto old = detail::readConfig(dir->get(), file_name_of(*path));
  if (!old) return fail(old.error());
  if (!old->content) return fail(conflict());
  // Starts as the error, so a format that matches neither branch ends with it.
  Result<std::string> next = fail("unsupported MCP configuration format");
  if (target.Format == "json" || target.Format == "workbuddy") {
    next = remove_legacy_json(*old->content, server, target.ID == "workbuddy" || target.Format == "workbuddy");
  } else if (target.Format == "hermes" || target.Format == "deepseek") {
    next = detail::removeLegacyYAML(*old->content, target.Format, server);
  }
  if (!next) return fail(next.error());
  // Checked on the new text before anything is written; exactly 2 MiB still passes.
  if (next->size() > detail::kMaxConfigBytes) return fail("updated configuration exceeds size limit");
  return detail::commitConfig(dir->get(), *path, *old, *next);
}

// Targets whose configuration cannot be read or parsed are left out without notice; only a failed
// discovery fails the call.
Result<std::vector<LegacyClient>> LegacyClients(const Setup& setup) {
  auto targets = Discover(setup.discover);
  if (!targets) return fail(targets.error());
  std::vector<LegacyClient> out;
  for (const auto& t : *targets) {
    auto found = LegacyServer(t);
    if (found && *found) out.push_back({t.ID, t.Name, t.Path, (*found)->Command, (*found)->Args});
  }
  return out;
}

Result<std::vector<AgentResult>> RemoveLegacyClients(const Setup& setup, const std::vector<std::string>& ids) {
  auto discovered = Discover(setup.discover);
  if (!discovered) return fail(discovered.error());
  auto targets = selectTargets(*discovered, ids);
  if (!targets) return fail(targets.error());
  std::vector<AgentResult> out;
  // A failure is stored in that target's result and the loop goes on, so one bad file does not
  // stop the others.
  for (const auto& t : *targets) {
    AgentResult r{t.ID, t.Name, false, "", ""};
    auto found = LegacyServer(t);
    if (!found) {
      r.error = found.error().message();
    } else if (!*found) {
      r.error = "未发现旧版注册";
    } else if (auto removed = RemoveLegacyRegistration(t, **found); !removed) {
      r.error = removed.error().message();
    } else {
      r.changed = removed->changed;
      r.backup = removed->backup;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quornell::agentsetup

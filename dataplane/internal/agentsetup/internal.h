// Pieces shared by the files of this folder: the strict JSON tree, the configuration file protocol and
// the YAML rules. Not part of the folder's contract.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "shared/base/files.h"

namespace quornell::agentsetup::detail {

inline constexpr size_t kMaxConfigBytes = 2 * 1024 * 1024;
inline constexpr int kMaxNesting = 128;

inline constexpr std::string_view kConflict = "MCP registration conflicts with an existing record";
inline constexpr std::string_view kChangedConcurrently = "configuration changed concurrently; no replacement was made";
inline constexpr std::string_view kNotRegular = "configuration path is not a regular file under real directories";
// Another account's file is never read or replaced (a replacement would take it from its owner).
inline constexpr std::string_view kOtherOwner = "configuration file belongs to another user";
inline constexpr std::string_view kPermissionDenied = "permission denied on configuration path";
inline constexpr std::string_view kLegacyName = "veskaro-assistant";

// A JSON value as read: numbers keep the text they were written with, objects their members in order.
struct JValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // string value, number text, or "true"/"false"
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;

  static JValue object() { return JValue{Kind::kObject, {}, {}, {}}; }
  static JValue string(std::string s) { return JValue{Kind::kString, std::move(s), {}, {}}; }
  bool is(Kind k) const { return kind == k; }
  const JValue* get(std::string_view key) const;
  JValue* get(std::string_view key);
  void set(std::string key, JValue value);  // replaces or appends
  bool erase(std::string_view key);
};

// Reads one value strictly from the start of `text` (leading white space allowed); `end` gets the offset
// just behind it. Errors: "duplicate JSON key", "configuration nesting limit exceeded", "invalid JSON
// delimiter", or another syntax error.
Result<JValue> jsonValue(std::string_view text, size_t& end);
// One value and nothing but white space behind it, as the editors require:
// "invalid or ambiguous JSON configuration", "JSON configuration must contain one document".
Result<JValue> jsonDocument(std::string_view text);
// Members sorted by key, two-space indent, <, > and & escaped, numbers as read, a line feed at the end.
std::string writeJSON(const JValue& value);
// Deep equality; numbers compare by text, member order plays no part.
bool equalJSON(const JValue& a, const JValue& b);
// The members of a WorkBuddy entry other than its own `timeout` and `disabled` (which are checked).
Result<JValue> workBuddyFields(const JValue& entry);
// {type: "stdio", command, args}.
JValue stdioEntry(const Server& server);

Result<std::optional<std::string>> transformJSON(std::string_view content, bool exists, const Server& server,
                                                 bool remove, bool workbuddy);
Result<std::optional<std::string>> transformYAML(std::string_view content, bool exists, const std::string& format,
                                                 const Server& server, bool remove);

// ---- files --------------------------------------------------------------------------------------

// The folder holding the configuration file; an invalid descriptor when it does not exist (create false).
Result<base::UniqueFd> openConfigParent(const std::string& path, bool create);
struct ReadConfig {
  std::optional<std::string> content;  // none: no folder or no file
  std::optional<struct stat> info;
};
Result<ReadConfig> readConfig(int dirfd, const std::string& name);
bool sameConfigFile(const std::optional<struct stat>& a, const std::optional<struct stat>& b);
Result<ChangeResult> commitConfig(int dirfd, const std::string& path, const ReadConfig& old,
                                  const std::string& content);
Result<std::string> exclusiveFile(int dirfd, const std::string& prefix, std::string_view content);
// The backup name of F at `t`: F + ".quornell-mcp-backup-" + yyyymmddThhmmss.nnnnnnnnnZ + "-"; the
// caller appends the random part.
std::string backupPrefix(const std::string& name, base::Time t);

// The content of a target's file through configPath, openConfigParent and readConfig.
Result<ReadConfig> readTargetFile(const std::string& path);

// The YAML 1.2 core tag of a plain scalar: "!!null", "!!bool", "!!merge", "!!int", "!!float" or "!!str".
// Runs in constant stack whatever the scalar's length.
std::string_view plainTag(std::string_view s);

// ---- older integration, YAML side -------------------------------------------------------------------
Result<std::optional<Server>> legacyYAML(std::string_view content, const std::string& format);
Result<std::string> removeLegacyYAML(std::string_view content, const std::string& format, const Server& server);

}  // namespace quornell::agentsetup::detail

// The candidate and shortcut preferences of the input logic, read from `quornell.yaml` in the Rime user
// folder:
//
//   candidate:          # CandidatePreferences
//     mode: 0           #   0 common behaviour, 1 Rime's behaviour
//     tab: 1            #   0 or 1
//     auto_expand: 0    #   0 or 1
//   shortcut:           # ShortcutPreferences
//     generate: 0       #   0 Ctrl+G, 1 Ctrl+Shift+G
//
// Absent keys take the defaults; a missing or empty file gives the defaults. A file that carries an
// include or patch directive (a key beginning "__") anywhere, or a flattened "candidate/..." (or
// "shortcut/...") top-level key, or a value that is not a plain decimal 0 or 1, is refused for that
// record ("unsupported_config"); the two records are read independently.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input-method/settings/settings_yaml.h"
#include "shared/base/error.h"

namespace quornell::im::settings {

using KeyPath = std::vector<std::string>;

struct CandidatePreferences {
  int mode = 0;
  int tab = 1;
  int autoExpand = 0;

  static CandidatePreferences common() { return {0, 1, 0}; }
  static CandidatePreferences rime() { return {1, 1, 0}; }
  // Settings field name -> key path: "candidateMode", "candidateTab", "candidateAutoExpand".
  static const std::map<std::string, KeyPath>& paths();

  bool isCommon() const { return mode == 0; }
  bool tabExpands() const { return tab == 1; }
  bool expandsOnForwardPage() const { return autoExpand == 1; }
  // The value of a settings field name; none for another name.
  std::optional<int> value(const std::string& field) const;

  static base::Result<CandidatePreferences> parse(const SettingsYAML& yaml);
  // Reads and parses `quornell.yaml` in `root`; none on any failure.
  static std::optional<CandidatePreferences> load(const std::string& root);

  friend bool operator==(const CandidatePreferences&, const CandidatePreferences&) = default;
};

struct ShortcutPreferences {
  int generate = 0;

  static ShortcutPreferences defaults() { return {0}; }
  // "generateShortcut".
  static const std::map<std::string, KeyPath>& paths();

  bool useControlShiftForGenerate() const { return generate == 1; }
  std::optional<int> value(const std::string& field) const;

  static base::Result<ShortcutPreferences> parse(const SettingsYAML& yaml);
  static std::optional<ShortcutPreferences> load(const std::string& root);

  friend bool operator==(const ShortcutPreferences&, const ShortcutPreferences&) = default;
};

inline constexpr const char* kSettingsFileName = "quornell.yaml";

}  // namespace quornell::im::settings

/*
 * Turns the settings YAML into two small records of 0-or-1 values. Each parse checks the key shape
 * of the whole file, then reads its flags in turn and returns the first failure. Loading chains
 * file read, YAML parse and record parse, and folds a failure at any step into an absent record.
 * The key path constants are shared by the parsers and the field name maps, so both name the same
 * places in the file.
 */
#include "input-method/settings/preferences.h"

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_files.h"

namespace quornell::im::settings {
namespace {

// Refuses directives anywhere and flattened keys of the record's section.
base::Status check_shape(const SettingsYAML& yaml, std::string_view section) {
  const std::string flattened = std::string(section) + "/";
  for (const auto& node : yaml.nodes()) {
    for (const auto& key : node.path) {
      if (key.starts_with("__")) return fail(SettingsFailure::unsupportedConfig);
    }
    // A path of one element is a top-level key. For section "candidate", `candidate/mode: 1` is
    // refused, while `candidate_x: 1` passes because the prefix ends in a slash.
    if (node.path.size() == 1 && node.path.front().starts_with(flattened)) {
      return fail(SettingsFailure::unsupportedConfig);
    }
  }
  return base::ok();
}

// The 0-or-1 value at `path`, `fallback` when absent.
base::Result<int> flag(const SettingsYAML& yaml, const KeyPath& path, int fallback) {
  // The outer result fails when the value cannot be read as an integer; the inner optional is
  // empty when the key is absent. Only absence takes the fallback.
  auto v = yaml.integer(path);
  if (!v) return std::unexpected(v.error());
  const int64_t n = v->value_or(fallback);
  if (n != 0 && n != 1) return fail(SettingsFailure::unsupportedConfig);
  return int(n);
}

template <class Record>
std::optional<Record> load_record(const std::string& root) {
  auto snap = SettingsFiles(root).read(kSettingsFileName);
  // A missing file does not end here: its snapshot is empty text, which parses and leaves every
  // flag at its fallback.
  if (!snap) return std::nullopt;
  auto yaml = SettingsYAML::parse(snap->data);
  if (!yaml) return std::nullopt;
  auto record = Record::parse(*yaml);
  if (!record) return std::nullopt;
  return *record;
}

const KeyPath kMode{"candidate", "mode"};
const KeyPath kTab{"candidate", "tab"};
const KeyPath kAutoExpand{"candidate", "auto_expand"};
const KeyPath kGenerate{"shortcut", "generate"};

}  // namespace

const std::map<std::string, KeyPath>& CandidatePreferences::paths() {
  static const std::map<std::string, KeyPath> paths{
      {"candidateMode", kMode}, {"candidateTab", kTab}, {"candidateAutoExpand", kAutoExpand}};
  return paths;
}

std::optional<int> CandidatePreferences::value(const std::string& field) const {
  if (field == "candidateMode") return mode;
  if (field == "candidateTab") return tab;
  if (field == "candidateAutoExpand") return autoExpand;
  return std::nullopt;
}

base::Result<CandidatePreferences> CandidatePreferences::parse(const SettingsYAML& yaml) {
  if (auto shape = check_shape(yaml, "candidate"); !shape) return std::unexpected(shape.error());
  auto mode = flag(yaml, kMode, 0);
  if (!mode) return std::unexpected(mode.error());
  auto tab = flag(yaml, kTab, 1);
  if (!tab) return std::unexpected(tab.error());
  auto expand = flag(yaml, kAutoExpand, 0);
  if (!expand) return std::unexpected(expand.error());
  // The values follow the member order mode, tab, autoExpand. All are int, so a swap would still
  // compile.
  return CandidatePreferences{*mode, *tab, *expand};
}

std::optional<CandidatePreferences> CandidatePreferences::load(const std::string& root) {
  return load_record<CandidatePreferences>(root);
}

const std::map<std::string, KeyPath>& ShortcutPreferences::paths() {
  static const std::map<std::string, KeyPath> paths{{"generateShortcut", kGenerate}};
  return paths;
}

std::optional<int> ShortcutPreferences::value(const std::string& field) const {
  if (field == "generateShortcut") return generate;
  return std::nullopt;
}

base::Result<ShortcutPreferences> ShortcutPreferences::parse(const SettingsYAML& yaml) {
  // A flattened `candidate/...` key does not refuse this record, but a key beginning "__" refuses
  // both.
  if (auto shape = check_shape(yaml, "shortcut"); !shape) return std::unexpected(shape.error());
  auto generate = flag(yaml, kGenerate, 0);
  if (!generate) return std::unexpected(generate.error());
  return ShortcutPreferences{*generate};
}

std::optional<ShortcutPreferences> ShortcutPreferences::load(const std::string& root) {
  return load_record<ShortcutPreferences>(root);
}

}  // namespace quornell::im::settings

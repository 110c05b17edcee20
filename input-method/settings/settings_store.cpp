/*
 * Reads and saves the user's settings straight from their YAML files, keeping no copy of them
 * between calls. read() picks a reader for the field and turns a failure into a value that cannot
 * be edited, with a reason. The page size is worked out from a chain of Rime files in the user's
 * and the shipped folder; forms the code does not follow are refused, not guessed. save() goes on
 * only with the current revision, writes one user file and reads the field again to confirm.
 */
#include "input-method/settings/settings_store.h"

#include <algorithm>
#include <map>

#include "input-method/settings/preferences.h"
#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_yaml.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::im::settings {

namespace {

const KeyPath kFontPath{"style", "font_point"};
// The second part is one key with a slash in it, as Rime custom files write it under patch, not
// two nested keys.
const KeyPath kPagePath{"patch", "menu/page_size"};
constexpr int64_t kDefaultFont = 16;
constexpr int64_t kDefaultPage = 5;
constexpr size_t kMaxChain = 8;

std::unexpected<base::Error> refused() { return fail(SettingsFailure::unsupportedConfig); }

// Looks at each key on a path, so a nested directive is found too. Rime would act on it and change
// the result in ways the plain values do not show.
bool anyDirective(const SettingsYAML& yaml) {
  for (const auto& node : yaml.nodes()) {
    for (const auto& key : node.path) {
      if (key.starts_with("__")) return true;
    }
  }
  return false;
}

bool hasValue(const SettingsYAML& yaml, const KeyPath& path) {
  auto v = yaml.integer(path);
  return v && v->has_value();
}

// A failed read is passed on as the parse result, so a caller that has checked the yaml may use
// its snapshot without a check of its own.
base::Result<SettingsYAML> parsed(const base::Result<SettingsFileSnapshot>& snap) {
  if (!snap) return std::unexpected(snap.error());
  return SettingsYAML::parse(snap->data);
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The top-level keys of a Rime file, each with its own line and the indented lines after it.
struct TopLevel {
  std::vector<std::string> order;
  // The views point into the scanned text, which must outlive this object. The key's own line
  // comes first in its list.
  std::map<std::string, std::vector<std::string_view>> lines;
};

base::Result<TopLevel> scanTopLevel(std::string_view text) {
  TopLevel top;
  std::vector<std::string_view>* current = nullptr;
  // Take "a: 1", a newline and "b: 2", 9 bytes in all. The first newline is at 4, so the next line
  // starts at 5; there find gives npos, min makes it 9, and the loop ends after that line.
  for (size_t i = 0; i <= text.size();) {
    const size_t nl = std::min(text.find('\n', i), text.size());
    const std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    const std::string_view bare = trimSpaces(line);
    if (!bare.empty() && !bare.starts_with('#')) {
      if (line.starts_with(' ')) {
        if (!current) return refused();
        current->push_back(line);
      } else {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refused();
        std::string key(line.substr(0, colon));
        // A repeated key is refused, because the lines of both would otherwise be mixed in one
        // list. Quoted keys are refused too, so a second spelling cannot slip past this check.
        if (!plainKey(key) || top.lines.contains(key)) return refused();
        top.order.push_back(key);
        current = &top.lines[key];
        current->push_back(line);
      }
    }
    if (nl == text.size()) break;
  }
  return top;
}

}  // namespace

// The id becomes part of file names, so dots and slashes are out: an id like ../x cannot lead out
// of the folder.
bool validSchema(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

IMESettingsStore::IMESettingsStore(std::string root, std::string shared, std::string instanceId,
                                   SettingsFiles::FaultHook faults)
    : files_(std::move(root), std::move(faults)),
      shared_(std::move(shared)),
      instanceId_(std::move(instanceId)),
      // Empty when the random source failed; the revision texts are then only as secret as the instance id.
      secret_(newUUIDText().value_or("")) {}

// Mixes in the instance id and a secret drawn when the store is made, so a revision or token
// normally matches only in the store that issued it.
std::string IMESettingsStore::digest(std::string_view text) const {
  return base::sha256_hex(instanceId_ + secret_ + std::string(text));
}

// The generation is part of the text, so a token goes stale when it changes even if the schema
// stays the same. For luna_pinyin at generation 3 the digest covers target:luna_pinyin:3.
std::optional<std::string> IMESettingsStore::token(const IMESettingsObservation& o) const {
  if (!o.schema || !validSchema(*o.schema)) return std::nullopt;
  return digest("target:" + *o.schema + ":" + std::to_string(o.generation));
}

SettingsValue IMESettingsStore::read(const std::string& field, const IMESettingsObservation& o) const {
  const auto& known = settingsFields();
  if (std::find(known.begin(), known.end(), field) == known.end()) {
    SettingsValue unknown;
    unknown.editable = false;
    unknown.reason = std::string(rawValue(SettingsFailure::invalidRequest));
    return unknown;
  }
  std::optional<std::string> target;
  base::Result<SettingsValue> record = fail(SettingsFailure::notReady);
  if (field == "fontPoint") {
    record = readFont(o);
  } else if (field == "pageSize") {
    target = token(o);
    if (target) record = readPage(o, *target);
  } else {
    record = readPreference(field);
  }
  if (!record) {
    const auto failure = settingsFailure(record.error()).value_or(SettingsFailure::readFailed);
    SettingsValue failed;
    failed.editable = false;
    failed.effective = o.effective(field);
    failed.targetToken = target;
    failed.reason = std::string(rawValue(failure));
    return failed;
  }
  record->effective = o.effective(field);
  if (field == "pageSize") {
    // A page size outside the allowed range is still shown but cannot be edited, whether it was
    // saved or is only in effect. saved is set here because readPage starts from the default.
    const bool outside = !validValue(field, *record->saved) || (record->effective && !validValue(field, *record->effective));
    if (outside) {
      record->editable = false;
      record->reason = "custom_value";
    }
  }
  return *record;
}

base::Result<SettingsValue> IMESettingsStore::readFont(const IMESettingsObservation&) const {
  auto snap = files_.read(kSettingsFileName);
  auto yaml = parsed(snap);
  if (!yaml) return std::unexpected(yaml.error());
  if (anyDirective(*yaml)) return refused();
  for (const auto& node : yaml->nodes()) {
    // The same setting written as one key with a slash would be missed by kFontPath, and the
    // default reported in its place.
    if (node.path.size() == 1 && node.path.front() == "style/font_point") return refused();
  }
  auto stored = yaml->integer(kFontPath);
  if (!stored) return std::unexpected(stored.error());
  SettingsValue v;
  v.saved = stored->value_or(kDefaultFont);
  v.source = stored->has_value() ? "explicit" : "default";
  v.revision = digest(snap->revisionPart());
  if (!validValue("fontPoint", *v.saved)) {
    v.editable = false;
    v.reason = std::string(rawValue(SettingsFailure::unsupportedConfig));
  }
  return v;
}

base::Result<SettingsValue> IMESettingsStore::readPreference(const std::string& field) const {
  auto snap = files_.read(kSettingsFileName);
  auto yaml = parsed(snap);
  if (!yaml) return std::unexpected(yaml.error());
  std::optional<int> saved;
  KeyPath path;
  if (field == "generateShortcut") {
    auto prefs = ShortcutPreferences::parse(*yaml);
    if (!prefs) return std::unexpected(prefs.error());
    saved = prefs->value(field);
    path = ShortcutPreferences::paths().at(field);
  } else {
    auto prefs = CandidatePreferences::parse(*yaml);
    if (!prefs) return std::unexpected(prefs.error());
    saved = prefs->value(field);
    path = CandidatePreferences::paths().at(field);
  }
  SettingsValue v;
  v.saved = saved;
  v.source = hasValue(*yaml, path) ? "explicit" : "default";
  // Made from the file and not from the single value, so the font and the preferences share one
  // revision. A change that alters it makes earlier revisions of all these fields stale.
  v.revision = digest(snap->revisionPart());
  return v;
}

base::Result<SettingsValue> IMESettingsStore::readPage(const IMESettingsObservation& o, const std::string& token) const {
  const std::string& schema = *o.schema;
  Dependencies deps;
  std::set<std::string> seenSchema, seenDefault;
  auto schemaValue = source(schema + ".schema.yaml", schema, seenSchema, deps);
  if (!schemaValue) return std::unexpected(schemaValue.error());
  auto defaultValue = source("default.yaml", "default", seenDefault, deps);
  if (!defaultValue) return std::unexpected(defaultValue.error());

  const std::string schemaCustom = schema + ".custom.yaml";
  for (const std::string& name : {schemaCustom, std::string("default.custom.yaml")}) {
    auto shipped = shared_.read(name);
    if (!shipped) return std::unexpected(shipped.error());
    if (shipped->exists) return refused();  // patches shipped with the bundle are not modelled
  }
  std::optional<int64_t> patches[2];
  const std::string customs[2] = {schemaCustom, "default.custom.yaml"};
  std::string parts[2];
  for (int i = 0; i < 2; ++i) {
    auto snap = files_.read(customs[i]);
    auto yaml = parsed(snap);
    if (!yaml) return std::unexpected(yaml.error());
    auto patch = yaml->pagePatch();
    if (!patch) return std::unexpected(patch.error());
    patches[i] = *patch;
    parts[i] = snap->revisionPart();
  }
  deps.push_back(parts[0]);
  deps.push_back(parts[1]);

  // The first present wins: the schema's custom patch, the schema chain, the global patch, "default.yaml".
  const std::pair<std::optional<int64_t>, const char*> layers[] = {
      {patches[0], "schema_patch"}, {*schemaValue, "schema"}, {patches[1], "global"}, {*defaultValue, "global"}};
  SettingsValue v;
  // With no schema patch, 7 from the schema chain and 9 from the global patch, the loop stops at 7
  // and reports "schema". With none of the four set, 5 remains.
  v.saved = kDefaultPage;
  for (const auto& [value, from] : layers) {
    if (value) {
      v.saved = value;
      v.source = from;
      break;
    }
  }
  // The revision covers all recorded parts in the order they were read, so a change in a file that
  // did not supply the value can also make it stale.
  std::string joined = schema;
  for (size_t i = 0; i < deps.size(); ++i) joined += (i ? "|" : "") + deps[i];
  v.revision = digest(joined);
  v.targetToken = token;
  return v;
}

// Gives the page size this file leads to, or none when nothing sets it. Later steps override
// earlier ones: if the include gives 5, the menu block 7 and a patch 9, the result is 9; without
// the patch it is 7.
base::Result<std::optional<int64_t>> IMESettingsStore::source(const std::string& file, const std::string& schema,
                                                              std::set<std::string>& seen, Dependencies& deps) const {
  // Ends include loops and long chains: a file met twice on one walk, or a ninth file, is refused.
  if (seen.contains(file) || seen.size() >= kMaxChain) return refused();
  seen.insert(file);
  auto user = files_.read(file);
  if (!user) return std::unexpected(user.error());
  auto shipped = shared_.read(file);
  if (!shipped) return std::unexpected(shipped.error());
  // Recorded before the check for existence, so files that are absent also take part in the
  // revision.
  deps.push_back(file);
  deps.push_back(user->revisionPart());
  deps.push_back(shipped->revisionPart());
  if (!user->exists && !shipped->exists) return std::optional<int64_t>();
  // A user copy equal to the shipped file is treated like the shipped file and needs no full
  // parse; a copy that differs must parse as a whole.
  if (user->exists && user->data != shipped->data && !SettingsYAML::parse(user->data)) return refused();
  const std::string& text = user->exists ? user->data : shipped->data;
  // The scanner knows only spaces and line feeds, so a tab would not count as an indent and a
  // carriage return would stay on the end of a line.
  if (!base::valid_utf8(text) || text.find_first_of("\t\r") != std::string::npos) return refused();

  auto top = scanTopLevel(text);
  if (!top) return std::unexpected(top.error());
  for (const auto& key : top->order) {
    if (key.starts_with("__") && key != "__include" && key != "__patch") return refused();
  }
  std::optional<int64_t> result;
  if (auto it = top->lines.find("__include"); it != top->lines.end()) {
    if (it->second.size() != 1) return refused();
    // From "__include: luna_pinyin.schema:/" this takes "luna_pinyin.schema:/", which gives the id
    // luna_pinyin and the file luna_pinyin.schema.yaml.
    std::string_view target = trimSpaces(it->second.front().substr(std::string_view("__include:").size()));
    constexpr std::string_view kRoot = ".schema:/";
    if (!target.ends_with(kRoot)) return refused();
    const std::string id(target.substr(0, target.size() - kRoot.size()));
    if (!validSchema(id)) return refused();
    auto included = source(id + ".schema.yaml", id, seen, deps);
    if (!included) return std::unexpected(included.error());
    result = *included;
  }
  if (auto it = top->lines.find("menu"); it != top->lines.end()) {
    std::string block;
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (i) block.push_back('\n');
      block += it->second[i];
    }
    auto menu = SettingsYAML::parse(block);
    if (!menu) return std::unexpected(menu.error());
    if (anyDirective(*menu)) return refused();
    auto page = menu->integer({"menu", "page_size"});
    if (!page) return std::unexpected(page.error());
    if (*page) result = *page;
  }
  if (auto it = top->lines.find("__patch"); it != top->lines.end()) {
    if (it->second.front() != "__patch:") return refused();
    for (size_t i = 1; i < it->second.size(); ++i) {
      const std::string_view line = trimSpaces(it->second[i]);
      // This entry changes a switch and not the page size. It is passed over only in the shipped
      // luna_pinyin_simp file and refused elsewhere.
      if (line == "- switches/@2/reset: 1") {
        if (!user->exists && schema == "luna_pinyin_simp") continue;
        return refused();
      }
      if (!line.starts_with("- ") || !(line.ends_with(":/patch?") || line == "- grammar:/hant?")) return refused();
      const std::string_view named = line.substr(2, line.find(':') - 2);
      if (named == "grammar") {
        auto mine = files_.read("grammar.yaml");
        if (!mine) return std::unexpected(mine.error());
        auto theirs = shared_.read("grammar.yaml");
        if (!theirs) return std::unexpected(theirs.error());
        deps.push_back(mine->revisionPart());
        deps.push_back(theirs->revisionPart());
        // With no grammar file there is nothing to apply. One that exists is refused, because its
        // content is not followed here.
        if (mine->exists || theirs->exists) return refused();
      } else if (named == schema + ".custom") {
        const std::string name = std::string(named) + ".yaml";
        auto shippedPatch = shared_.read(name);
        if (!shippedPatch) return std::unexpected(shippedPatch.error());
        if (shippedPatch->exists) return refused();
        auto snap = files_.read(name);
        if (!snap) return std::unexpected(snap.error());
        deps.push_back(snap->revisionPart());
        auto yaml = SettingsYAML::parse(snap->data);
        if (!yaml) return std::unexpected(yaml.error());
        auto patch = yaml->pagePatch();
        if (!patch) return std::unexpected(patch.error());
        if (*patch) result = *patch;
      } else {
        return refused();
      }
    }
  }
  return result;
}

base::Result<std::string> IMESettingsStore::save(const std::string& field, int64_t value, const std::string& revision,
                                                 const std::optional<std::string>& target,
                                                 const IMESettingsObservation& o) const {
  if (!validValue(field, value)) return fail(SettingsFailure::invalidRequest);
  const SettingsValue before = read(field, o);
  if (!before.editable) {
    const auto failure = before.reason ? settingsFailure(*before.reason) : std::nullopt;
    return fail(failure.value_or(SettingsFailure::unsupportedConfig));
  }
  if (before.revision != revision) return fail(SettingsFailure::conflict);
  std::string file = kSettingsFileName;
  KeyPath path = kFontPath;
  if (field == "pageSize") {
    const auto now = token(o);
    // A given target must still be the current token. An editable page size has a token, so a save
    // without a target ends in conflict as well.
    if (target ? (!now || *now != *target) : now.has_value()) return fail(SettingsFailure::conflict);
    // The value goes to the schema's own custom file even if it was read from a lower layer,
    // because that patch is looked at first.
    file = *o.schema + ".custom.yaml";
    path = kPagePath;
  } else if (field == "generateShortcut") {
    path = ShortcutPreferences::paths().at(field);
  } else if (field != "fontPoint") {
    path = CandidatePreferences::paths().at(field);
  }
  auto snap = files_.read(file);
  auto yaml = parsed(snap);
  if (!yaml) return std::unexpected(yaml.error());
  auto bytes = yaml->replacing(path, value);
  if (!bytes) return std::unexpected(bytes.error());
  // The check reads the field again, so it also notices a changed revision that comes from another
  // file the page size depends on, not only from the file being written.
  auto saved = files_.save(file, *snap, *bytes, [&]() -> base::Status {
    if (read(field, o).revision != revision) return fail(SettingsFailure::conflict);
    return base::ok();
  });
  if (!saved) return std::unexpected(saved.error());
  // Reading back through all layers confirms that the new value is the one that wins. The new
  // revision is returned, so the caller can save again without another read.
  const SettingsValue after = read(field, o);
  if (!after.editable || after.saved != value) return fail(SettingsFailure::saveFailed);
  return after.revision;
}

}  // namespace quornell::im::settings

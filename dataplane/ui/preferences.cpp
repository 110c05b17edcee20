/*
 * Finds, reads and writes the preferences file for the current mode. Loading goes through
 * decodePreferences, which turns whatever it cannot use into defaults, so callers get usable
 * values without handling errors. Saving encodes both fields and replaces the whole file while
 * holding a lock on its folder.
 */
#include "dataplane/ui/preferences.h"

#include "dataplane/ui/mode.h"
#include "host/folders/folders.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::ui {

std::string managedPreferencesPath() { return folders::folders().uiDir + "/preferences.json"; }

std::string standalonePreferencesPath() {
  return folders::folders().homeDir + "/Library/Application Support/Quornell-UI/preferences.json";
}

std::string preferencesPath() { return managedMode() ? managedPreferencesPath() : standalonePreferencesPath(); }

Preferences decodePreferences(const std::string& text) {
  Preferences out{"", "system"};
  auto doc = base::parse_strict(text);
  if (!doc || !doc->is_object()) return out;
  // Values are collected here first, so leaving the loop early returns `out` with both defaults
  // untouched.
  std::string root, theme;
  for (const auto& [key, value] : doc->items()) {
    if (key != "root" && key != "theme") continue;
    if (value.is_null()) continue;
    // A wrong type discards both fields, a wrong value only its own: {"root":7,"theme":"dark"}
    // gives "" and "system", while {"root":"/r","theme":"Dark"} keeps "/r". A null counts as
    // absent.
    if (!value.is_string()) return out;
    (key == "root" ? root : theme) = value.get<std::string>();
  }
  if (root.starts_with("/")) out.root = root;
  if (theme == "dark" || theme == "light" || theme == "system") out.theme = theme;
  return out;
}

Preferences loadPreferences() {
  auto text = base::read_regular_file(preferencesPath(), kMaxPreferencesFileBytes);
  if (!text) return {"", "system"};
  return decodePreferences(*text);
}

std::string encodePreferences(const std::string& root, const std::string& theme) {
  base::Json doc = base::Json::object();
  // With both fields empty the result is "{}", which decodes to the defaults.
  if (!root.empty()) doc["root"] = root;
  if (!theme.empty()) doc["theme"] = theme;
  return base::write_canonical(doc);
}

base::Status savePreferences(const std::string& root, const std::string& theme) {
  // Read once, so the folder, the lock and the file belong to the same mode even if the mode
  // changes meanwhile.
  const std::string path = preferencesPath();
  const std::string folder = base::dir_name(path);
  if (auto made = base::make_dirs(folder); !made) return made;
  base::FileSystem& fs = base::default_fs();
  // One writer of the file at a time, also across processes, after the temporary files of writers killed
  // before their rename are gone; the lock ends with the descriptor.
  const std::string name = base::base_name(path);
  // `dir` holds the lock and has to stay in scope until the file is replaced. The folder must
  // already exist, which is why it is created first.
  auto dir = base::lock_folder_and_sweep(fs, folder,
                                         [&](std::string_view n) { return base::is_atomic_temp_name(n, name); });
  if (!dir) return base::fail(dir.error());
  return base::atomic_write(fs, path, encodePreferences(root, theme), {.mode = 0600});
}

}  // namespace quornell::ui

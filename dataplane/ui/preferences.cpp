#include "dataplane/ui/preferences.h"

#include <fcntl.h>
#include <sys/file.h>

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
  std::string root, theme;
  for (const auto& [key, value] : doc->items()) {
    if (key != "root" && key != "theme") continue;
    if (value.is_null()) continue;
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
  if (!root.empty()) doc["root"] = root;
  if (!theme.empty()) doc["theme"] = theme;
  return base::write_canonical(doc);
}

base::Status savePreferences(const std::string& root, const std::string& theme) {
  const std::string path = preferencesPath();
  const std::string folder = base::dir_name(path);
  if (auto made = base::make_dirs(folder); !made) return made;
  base::FileSystem& fs = base::default_fs();
  auto dir = fs.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!dir) return base::fail(dir.error());
  // One writer of the file at a time, also across processes, so that the clean-up never meets another
  // writer's temporary file; the lock ends with the descriptor.
  if (auto locked = fs.flock(dir->get(), LOCK_EX); !locked) return locked;
  // Temporary files of writers killed before their rename. One that is no private file of ours is left
  // where it is: it does not keep the preferences from being saved.
  const std::string name = base::base_name(path);
  (void)base::remove_leftovers(fs, dir->get(),
                               [&](std::string_view n) { return base::is_atomic_temp_name(n, name); });
  return base::atomic_write(fs, path, encodePreferences(root, theme), {.mode = 0600});
}

}  // namespace quornell::ui

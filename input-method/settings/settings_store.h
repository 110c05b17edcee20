// The settings store: the effective and saved value of each settings field, where it comes from, and the
// atomic change of one field.
//
// `files` is the Rime user folder (quornell.yaml and the custom patches), `shared` the Rime data shipped
// in the bundle (only read). Reading never fails: a failure becomes a record that is not editable and
// names its reason. The page size is resolved as Rime layers its files: the schema file with its
// includes, its own "menu" block and its patches, over "default.yaml", each under the user's custom
// patches; whatever this store cannot model exactly makes the field "unsupported_config".
//
// Every revision and target token is a digest keyed with the instance id and a secret made when the store
// is made, so neither can be produced outside this process and both change when it restarts. Nothing is
// cached; the store holds no lock and is called from one queue at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/settings/settings_files.h"
#include "input-method/settings/settings_model.h"
#include "shared/base/error.h"

namespace quornell::im::settings {

// True exactly when the whole id is 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool validSchema(std::string_view id);

class IMESettingsStore {
 public:
  // Nothing is read here. `faults` reaches the user folder's saves (tests).
  IMESettingsStore(std::string root, std::string shared, std::string instanceId,
                   SettingsFiles::FaultHook faults = {});

  const SettingsFiles& files() const { return files_; }
  const SettingsFiles& shared() const { return shared_; }

  static const std::vector<std::string>& fields() { return settingsFields(); }
  static bool validValue(std::string_view field, int64_t value) { return settings::validValue(field, value); }
  static bool validSchema(std::string_view id) { return settings::validSchema(id); }

  // The token of the schema and deploy generation of `o`; none without a valid schema.
  std::optional<std::string> token(const IMESettingsObservation& o) const;

  // The record of `field` under `o`; never fails.
  SettingsValue read(const std::string& field, const IMESettingsObservation& o) const;

  // Sets `field` to `value` when its revision (and for the page size the target token) still is what
  // the caller read; gives the new revision. Failures: "invalid_request", the reason of a field that is
  // not editable (or "unsupported_config"), "conflict", "unsafe_path", "read_failed", "save_failed".
  base::Result<std::string> save(const std::string& field, int64_t value, const std::string& revision,
                                 const std::optional<std::string>& target, const IMESettingsObservation& o) const;

 private:
  using Dependencies = std::vector<std::string>;
  std::string digest(std::string_view text) const;
  base::Result<SettingsValue> readFont(const IMESettingsObservation& o) const;
  base::Result<SettingsValue> readPreference(const std::string& field) const;
  base::Result<SettingsValue> readPage(const IMESettingsObservation& o, const std::string& token) const;
  base::Result<std::optional<int64_t>> source(const std::string& file, const std::string& schema,
                                              std::set<std::string>& seen, Dependencies& deps) const;

  SettingsFiles files_;
  SettingsFiles shared_;
  std::string instanceId_;
  std::string secret_;
};

}  // namespace quornell::im::settings

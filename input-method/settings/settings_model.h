// The input method's six settings fields and the records they are reported in.
//
//   field                  file                       key path                    values  absent
//   "fontPoint"            quornell.yaml              style / font_point          10-40   16
//   "pageSize"             <schema>.custom.yaml       patch / menu/page_size      1-10    5
//   "candidateMode"        quornell.yaml              candidate / mode            0-1     0
//   "candidateTab"         quornell.yaml              candidate / tab             0-1     1
//   "candidateAutoExpand"  quornell.yaml              candidate / auto_expand     0-1     0
//   "generateShortcut"     quornell.yaml              shortcut / generate         0-1     0
//
// The page size is read from the Rime files of the schema in use (see IMESettingsStore) and written to the
// schema's custom patch. Records and observations are plain values, made afresh for every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace quornell::im::settings {

// The fields in the order they are reported.
const std::vector<std::string>& settingsFields();
// Whether `value` lies in the range of `field`; never for an unknown field.
bool validValue(std::string_view field, int64_t value);

// The report of one field.
struct SettingsValue {
  bool editable = true;               // whether the settings application may change it now
  std::optional<int64_t> saved{};       // the value on file (or its default)
  std::optional<int64_t> effective{};   // the value the running engine uses
  std::string source = "default";     // where `saved` comes from
  std::string revision{};               // opaque digest of every file state it depends on; "" when unread
  std::optional<std::string> targetToken{};  // "pageSize" only
  std::optional<std::string> reason{};       // why not editable: a failure code or "custom_value"

  // {"editable","saved","effective","source","revision"} with null for absent numbers, then
  // "targetToken" and "reason" when present.
  base::Json json() const;
  friend bool operator==(const SettingsValue&, const SettingsValue&) = default;
};

// The running engine's facts at one moment, gathered on the main thread.
struct IMESettingsObservation {
  std::string engine = "starting";        // "ready", "starting" or "failed"
  std::string sourceEnabled = "unknown";  // "yes", "no" or "unknown"
  bool maintenanceBusy = false;
  bool safe = false;                      // a redeploy would disturb nobody now
  std::optional<std::string> schema{};      // the one schema every live session reports
  int64_t generation = 0;                 // the deploy generation
  std::optional<int64_t> font{};
  std::optional<int64_t> page{};
  bool configurationLoading = false;
  std::optional<int64_t> candidateMode{};
  std::optional<int64_t> candidateTab{};
  std::optional<int64_t> candidateAutoExpand{};
  std::optional<int64_t> generateShortcut{};

  // The engine's value of a field; none for an unknown field or when not observed.
  std::optional<int64_t> effective(std::string_view field) const;
};

}  // namespace quornell::im::settings

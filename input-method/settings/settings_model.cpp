/*
 * Holds the list of field names, their allowed ranges and the way from a name to the observed
 * engine value, and turns a field's report into JSON; a name added to the list needs its own
 * branch in validValue() and effective() too, since unknown names fall through to false or none.
 */
#include "input-method/settings/settings_model.h"

namespace quornell::im::settings {

const std::vector<std::string>& settingsFields() {
  static const std::vector<std::string> fields{"fontPoint",           "pageSize",        "candidateMode",
                                               "candidateTab",        "candidateAutoExpand", "generateShortcut"};
  return fields;
}

// Both ends belong to the range: a page size of 1 or 10 passes, 0 or 11 does not.
bool validValue(std::string_view field, int64_t value) {
  if (field == "fontPoint") return value >= 10 && value <= 40;
  if (field == "pageSize") return value >= 1 && value <= 10;
  if (field == "candidateMode" || field == "candidateTab" || field == "candidateAutoExpand" ||
      field == "generateShortcut")
    return value == 0 || value == 1;
  return false;
}

base::Json SettingsValue::json() const {
  // An absent number stays in the report as null, so readers find the same number keys in each
  // record.
  auto number = [](const std::optional<int64_t>& v) { return v ? base::Json(*v) : base::Json(nullptr); };
  base::Json out{{"editable", editable},
                 {"saved", number(saved)},
                 {"effective", number(effective)},
                 {"source", source},
                 {"revision", revision}};
  if (targetToken) out["targetToken"] = *targetToken;
  if (reason) out["reason"] = *reason;
  return out;
}

std::optional<int64_t> IMESettingsObservation::effective(std::string_view field) const {
  if (field == "fontPoint") return font;
  if (field == "pageSize") return page;
  if (field == "candidateMode") return candidateMode;
  if (field == "candidateTab") return candidateTab;
  if (field == "candidateAutoExpand") return candidateAutoExpand;
  if (field == "generateShortcut") return generateShortcut;
  return std::nullopt;
}

}  // namespace quornell::im::settings

/*
 * Reports the build's release, commit, date and feedback address, taken from macros the build may
 * define; a macro left undefined becomes an empty string.
 */
#include "dataplane/ui/manager_service.h"

#ifndef QUORNELL_UI_RELEASE
#define QUORNELL_UI_RELEASE ""
#endif
#ifndef QUORNELL_UI_COMMIT
#define QUORNELL_UI_COMMIT ""
#endif
#ifndef QUORNELL_UI_BUILD_DATE
#define QUORNELL_UI_BUILD_DATE ""
#endif
#ifndef QUORNELL_FEEDBACK_ADDRESS
#define QUORNELL_FEEDBACK_ADDRESS ""
#endif

namespace quornell::ui {

base::Json buildInfo() {
  const std::string release = QUORNELL_UI_RELEASE, commit = QUORNELL_UI_COMMIT;
  // Release "1.2" with commit "abc" gives version "1.2+abc".
  base::Json info = base::Json::object();
  // A build without a release number is an unpackaged development build.
  info["version"] = release.empty() ? std::string("dev") : release + "+" + commit;
  info["commit"] = commit;
  info["buildDate"] = QUORNELL_UI_BUILD_DATE;
  return info;
}

std::string feedbackAddress() { return QUORNELL_FEEDBACK_ADDRESS; }

}  // namespace quornell::ui

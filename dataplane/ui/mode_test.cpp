/*
 * Table tests for the two mode questions: the exact environment value that means managed, and the
 * bundle path derived from an executable path. The bundle cases pass the path and working
 * directory in, so no bundle has to exist on disk.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "dataplane/ui/mode.h"

namespace quornell::ui {
namespace {

TEST(ModeTest, OnlyTheExactTextMeansManaged) {
  struct Case {
    const char* value;  // nullptr: unset
    bool managed;
  };
  // Case, surrounding spaces and other values such as "1" all mean standalone, as do empty and
  // unset.
  const Case cases[] = {{"quornell", true}, {"Quornell", false}, {"quornell ", false}, {" quornell", false},
                        {"1", false},       {"", false},         {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("QUORNELL_UI_MANAGED_BY", c.value, 1);
    } else {
      ::unsetenv("QUORNELL_UI_MANAGED_BY");
    }
    EXPECT_EQ(managedMode(), c.managed) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORNELL_UI_MANAGED_BY");
}

TEST(ModeTest, HostBundleIsTheAppAroundTheHelpersFolder) {
  const std::string tail = "/Contents/Helpers/Quornell Settings.app/Contents/MacOS/QuornellSettings";
  struct Case {
    std::string exe, cwd, bundle;
  };
  // The second case becomes the first after normalising "/./" and "//". Relative paths join the
  // working directory: "./Quornell.app" under "/opt" gives "/opt/Quornell.app". "Quornell.apps"
  // fails because the prefix must end in ".app".
  const Case cases[] = {
      {"/Applications/Quornell.app" + tail, "/", "/Applications/Quornell.app"},
      {"/Applications/./Quornell.app//" + tail.substr(1), "/", "/Applications/Quornell.app"},
      {"./Quornell.app" + tail, "/opt", "/opt/Quornell.app"},
      {"Quornell.app" + tail, "/opt/x", "/opt/x/Quornell.app"},
      {tail, "/", ""},                                  // the pattern at position 0
      {"/opt/Quornell" + tail, "/", ""},                // the prefix is no ".app"
      {"/opt/Quornell.apps" + tail, "/", ""},
      {"/opt/build/bin/QuornellSettings", "/", ""},     // not inside a bundle
      {"", "/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(enclosingHostBundle(c.exe, c.cwd), c.bundle) << c.exe;
}

}  // namespace
}  // namespace quornell::ui

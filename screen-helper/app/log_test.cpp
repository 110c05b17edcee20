#include "screen-helper/app/log.h"

#include <gtest/gtest.h>

#include "shared/testsupport/log_detour.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::screen::app {
namespace {

// A log path that leads elsewhere, from the start or swapped in while the helper runs (the folder too), is
// never written through: the line is lost and the victim keeps what it held.
TEST(ScreenLog, APathThatLeadsElsewhereIsNotWritten) {
  for (const auto& detour : testsupport::log_detours()) {
    SCOPED_TRACE(detour.name);
    testsupport::TempDir dir("screen-log-");
    testsupport::LogDetourScene scene(dir, dir.file("Library/Logs/quornell/screen-helper.log"));
    Log log(dir.file("Library/Logs/quornell/screen-helper.log"));
    if (detour.after_first_line) {
      log.line("started capture=sck");
      ASSERT_TRUE(scene.log_text().ends_with(" started capture=sck\n"));
    }
    ASSERT_TRUE(scene.apply(detour));
    log.line("connected permission=granted");
    EXPECT_TRUE(scene.victim_untouched());
  }
}

}  // namespace
}  // namespace quornell::screen::app

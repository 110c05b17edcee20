// The settings app's process: start-up in managed or standalone mode, the window, the tray and the page
// bridge, then the event loop.
#pragma once

#include "dataplane/ui/assets.h"

namespace quornell::ui {

// The whole program; the process's exit status (0 after a normal quit or a hand-over to the host bundle,
// 1 after a fatal start-up error, which is written to standard error).
int runSettingsApp(const AssetTable& assets);

}  // namespace quornell::ui

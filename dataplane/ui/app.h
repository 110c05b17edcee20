// The settings app's process: start-up in managed or standalone mode, the window, the tray and the page
// bridge, then the event loop.
#pragma once

#include <string_view>

#include "dataplane/ui/assets.h"

namespace quornell::ui {

// The whole program; the process's exit status (0 after a normal quit or a hand-over to the host bundle,
// 1 after a fatal start-up error, which is written to standard error).
int runSettingsApp(const AssetTable& assets);
// The same with `e5Manifest` as the embedding model manifest built into the program: before anything else
// it must decode, or the start ends with "invalid embedded E5 production manifest: " and the reason.
int runSettingsApp(const AssetTable& assets, std::string_view e5Manifest);

}  // namespace quornell::ui

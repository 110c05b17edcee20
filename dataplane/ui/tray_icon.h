// The tray icon: a filled disc while the data service runs, a ring while it is stopped.
#pragma once

#include <string>

#include "shared/base/error.h"
#include "shared/render/bitmap.h"

namespace quornell::ui {

inline constexpr int kTrayIconSide = 44;

render::Bitmap trayIconBitmap(bool running);
// The PNG bytes of trayIconBitmap.
base::Result<std::string> trayIcon(bool running);

}  // namespace quornell::ui

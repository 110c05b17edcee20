/*
 * Draws the tray icon pixel by pixel in black on a transparent ground and encodes it as PNG.
 */
#include "dataplane/ui/tray_icon.h"

#include <cmath>

#include "shared/render/png.h"

namespace quornell::ui {

render::Bitmap trayIconBitmap(bool running) {
  auto bitmap = render::Bitmap::make(kTrayIconSide, kTrayIconSide, {0, 0, 0, 0});
  for (int y = 0; y < kTrayIconSide; ++y) {
    for (int x = 0; x < kTrayIconSide; ++x) {
      // Pixels run from 0 to 43, so the centre is 43 / 2 = 21.5.
      double d = std::hypot(x - 21.5, y - 21.5);
      bool ink = running ? d <= 14 : (d >= 10 && d <= 14);
      if (ink) bitmap->set(x, y, {0, 0, 0, 255});
    }
  }
  return std::move(*bitmap);
}

base::Result<std::string> trayIcon(bool running) { return render::encodePng(trayIconBitmap(running)); }

}  // namespace quornell::ui

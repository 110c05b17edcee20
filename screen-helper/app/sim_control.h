// The screen helper's test control socket: screen-sim.sock in the run folder (0600), present when the
// desktop is the scene. It lets outside tests see and touch what the user would: each request is one JSON
// object with "cmd" and gets one answer line, {"ok": true, ...} or {"ok": false, "error": "..."}, written
// after the tasks the request caused on the main loop have run.
//
//   panel.state -> {presented, on_screen, frame: [x, y, w, h], ignores_mouse, follows_caret, epoch, seq,
//                   window_id, kind: "none" | "label" | "drafts", text, scroll_y,
//                   runs: [{text, size, weight, color, dismiss_id?, page_delta?, boxes?: [[x, y, w, h]]}]}
//       boxes of link runs are in the panel's content, origin at its top left, y downwards (as hint.click)
//   panel.picture {path}   writes a PNG of the panel's content as a person would see it (1 pixel per point)
//                          to the absolute `path` -> {width, height}; "no_panel" before the first panel
//   hint.click {x, y}      a click in the panel's content (top-left origin)
//   hint.scroll {y}        scrolls the draft list
//   status.state -> {item: null} under the host, else {item: {title, image: {width, height, template,
//                   commands}, image_leading, menu: [{title, enabled, separator, key}]}}
//   status.quit            chooses "退出"
//   clock.advance {ms}     moves the fake clock (QUORNELL_SIM_FAKE_CLOCK=1 only)
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "screen-helper/hint/controller.h"
#include "screen-helper/platform/status_item.h"
#include "shared/base/clock.h"
#include "shared/base/linesock.h"
#include "shared/base/loop.h"

namespace quornell::screen::app {

class SimControl {
 public:
  SimControl(base::Loop& loop, hint::HintController& hint, platform::StatusItem* statusItem,
             base::FakeClock* fakeClock, std::string socketPath);
  ~SimControl();
  base::Status start();
  void stop();

  base::Json handle(const base::Json& request);

 private:
  struct Conn {
    base::UniqueFd fd;
    std::string buffer;
    std::unique_ptr<base::Watch> watch;
  };
  void accept();
  void readable(Conn* conn);
  base::Json panelState();
  base::Json statusState();

  base::Loop& loop_;
  hint::HintController& hint_;
  platform::StatusItem* statusItem_;
  base::FakeClock* fakeClock_;
  std::string path_;
  std::optional<base::UnixListener> listener_;
  std::unique_ptr<base::Watch> acceptWatch_;
  std::map<Conn*, std::unique_ptr<Conn>> conns_;
};

}  // namespace quornell::screen::app

// The sim host: the input method framework's stand-in on this platform.
//
// It plays the framework and the applications around the input method: clients (text fields of named
// applications) are opened, activated, typed into and edited through a line-JSON control socket,
// ime-sim.sock in the run folder (0600). Each request is one object with "cmd"; each gets one answer
// line, {"ok": true, ...} or {"ok": false, "error": "..."}, written after the tasks the request caused
// on the main loop have run:
//
//   client.open {id, bundle, text?, layout?: {x, y, char_width, line_height}}   client.close {id}
//   activate | deactivate | commit {id}
//   key {id, code, flags?, chars?, repeat?} -> {handled}; a key the input method passes is applied as
//       the application would (characters inserted, Delete removes one, Return sends the text)
//   flags {id, code, flags} -> {handled}
//   client.edit {id, text, selection?: [location, length]}   the application edits its own text
//   client.state {id} -> {text, selection, marked, inserts, owner, edit_revision}
//   source.select {source}   power_off   menu {id, item}   clock.advance {ms} (fake clock only)
//
// The candidate window (screen coordinates, y up):
//   ui.state -> {panel, toast_panel: {frame, visible, level, order_front_count}, toast, showing_grid,
//       content_frame, line: {items, highlighted, hit_rects}, grid: {rows, current_row, first_page,
//       page_size, labels, highlighted, cell_w, label_w, row_h, hits} or null, buttons: {previous, next,
//       expand: {title, help, enabled, frame}}, last_result, font_size, display_list}
//   ui.click {x, y} -> {on_panel}   ui.scroll {dx, dy, precise?, phase?, momentum?}   ui.button {name}
//   ui.ordering {fails}   ordering panels to the front fails (or works again)
//   ui.picture {path, appearance?: "light" | "dark"} -> {width, height}   writes a PNG of the candidate panel
//       as a person would see it (2 pixels per point, its text set in the Noto CJK fonts) to the absolute
//       `path`; "no_panel" while the panel is not on screen
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "input-method/app/app.h"
#include "input-method/app/controller.h"
#include "input-method/platform/desktop.h"
#include "input-method/platform/panel.h"
#include "input-method/platform/scripted_text_client.h"
#include "shared/base/clock.h"
#include "shared/base/linesock.h"
#include "shared/base/loop.h"

namespace quornell::im::app {

class SimHost {
 public:
  SimHost(App& app, platform::FileInputSources& sources, platform::RecordingPanelBackend& panels,
          base::FakeClock* fakeClock, std::string socketPath);
  ~SimHost();
  // Creates the control socket; the framework's "server".
  base::Status start();
  // Closes the control socket and destroys the controllers.
  void stop();
  // Called after power_off was answered.
  std::function<void()> onPowerOff;

 private:
  struct Client {
    std::shared_ptr<platform::ScriptedTextClient> field;
    std::shared_ptr<InputController> controller;
  };
  struct Conn {
    base::UniqueFd fd;
    std::string buffer;
    std::unique_ptr<base::Watch> watch;
  };

  void accept();
  void readable(Conn* conn);
  base::Json handle(const base::Json& req);
  base::Json clientState(Client& c);
  void applyKey(Client& c, const KeyEvent& event);
  Client* find(const base::Json& req);
  std::optional<base::Json> handleUI(const std::string& cmd, const base::Json& req);
  base::Json uiState();

  App& app_;
  platform::FileInputSources& sources_;
  platform::RecordingPanelBackend& panels_;
  base::FakeClock* fakeClock_;
  std::string path_;
  std::optional<base::UnixListener> listener_;
  std::unique_ptr<base::Watch> acceptWatch_;
  std::map<Conn*, std::unique_ptr<Conn>> conns_;
  std::map<std::string, Client> clients_;
};

}  // namespace quornell::im::app

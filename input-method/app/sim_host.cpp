/*
 * Turns JSON lines read from a Unix socket into calls on the app, its input controllers, scripted
 * text fields and the candidate window. A connection's bytes are gathered and cut into lines, each
 * line is dispatched at once, and its answer is posted to the loop to be written later. Requests
 * and loop callbacks share the connection and client maps without a lock, so this code has to stay
 * on the loop's thread. Clients belong to the host and not to a connection: one opened over one
 * connection can be driven from another and outlives both, until it is closed or the host stops.
 */
#include "input-method/app/sim_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "shared/base/accept.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/text.h"
#include "shared/render/png.h"
#include "shared/textpaint/text_painter.h"

namespace quornell::im::app {
namespace {

using base::Json;

Json fail(std::string_view error) { return Json{{"ok", false}, {"error", std::string(error)}}; }

Json rangeJson(const platform::Range& r) { return Json::array({r.location, r.length}); }

Json rectJson(const platform::Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }
Json rectJson(const render::Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

// Only a recorded panel counts its orderings to the front; another kind of panel reports 0.
Json panelJson(const platform::Panel& p) {
  auto* recorded = dynamic_cast<const platform::RecordedPanel*>(&p);
  return Json{{"frame", rectJson(p.frame())},
              {"visible", p.isVisible()},
              {"level", p.config().level},
              {"order_front_count", recorded ? recorded->orderFrontCount() : 0}};
}

Json buttonJson(const ui::CandidateActionButton& b) {
  return Json{{"title", b.title}, {"help", b.toolTip}, {"enabled", b.enabled}, {"frame", rectJson(b.frame)}};
}

Json candidatesJson(const std::vector<rime::RimeSnapshot::Candidate>& row) {
  Json out = Json::array();
  for (const auto& c : row) out.push_back(Json{{"text", c.text}, {"comment", c.comment}});
  return out;
}

// A missing or non-numeric field quietly gives the fallback. That differs from Json::value, which
// throws when the field has the wrong type and so ends as "bad_request".
double numberOr(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

constexpr uint16_t kDelete = 51, kReturn = 36, kKeypadEnter = 76;

}  // namespace

SimHost::SimHost(App& app, platform::FileInputSources& sources, platform::RecordingPanelBackend& panels,
                 base::FakeClock* fakeClock, std::string socketPath)
    : app_(app), sources_(sources), panels_(panels), fakeClock_(fakeClock), path_(std::move(socketPath)) {}

// stop may already have run by now. It can be repeated, since the listener is closed only if there
// is one and clearing empty maps does nothing.
SimHost::~SimHost() { stop(); }

// The folder is prepared before the socket is created in it. An error returns before the listener
// or its watch is set, so a failed start leaves nothing for stop to undo. The path needs a slash,
// because the part before the last one is taken as the folder.
base::Status SimHost::start() {
  auto dir = path_.substr(0, path_.rfind('/'));
  if (auto st = base::force_private_dir(dir); !st) return st;
  auto l = base::UnixListener::listen(path_);
  if (!l) return std::unexpected(l.error());
  listener_.emplace(std::move(*l));
  acceptWatch_ = app_.loop().watch_fd(listener_->fd(), POLLIN, [this](short) { accept(); });
  return {};
}

// The watch goes first so that the loop no longer polls the descriptor when the listener closes
// it.
void SimHost::stop() {
  acceptWatch_.reset();
  conns_.clear();
  if (listener_) listener_->close();
  listener_.reset();
  clients_.clear();
}

void SimHost::accept() {
  // Never waits on the loop: a shortage of descriptors is tried again at the next readiness.
  auto fd = base::accept_ready(listener_->fd());
  // A peer running as another user gets no answer; its descriptor is closed when fd goes out of
  // scope.
  if (!fd || !base::same_user(fd->get())) return;
  // readable reads until nothing is left, so on a blocking socket its last recv would stall the
  // whole loop.
  fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  auto conn = std::make_unique<Conn>();
  // Moving the unique_ptr into the map does not move the Conn itself, so this pointer stays good
  // as the map key and inside the watch callback.
  Conn* raw = conn.get();
  conn->fd = std::move(*fd);
  conn->watch = app_.loop().watch_fd(raw->fd.get(), POLLIN, [this, raw](short) { readable(raw); });
  conns_[raw] = std::move(conn);
}

// Drains the socket first, then handles every complete line. An unfinished line stays in the
// buffer for the next call: after `{"cmd":"ui.state"}`, a newline and `{"cm`, one request is
// handled and `{"cm` is kept.
void SimHost::readable(Conn* conn) {
  char buf[4096];
  bool closed = false;
  for (;;) {
    ssize_t n = recv(conn->fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      conn->buffer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer has finished sending, while EAGAIN only means the socket is
    // drained for now. Lines that came in before the end are still handled below.
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  size_t nl;
  while ((nl = conn->buffer.find('\n')) != std::string::npos) {
    std::string line = conn->buffer.substr(0, nl);
    conn->buffer.erase(0, nl + 1);
    auto req = base::parse_strict(line);
    Json answer = fail("bad_request");
    if (req && req->is_object()) {
      try {
        answer = handle(*req);
      } catch (const base::Json::exception&) {
        answer = fail("bad_request");  // a field of the wrong type
      }
    }
    // power_off is recognised again here because quitting has to wait until its answer is written;
    // handle only shuts the app down.
    const base::Json* cmd = req && req->is_object() ? base::find_member(*req, "cmd") : nullptr;
    const bool powerOff = cmd != nullptr && *cmd == "power_off";
    int fd = conn->fd.get();
    // Answered once the tasks this request posted have run.
    app_.loop().post([this, fd, conn, answer, powerOff] {
      // The connection may have been erased since this task was posted. The pointer is only
      // compared as a key, and the descriptor number is used only while its owner is still in the
      // map.
      if (!conns_.contains(conn)) return;
      (void)base::write_line(fd, base::write_canonical(answer), base::Context::background());
      if (powerOff && onPowerOff) onPowerOff();
    });
  }
  if (closed) {
    // Posted after the answers above, so a peer that sends its requests and then closes only its
    // writing side can still read them. The watch is dropped at once, as a socket at its end would
    // keep reporting itself readable.
    app_.loop().post([this, conn] { conns_.erase(conn); });
    conn->watch.reset();
  }
}

// A request without an id looks up "", which client.open refuses to create, so it finds nothing.
// The pointer is good until that client is erased.
SimHost::Client* SimHost::find(const Json& req) {
  auto it = clients_.find(req.value("id", ""));
  return it == clients_.end() ? nullptr : &it->second;
}

// "marked" is null both when the field has no marked range and when the range is empty, so callers
// need to test for one case only.
Json SimHost::clientState(Client& c) {
  Json inserts = Json::array();
  for (const auto& i : c.field->inserts()) inserts.push_back(Json{{"text", i.text}, {"replaced", rangeJson(i.replaced)}});
  const auto marked = c.field->marked_range();
  return Json{{"ok", true},
              {"text", c.field->text()},
              {"selection", rangeJson(c.field->selected_range())},
              {"marked", marked.location == platform::kNotFound || marked.length == 0 ? Json() : rangeJson(marked)},
              {"inserts", inserts},
              {"owner", c.controller->isPresentationOwner()},
              {"edit_revision", c.controller->autoWriteEditRevision()},
              // An auto-write grant is open: the assistant may still be sending text or its finish.
              {"writing", app_.state().autoWrite().isWriting()}};
}

// Plays the text field's own reaction to a key the controller did not take. Modifier changes and
// command or control combinations type nothing.
void SimHost::applyKey(Client& c, const KeyEvent& event) {
  if (event.type != KeyEvent::Type::keyDown) return;
  if (event.flags & (rime::KeyFlag::command | rime::KeyFlag::control)) return;
  auto& f = *c.field;
  if (event.keyCode == kReturn || event.keyCode == kKeypadEnter) {
    f.set_text("");  // the message is sent
    return;
  }
  // A selection is removed whole. Otherwise the one position before the caret goes: with the caret
  // at 5 the range is {4, 1}, and at 0 nothing happens.
  if (event.keyCode == kDelete) {
    auto sel = f.selected_range();
    if (sel.length > 0) {
      f.insert_text("", sel);
    } else if (sel.location > 0) {
      f.insert_text("", {sel.location - 1, 1});
    }
    return;
  }
  // Inserting over the selected range replaces a selection, or adds at the caret when it is empty.
  // A key without characters leaves the text alone.
  if (event.charactersIgnoringModifiers && !event.charactersIgnoringModifiers->empty())
    f.insert_text(*event.charactersIgnoringModifiers, f.selected_range());
}

// Commands that need no open client come first, then the "ui." group, and only then is the id
// looked up. An unknown command without a valid id therefore answers "no_client" and not
// "unknown_cmd".
Json SimHost::handle(const Json& req) {
  const std::string cmd = req.value("cmd", "");
  if (cmd == "client.open") {
    const std::string id = req.value("id", "");
    // A duplicate id is refused, not replaced, so an open client keeps its field and controller.
    if (id.empty() || clients_.contains(id)) return fail("bad_id");
    Client c;
    std::optional<std::string> bundle;
    if (auto it = req.find("bundle"); it != req.end() && it->is_string()) bundle = it->get<std::string>();
    c.field = std::make_shared<platform::ScriptedTextClient>(bundle);
    if (auto it = req.find("layout"); it != req.end() && it->is_object()) {
      c.field->layout.origin_x = numberOr(*it, "x", c.field->layout.origin_x);
      c.field->layout.origin_y = numberOr(*it, "y", c.field->layout.origin_y);
      c.field->layout.char_width = numberOr(*it, "char_width", c.field->layout.char_width);
      c.field->layout.line_height = numberOr(*it, "line_height", c.field->layout.line_height);
    }
    // The text is in place before the controller is made. Host and controller are given the same
    // field, which is how client.state sees what the controller inserted.
    c.field->set_text(req.value("text", ""));
    c.controller = InputController::make(app_, c.field);
    clients_[id] = std::move(c);
    return Json{{"ok", true}};
  }
  if (cmd == "source.select") {
    if (!sources_.select(req.value("source", ""))) return fail("write_failed");
    // Posted, so the app reacts after this handler has returned, yet before the answer, which
    // readable posts later.
    app_.loop().post([this] { app_.inputSourceChanged(); });
    return Json{{"ok", true}};
  }
  if (cmd == "power_off") {
    app_.shutdown("power_off");
    return Json{{"ok", true}};
  }
  if (cmd == "clock.advance") {
    if (!fakeClock_) return fail("no_fake_clock");
    // Milliseconds may be fractional: 1.5 becomes 1500 microseconds, and anything finer is cut
    // off. A missing "ms" advances by 0.
    fakeClock_->advance(std::chrono::microseconds(static_cast<int64_t>(numberOr(req, "ms", 0) * 1000)));
    return Json{{"ok", true}};
  }
  if (cmd.starts_with("ui.")) {
    // An empty optional means the name is unknown; a known command that fails brings its own
    // error.
    if (auto answer = handleUI(cmd, req)) return *answer;
    return fail("unknown_cmd");
  }
  Client* c = find(req);
  if (!c) return fail("no_client");
  if (cmd == "client.close") {
    // This destroys the client that c points to, so c must not be used afterwards.
    clients_.erase(req.value("id", ""));
    return Json{{"ok", true}};
  }
  if (cmd == "activate") {
    c->controller->activateServer();
  } else if (cmd == "deactivate") {
    c->controller->deactivateServer();
  } else if (cmd == "commit") {
    c->controller->commitComposition();
  } else if (cmd == "key" || cmd == "flags") {
    KeyEvent e;
    e.type = cmd == "key" ? KeyEvent::Type::keyDown : KeyEvent::Type::flagsChanged;
    e.keyCode = static_cast<uint16_t>(req.value("code", 0));
    e.flags = req.value("flags", uint64_t{0});
    if (auto it = req.find("chars"); it != req.end() && it->is_string()) e.charactersIgnoringModifiers = it->get<std::string>();
    e.isARepeat = req.value("repeat", false);
    // The controller sees the key first and the field only gets what it declined; doing both would
    // enter a handled key twice. "flags" events take the same path, but applyKey ignores them.
    const bool handled = c->controller->handle(e);
    if (!handled) applyKey(*c, e);
    return Json{{"ok", true}, {"handled", handled}};
  } else if (cmd == "client.edit") {
    c->field->set_text(req.value("text", ""));
    // Without a two-element array the selection stays as set_text left it. Elements that are not
    // numbers throw, which readable answers with "bad_request".
    if (auto it = req.find("selection"); it != req.end() && it->is_array() && it->size() == 2)
      c->field->set_selection({(*it)[0].get<int64_t>(), (*it)[1].get<int64_t>()});
  } else if (cmd == "client.state") {
    return clientState(*c);
  } else if (cmd == "menu") {
    const std::string item = req.value("item", "");
    // Items are matched by their exact menu title, including the single "…" character, so a
    // retitled item must be changed here too.
    if (item == "打开设置…") {
      c->controller->menuOpenSettings();
    } else if (item == "刷新词库") {
      c->controller->menuRedeploy();
    } else if (item == "同步个人词库") {
      c->controller->menuSync();
    } else {
      return fail("no_item");
    }
  } else {
    return fail("unknown_cmd");
  }
  return Json{{"ok", true}};
}

}  // namespace quornell::im::app

namespace quornell::im::app {

// Gathers the window's state in one pass without changing it. "grid" stays null while the window
// holds no grid, and "last_result" is null until there is a result to show.
Json SimHost::uiState() {
  auto& w = app_.candidateWindow();
  Json items = Json::array(), hitRects = Json::array();
  for (const auto& i : w.line().items) items.push_back(Json{{"label", i.label}, {"text", i.text}, {"comment", i.comment}});
  for (const auto& r : w.line().hitRects) hitRects.push_back(rectJson(r));
  Json grid;
  if (const auto& g = w.gridView().grid) {
    Json rows = Json::array(), hits = Json::array();
    for (const auto& row : g->rows) rows.push_back(candidatesJson(row));
    for (const auto& h : w.gridView().hits) hits.push_back(Json{{"rect", rectJson(h.rect)}, {"index", h.index}});
    grid = Json{{"rows", rows},
                {"current_row", g->currentRow},
                {"first_page", g->firstPage},
                {"page_size", g->pageSize},
                {"labels", w.gridView().labels},
                {"highlighted", w.gridView().highlighted},
                {"cell_w", w.gridView().cellW},
                {"label_w", w.gridView().labelW},
                {"row_h", w.gridView().rowH},
                {"hits", hits}};
  }
  auto last = w.lastDisplayResult();
  return Json{{"ok", true},
              {"panel", panelJson(w.panel())},
              {"toast_panel", panelJson(w.toastPanel())},
              {"toast", w.toastText()},
              {"showing_grid", w.showingGrid()},
              {"content_frame", rectJson(w.contentFrame())},
              {"line", Json{{"items", items}, {"highlighted", w.line().highlighted}, {"hit_rects", hitRects}}},
              {"grid", grid},
              {"buttons", Json{{"previous", buttonJson(w.previous())},
                               {"next", buttonJson(w.next())},
                               {"expand", buttonJson(w.expand())}}},
              {"last_result", last ? Json(std::string(ui::rawValue(*last))) : Json()},
              {"font_size", w.fontSize()},
              {"display_list", w.lastDrawing().toJson()}};
}

// Returns nullopt only for a name it does not know, which handle turns into "unknown_cmd".
std::optional<Json> SimHost::handleUI(const std::string& cmd, const Json& req) {
  auto& w = app_.candidateWindow();
  if (cmd == "ui.state") return uiState();
  if (cmd == "ui.click") {
    const bool on = w.click(numberOr(req, "x", 0), numberOr(req, "y", 0));
    return Json{{"ok", true}, {"on_panel", on}};
  }
  if (cmd == "ui.scroll") {
    ui::ScrollEvent e;
    e.dx = numberOr(req, "dx", 0);
    e.dy = numberOr(req, "dy", 0);
    e.precise = req.value("precise", false);
    e.momentum = req.value("momentum", false);
    auto phase = ui::gesturePhaseFromRaw(req.value("phase", ""));
    // An unrecognised phase is refused before the window sees any part of the event.
    if (!phase) return fail("bad_phase");
    e.phase = *phase;
    w.scroll(e);
    return Json{{"ok", true}};
  }
  if (cmd == "ui.button") {
    if (!w.press(req.value("name", ""))) return fail("no_button");
    return Json{{"ok", true}};
  }
  if (cmd == "ui.picture") {
    const std::string path = req.value("path", "");
    const std::string look = req.value("appearance", "light");
    // The path must be absolute, so the result does not depend on the process's working folder.
    if (!path.starts_with("/") || (look != "light" && look != "dark")) return fail("bad_request");
    if (!w.panel().isVisible() || w.lastDrawing().empty()) return fail("no_panel");
    const platform::Rect f = w.panel().frame();
    // Drawn at scale 2 from the panel's size in points: a 300 by 40 panel gives a picture of 600
    // by 80 pixels. The answer reports the pixel size.
    auto picture = textpaint::paintDisplayList(w.lastDrawing(), {f.width, f.height}, 2,
                                               look == "dark" ? render::Appearance::dark : render::Appearance::light);
    if (!picture || !render::writePng(*picture, path)) return fail("write_failed");
    return Json{{"ok", true}, {"width", picture->width()}, {"height", picture->height()}};
  }
  if (cmd == "ui.ordering") {
    // Leaving out "fails" counts as false, which makes ordering work again.
    panels_.setOrderingFails(req.value("fails", false));
    return Json{{"ok", true}};
  }
  return std::nullopt;
}

}  // namespace quornell::im::app

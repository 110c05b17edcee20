#include "screen-helper/app/sim_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "screen-helper/selftest/snapshot.h"
#include "shared/base/accept.h"
#include "shared/base/context.h"
#include "shared/base/files.h"
#include "shared/base/text.h"
#include "shared/render/png.h"

namespace quornell::screen::app {

namespace {

using base::Json;

constexpr size_t kMaxRequest = 64 * 1024;

Json fail(std::string_view error) { return Json{{"ok", false}, {"error", std::string(error)}}; }

Json rectJson(const localsocket::Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

const char* weightName(platform::Weight w) {
  switch (w) {
    case platform::Weight::medium: return "medium";
    case platform::Weight::semibold: return "semibold";
    case platform::Weight::regular: break;
  }
  return "regular";
}

const char* colorName(platform::TextColor c) {
  switch (c) {
    case platform::TextColor::secondaryLabel: return "secondaryLabel";
    case platform::TextColor::tertiaryLabel: return "tertiaryLabel";
    case platform::TextColor::quaternaryLabel: return "quaternaryLabel";
    case platform::TextColor::label: break;
  }
  return "label";
}

std::optional<double> number(const Json& req, const char* key) {
  const auto* v = base::find_member(req, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace

SimControl::SimControl(base::Loop& loop, hint::HintController& hint, platform::StatusItem* statusItem,
                       base::FakeClock* fakeClock, std::string socketPath)
    : loop_(loop), hint_(hint), statusItem_(statusItem), fakeClock_(fakeClock), path_(std::move(socketPath)) {}

SimControl::~SimControl() { stop(); }

base::Status SimControl::start() {
  auto dir = path_.substr(0, path_.rfind('/'));
  if (auto st = base::force_private_dir(dir); !st) return st;
  auto l = base::UnixListener::listen(path_);
  if (!l) return std::unexpected(l.error());
  listener_.emplace(std::move(*l));
  acceptWatch_ = loop_.watch_fd(listener_->fd(), POLLIN, [this](short) { accept(); });
  return {};
}

void SimControl::stop() {
  acceptWatch_.reset();
  conns_.clear();
  if (listener_) listener_->close();
  listener_.reset();
}

void SimControl::accept() {
  // Never waits on the loop: a shortage of descriptors is tried again at the next readiness.
  auto fd = base::accept_ready(listener_->fd());
  if (!fd || !base::same_user(fd->get())) return;
  fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  auto conn = std::make_unique<Conn>();
  Conn* raw = conn.get();
  conn->fd = std::move(*fd);
  conn->watch = loop_.watch_fd(raw->fd.get(), POLLIN, [this, raw](short) { readable(raw); });
  conns_[raw] = std::move(conn);
}

void SimControl::readable(Conn* conn) {
  char buf[4096];
  bool closed = false;
  for (;;) {
    ssize_t n = recv(conn->fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      conn->buffer.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  if (conn->buffer.size() > kMaxRequest && conn->buffer.find('\n') == std::string::npos) closed = true;
  size_t nl;
  while (!closed && (nl = conn->buffer.find('\n')) != std::string::npos) {
    std::string line = conn->buffer.substr(0, nl);
    conn->buffer.erase(0, nl + 1);
    auto req = base::parse_strict(line);
    Json answer = req && req->is_object() ? handle(*req) : fail("bad_request");
    int fd = conn->fd.get();
    // Answered once the tasks this request posted have run.
    loop_.post([this, fd, conn, answer] {
      if (!conns_.contains(conn)) return;
      (void)base::write_line(fd, base::write_canonical(answer), base::Context::background());
    });
  }
  if (closed) {
    conn->watch.reset();
    loop_.post([this, conn] { conns_.erase(conn); });
  }
}

Json SimControl::handle(const Json& req) {
  const auto* cmdValue = base::find_member(req, "cmd");
  const std::string cmd = cmdValue != nullptr && cmdValue->is_string() ? cmdValue->get<std::string>() : "";
  if (cmd == "panel.state") return panelState();
  if (cmd == "panel.picture") {
    const auto* path = base::find_member(req, "path");
    if (path == nullptr || !path->is_string() || !path->get<std::string>().starts_with("/")) return fail("bad_request");
    if (hint_.panel() == nullptr) return fail("no_panel");
    auto picture = selftest::drawPanelContent(hint_);
    if (!picture || !render::writePng(*picture, path->get<std::string>())) return fail("write_failed");
    return Json{{"ok", true}, {"width", picture->width()}, {"height", picture->height()}};
  }
  if (cmd == "hint.click") {
    auto x = number(req, "x"), y = number(req, "y");
    if (!x || !y) return fail("bad_request");
    hint_.click({*x, *y});
    return Json{{"ok", true}};
  }
  if (cmd == "hint.scroll") {
    auto y = number(req, "y");
    if (!y) return fail("bad_request");
    hint_.scrollTo(*y);
    return Json{{"ok", true}, {"scroll_y", hint_.scroll() != nullptr ? hint_.scroll()->clipOrigin().y : 0.0}};
  }
  if (cmd == "status.state") return statusState();
  if (cmd == "status.quit") {
    if (statusItem_ == nullptr) return fail("no_status_item");
    // After the answer is written (it is posted after this task): choosing "退出" ends the loop.
    loop_.post([this] { loop_.post([this] { statusItem_->choose("退出"); }); });
    return Json{{"ok", true}};
  }
  if (cmd == "clock.advance") {
    auto ms = number(req, "ms");
    if (fakeClock_ == nullptr) return fail("no_fake_clock");
    if (!ms || *ms < 0) return fail("bad_request");
    fakeClock_->advance(std::chrono::microseconds(int64_t(*ms * 1000)));
    return Json{{"ok", true}};
  }
  return fail("unknown_cmd");
}

Json SimControl::panelState() {
  Json s{{"ok", true}, {"presented", hint_.presented()}};
  const auto* panel = hint_.panel();
  const auto& p = hint_.presentation();
  s["on_screen"] = panel != nullptr && panel->onScreen();
  s["frame"] = panel != nullptr ? rectJson(panel->frame()) : Json(nullptr);
  s["ignores_mouse"] = panel == nullptr || panel->ignoresMouseEvents;
  s["follows_caret"] = p.followsCaret;
  s["epoch"] = p.epoch;
  s["seq"] = p.seq;
  s["has_content"] = p.hasContent;
  s["window_id"] = hint_.windowID() ? Json(*hint_.windowID()) : Json(nullptr);
  const auto& draft = hint_.draftText();
  s["kind"] = draft ? "drafts" : (p.hasContent ? "label" : "none");
  s["text"] = draft ? draft->string() : (hint_.label() != nullptr ? hint_.label()->text : "");
  s["scroll_y"] = hint_.scroll() != nullptr ? hint_.scroll()->clipOrigin().y : 0.0;
  Json runs = Json::array();
  if (draft) {
    const auto* view = hint_.textView();
    auto layout = view->layout();
    const auto sf = hint_.scroll()->frame;
    const double top = panel->frame().height - (sf.y + sf.height);
    for (const auto& r : view->text().runs()) {
      Json run{{"text", base::from_u32(view->text().characters().substr(r.start, r.length))},
               {"size", r.attributes.fontSize},
               {"weight", weightName(r.attributes.weight)},
               {"color", colorName(r.attributes.color)}};
      if (r.attributes.dismissDraftID) run["dismiss_id"] = *r.attributes.dismissDraftID;
      if (r.attributes.pageDelta) run["page_delta"] = *r.attributes.pageDelta;
      if (r.attributes.dismissDraftID || r.attributes.pageDelta) {
        Json boxes = Json::array();
        for (const auto& b : layout.boxes(r.start, r.length))
          boxes.push_back(Json::array({b[0] + sf.x, b[1] + top - hint_.scroll()->clipOrigin().y, b[2], b[3]}));
        run["boxes"] = boxes;
      }
      runs.push_back(run);
    }
  }
  s["runs"] = runs;
  return s;
}

Json SimControl::statusState() {
  if (statusItem_ == nullptr) return Json{{"ok", true}, {"item", nullptr}};
  Json item{{"title", statusItem_->title}};
  if (statusItem_->image) {
    const auto& im = *statusItem_->image;
    render::PathList list;
    bool drawn = im.draw && im.draw(&list);
    item["image"] = Json{{"width", im.width}, {"height", im.height}, {"template", im.isTemplate},
                         {"commands", drawn ? list.commands().size() : 0}};
  } else {
    item["image"] = nullptr;
  }
  item["image_leading"] = statusItem_->imagePosition == platform::ImagePosition::leading;
  Json menu = Json::array();
  for (const auto& m : statusItem_->menu)
    menu.push_back(Json{{"title", m.title}, {"enabled", m.enabled()}, {"separator", m.separator}, {"key", m.keyEquivalent}});
  item["menu"] = menu;
  return Json{{"ok", true}, {"item", item}};
}

}  // namespace quornell::screen::app

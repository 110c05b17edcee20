/*
 * Takes a picture of one window by two routes, each bounded by a wait on the injected clock. The
 * framework route gives the desktop a callback, the tool route gives a helper task a child
 * process, and both report to the waiting caller through a shared one-shot box. capture tries the
 * framework when it is enabled and falls back to the tool. Tool files live in a folder that create
 * makes and the destructor removes with whatever is left in it.
 */
#include "screen-helper/capture/capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/process.h"
#include "shared/render/png.h"

namespace quornell::screen::capture {

// Complete only in this source file, so other code cannot build one and the public constructor,
// which make_unique needs, is reached through create.
struct Capturer::Private {};

namespace {

// A one-shot box between a producer and a caller that waits for it up to a time-out on a clock.
template <class T>
class Box {
 public:
  // A value that comes after wait has returned is dropped.
  void put(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    value_ = std::move(value);
    ready_ = true;
    cv_.notify_all();
  }
  // Serves both the time-out and a producer that has failed; a value already put still wins.
  void expire() {
    std::lock_guard lock(mu_);
    expired_ = true;
    cv_.notify_all();
  }
  // The timer's callback holds `self`, so the box outlives a late firing. The lock is declared
  // after the timer and is therefore released before the timer is destroyed.
  std::optional<T> wait(base::Clock& clock, std::chrono::nanoseconds timeout, std::shared_ptr<Box> self) {
    auto timer = clock.after(timeout, [self] { self->expire(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_ || expired_; });
    closed_ = true;
    if (!ready_) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, expired_ = false, closed_ = false;
  std::optional<T> value_;
};

std::string tempRoot(const CaptureOptions& o) {
  if (!o.tempRoot.empty()) return o.tempRoot;
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t == '/' ? t : "/tmp";
}

// A fresh random UUID in its canonical upper-case form.
std::string newUuid() {
  auto bytes = base::random_bytes(16);
  std::string raw = bytes ? *bytes : std::string(16, '\0');
  // Sets the version 4 and variant bits: a byte 0xff becomes 0x4f here and 0xbf in the next line.
  raw[6] = char((raw[6] & 0x0f) | 0x40);
  raw[8] = char((raw[8] & 0x3f) | 0x80);
  std::string hex = base::hex_encode(raw);
  for (auto& c : hex) c = char(toupper(c));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

base::Result<std::unique_ptr<Capturer>> Capturer::create(platform::Desktop& desktop, CaptureOptions options,
                                                        base::Clock& clock) {
  // mkdtemp replaces the X's in place, so afterwards `pattern` is the real folder name.
  std::string pattern = base::join_path(tempRoot(options), "quornell-capture-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::os_error("mkdtemp", pattern, errno));
  return std::make_unique<Capturer>(Private{}, desktop, std::move(options), clock, pattern);
}

Capturer::Capturer(const Private&, platform::Desktop& desktop, CaptureOptions options, base::Clock& clock,
                   std::string folder)
    : desktop_(desktop), options_(std::move(options)), clock_(clock), folder_(std::move(folder)) {}

Capturer::~Capturer() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::optional<render::Bitmap> Capturer::captureViaSCK(const windows::WinInfo& window) {
  double scale = desktop_.pointPixelScale(window.id);
  int width = int(std::trunc(window.frame.width * scale));
  int height = int(std::trunc(window.frame.height * scale));
  // The callback shares ownership of the box, so an answer after the time-out still finds it
  // alive.
  auto box = std::make_shared<Box<render::Bitmap>>();
  desktop_.captureWindow(window.id, width, height, [box](std::optional<render::Bitmap> image) {
    if (image) box->put(std::move(*image));
    else box->expire();  // failed: nothing more to wait for
  });
  return box->wait(clock_, kCaptureWait, box);
}

std::optional<render::Bitmap> Capturer::captureViaCLI(const windows::WinInfo& window) {
  std::string path = base::join_path(folder_, "qn-" + newUuid() + ".png");
  base::SpawnOptions spawn{.path = options_.toolPath,
                           .args = {"-x", "-o", "-l", std::to_string(window.id), path},
                           .inherit_env = true,
                           .in = base::Stdio::kNull,
                           .out = base::Stdio::kNull,
                           .err = base::Stdio::kNull};
  auto child = base::Child::spawn(spawn);
  if (!child) return std::nullopt;
  std::shared_ptr<base::Child> tool = std::move(*child);
  auto ended = std::make_shared<Box<bool>>();
  base::TaskGroup waiter;
  // The blocking wait runs in its own task, which leaves this thread free to time out on clock_.
  waiter.spawn([tool, ended] {
    (void)tool->wait();
    ended->put(true);
  });
  bool killed = !ended->wait(clock_, options_.toolTimeout, ended);
  if (killed) tool->kill();  // stuck: killed, then reaped by the waiter; whatever it wrote is not used
  // Joining first means the tool has been reaped before its file is read or removed.
  waiter.join();
  std::optional<render::Bitmap> out;
  if (!killed) {
    if (auto image = render::readPng(path); image) out = std::move(*image);
  }
  unlink(path.c_str());
  return out;
}

std::optional<Captured> Capturer::capture(const windows::WinInfo& window) {
  if (options_.useSCK) {
    if (auto image = captureViaSCK(window)) return Captured{std::move(*image), "sck"};
  }
  if (auto image = captureViaCLI(window)) return Captured{std::move(*image), "cli"};
  return std::nullopt;
}

}  // namespace quornell::screen::capture

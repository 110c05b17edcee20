/*
 * Checks how open events become intents, when a request reaches the window opener, and how the
 * delegate gives way to a replaced bundle. Most tests join a real supervisor to a delegate whose
 * options capture the log, the window requests and the exit, so that nothing ends the test
 * process. The hand-over tests build a bundle in a temporary folder, let one pass finish on it
 * unchanged, rename a new executable over the old one and then trigger the supervisor. Its
 * callback starts the hand-over thread, whose effects are read after a join or a wait.
 */
#include "host/app/app_delegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::hostapp {
namespace {

using Event = localsocket::HostOpenEvent::Event;
using Intent = localsocket::HostOpenEvent::Intent;

// The background value is matched exactly, case included: "background" gives kBackground, while
// "Background" and "false" give kInvalid. An event without that value asks for the settings window
// when its id is the default or "rapp", but not when it is "odoc".
TEST(HostOpenEventTest, Intents) {
  struct Case {
    Event event;
    Intent intent;
  } cases[] = {
      {Event{}, Intent::kSettings},
      {Event{.eventId = "rapp"}, Intent::kSettings},
      {Event{.background = "background"}, Intent::kBackground},
      {localsocket::HostOpenEvent::background(), Intent::kBackground},
      {Event{.background = "false"}, Intent::kInvalid},
      {Event{.background = ""}, Intent::kInvalid},
      {Event{.background = "Background"}, Intent::kInvalid},
      {Event{.eventId = "odoc"}, Intent::kInvalid},
      {Event{.eventClass = "core", .eventId = "oapp"}, Intent::kInvalid},
  };
  // On a failure the id and the background value identify the case, with "-" for an absent value.
  for (const auto& c : cases)
    EXPECT_EQ(localsocket::HostOpenEvent::intent(c.event), c.intent) << c.event.eventId << " " << c.event.background.value_or("-");
}

// The delegate over a real supervisor whose children are absent programs (nothing starts), with an
// injected opener of the settings window.
class DelegateTest : public ::testing::Test {
 protected:
  // Each fixture test calls this first, since sup and delegate are null until then. The supervisor
  // is built before the delegate, which keeps a reference to it.
  void make(bool headless, bool autoPrompt = false) {
    supervisor::Options o;
    o.folders = folders::Folders::under(home.path());
    o.bundled = folders::Bundled::of_bundle(home.path() + "/none.app");
    o.log = [this](std::string_view l) { log(std::string(l)); };
    sup = std::make_unique<supervisor::Supervisor>(std::move(o));
    // autoPrompt is captured by value because the delegate calls the lambda long after make() has
    // returned.
    delegate = std::make_unique<HostDelegate>(app, *sup,
                                              HostDelegate::Options{.headless = headless,
                                                                    .log = [this](std::string_view l) { log(std::string(l)); },
                                                                    .drainLog = [] {},
                                                                    .setupAutoPrompt = [=] { return autoPrompt; },
                                                                    .openSettings = [this] { ++opened; }});
  }
  // The supervisor and the delegate both write here, and the supervisor also works on a queue of
  // its own, so the list needs the mutex.
  void log(std::string line) {
    std::lock_guard guard(mu);
    lines.push_back(std::move(line));
  }
  // Matches a whole line, not a prefix, and says nothing about the order of lines.
  bool logged(const std::string& line) {
    std::lock_guard guard(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Returns the error put into the reply, or none if the delegate left the reply alone.
  std::optional<int32_t> open(Event e) {
    hostplatform::OpenReply reply;
    delegate->open(e, reply);
    return reply.errn;
  }
  void TearDown() override {
    // sup is still null if a test ends before make().
    if (sup) sup->shutdown();
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // delegate goes before the supervisor it refers to, both go before the application, the mutex
  // and the lines they use, and the folder goes last.
  testsupport::TempDir home{"qapp-"};
  hostplatform::Application app;
  std::mutex mu;
  std::vector<std::string> lines;
  int opened = 0;
  std::unique_ptr<supervisor::Supervisor> sup;
  std::unique_ptr<HostDelegate> delegate;
};

// Follows the window count: 0 while the request waits, 1 once the start has used it up, 2 after
// the reopen. The background and invalid events leave it at 2.
TEST_F(DelegateTest, OpenBeforeStartWaitsThenOpensOnce) {
  make(false);
  EXPECT_EQ(open(Event{}), std::nullopt);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(delegate->pendingSettings());
  delegate->didFinishLaunching();
  EXPECT_TRUE(logged("host_start headless=false"));
  EXPECT_TRUE(delegate->ready());
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(delegate->pendingSettings());
  open(Event{.eventId = "rapp"});  // a reopen while running
  EXPECT_EQ(opened, 2);
  open(localsocket::HostOpenEvent::background());
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(open(Event{.background = "false"}), kEventNotHandled);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(logged("host_open intent=settings"));
  EXPECT_TRUE(logged("host_open intent=background"));
  EXPECT_TRUE(logged("host_open intent=invalid"));
}

// The background event asks for no window, so the count of 1 comes from the setup prompt alone,
// which sets the pending flag during the start.
TEST_F(DelegateTest, BackgroundLaunchOpensOnlyForTheSetupWizard) {
  make(false, /*autoPrompt=*/true);
  open(localsocket::HostOpenEvent::background());
  delegate->didFinishLaunching();
  EXPECT_EQ(opened, 1);
}

// Tries each source of a request: an open before the start, the setup prompt and a reopen
// afterwards. The flag is still set at the end because a headless delegate returns before clearing
// it.
TEST_F(DelegateTest, HeadlessNeverOpens) {
  make(true, /*autoPrompt=*/true);
  open(Event{});
  delegate->didFinishLaunching();
  open(Event{.eventId = "rapp"});
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(delegate->pendingSettings());
  EXPECT_TRUE(logged("host_start headless=true"));
}

}  // namespace
}  // namespace quornell::hostapp

namespace quornell::hostapp {
namespace {

// Creates missing parent folders. Writing to an existing path truncates that file and keeps its
// inode, so this alone does not count as a replacement.
void put(const std::string& path, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  if (exec) ::chmod(path.c_str(), 0755);
}

// A complete bundle under `home`, its executable replaced by `replace()`.
struct FakeApp {
  // app must be declared before exe: members are initialised in declaration order, and exe is
  // built from app.
  std::string app, exe;
  explicit FakeApp(const std::string& home) : app(home + "/Quornell.app"), exe(app + "/Contents/MacOS/QuornellHost") {
    put(app + "/Contents/Info.plist",
        "<plist><dict><key>CFBundleIdentifier</key><string>com.quornell.app</string>"
        "<key>CFBundleExecutable</key><string>QuornellHost</string></dict></plist>");
    put(exe, "#!/bin/sh\nexit 0\n", true);
    // The watcher reports a replacement only if these three helpers are regular executable files.
    // Without one of them the hand-over tests would see no hand-over.
    for (auto h : {"Contents/Helpers/quornell-assistant",
                   "Contents/Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper",
                   "Contents/Helpers/Quornell Settings.app/Contents/MacOS/quornell-sync"})
      put(app + "/" + h, "#!/bin/sh\nexit 1\n", true);
  }
  // The new file is written beside the old one while that still exists, so the two cannot share an
  // inode. The rename then swaps it in as one step, and no pass can meet a half-written
  // executable.
  void replace(const std::string& body) {
    put(exe + ".new", body, true);
    std::filesystem::rename(exe + ".new", exe);
  }
};

// Asked for the settings window, a headless host and a windowed one hand over differently.
TEST(HandoffTest, SettingsRequestShowsTheWindowUnlessHeadless) {
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless);
    testsupport::TempDir home{"qhandoff-"};
    FakeApp fake(home.path());
    base::FakeClock clock;  // the 3 s pass runs only when the test asks
    supervisor::Options o;
    o.folders = folders::Folders::under(home.path());
    o.bundled = folders::Bundled::of_bundle(home.path() + "/none.app");
    o.clock = &clock;
    // The watched bundle is the fake one, separate from the absent none.app named above for the
    // children.
    o.bundlePath = fake.app;
    o.executablePath = fake.exe;
    o.log = [](std::string_view) {};
    supervisor::Supervisor sup(std::move(o));
    hostplatform::Application application;
    std::vector<std::string> env;
    std::string opened;
    // Declared last, so it is destroyed first, while the supervisor, the application and the
    // captured strings still exist.
    HostDelegate delegate(application, sup,
                          {.headless = headless, .log = [](std::string_view) {}, .drainLog = [] {},
                           .setupAutoPrompt = [] { return false; }, .openSettings = [] {},
                           .openBundle =
                               [&](const std::string& b, const std::vector<std::string>& e) -> std::optional<std::string> {
                             opened = b;
                             env = e;
                             // An error text takes the failure path, which logs it and still goes
                             // on to the exit call.
                             return "refused";
                           },
                           .exit = [](int) {}});
    delegate.didFinishLaunching();
    // A pass that saw the replacement would hand over first, as a background launch: let the pass
    // queued at start finish before the bundle changes.
    sup.passNow();
    fake.replace("#!/bin/sh\nexit 0\n");
    EXPECT_EQ(sup.openSettings(), 0);  // the request hands over instead of opening
    // opened and env are written on the hand-over thread without a lock; the join makes reading
    // them here well defined.
    delegate.joinHandoff();
    EXPECT_EQ(opened, fake.app);
    // The request passes true for the window. The windowed host keeps it and sends the bare name;
    // the headless one turns it into false and sends "=background".
    EXPECT_EQ(env, std::vector<std::string>{headless ? "QUORNELL_OPEN_EVENT=background" : "QUORNELL_OPEN_EVENT"});
    EXPECT_FALSE(sup.checkBundleHandoff(true));  // once per process
  }
}

// The supervisor keeps the delegate's hand-over callback for as long as it lives. A delegate destroyed
// before a pass sees the replacement is not called; one destroyed while a pass hands over either never
// starts the hand-over or waits for it to end.
TEST(HandoffTest, DelegateDestroyedBeforeOrDuringAHandOver) {
  // The first round destroys the delegate before the bundle changes, the second while a pass is
  // reacting to the change.
  for (bool racing : {false, true}) {
    SCOPED_TRACE(racing);
    testsupport::TempDir home{"qhandoff-"};
    FakeApp fake(home.path());
    base::FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    supervisor::Options o;
    o.folders = folders::Folders::under(home.path());
    o.bundled = folders::Bundled::of_bundle(home.path() + "/none.app");
    o.clock = &clock;
    o.bundlePath = fake.app;
    o.executablePath = fake.exe;
    o.log = [&](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
    // Only the start of the line is compared, because the values after it differ from run to run.
    auto replaced = [&] {
      std::lock_guard g(mu);
      return std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("host_bundle_replaced "); });
    };
    supervisor::Supervisor sup(std::move(o));
    hostplatform::Application application;
    // Atomic because the hand-over thread raises them while the test thread may read them.
    std::atomic<int> opened{0}, exited{0};
    // Held by pointer so that the test can destroy the delegate while the supervisor lives on with
    // its callback.
    auto delegate = std::make_unique<HostDelegate>(
        application, sup,
        HostDelegate::Options{.headless = true, .log = [](std::string_view) {}, .drainLog = [] {},
                              .setupAutoPrompt = [] { return false; }, .openSettings = [] {},
                              .openBundle = [&](const std::string&, const std::vector<std::string>&)
                                  -> std::optional<std::string> {
                                ++opened;
                                return "refused";
                              },
                              .exit = [&](int) { ++exited; }});
    delegate->didFinishLaunching();
    sup.passNow();
    if (racing) {
      fake.replace("#!/bin/sh\nexit 0\n");
      sup.refresh();
      // The pass on the supervisor's queue calls the delegate right after it logs the replacement.
      ASSERT_TRUE(testsupport::wait_until(replaced));
      // Either side may get the mutex first. If the destructor does, no hand-over starts and both
      // counts are 0; if the callback does, the destructor joins the thread and both are 1. That
      // is why the next line compares them with each other and not with a fixed number.
      delegate.reset();
      EXPECT_EQ(opened.load(), exited.load());  // a hand-over begun has ended
    } else {
      delegate.reset();
      fake.replace("#!/bin/sh\nexit 0\n");
      // The pass still logs the replacement and calls the callback, which finds the state closed
      // and returns without touching the destroyed delegate.
      sup.passNow();
      EXPECT_TRUE(replaced());
      EXPECT_EQ(opened, 0);
    }
    // May be 0 or 1 after the racing round, so the count is compared with itself: the shutdown
    // must not add a late exit.
    const int ended = exited;
    sup.shutdown();
    EXPECT_EQ(exited, ended);
  }
}

// A running host from a complete bundle whose executable is replaced: the pass hands over, the new copy
// starts from the same path with the background event and no arguments, and the old one exits 0.
TEST(HandoffTest, ReplacedBundleStartsTheNewCopyAndExits) {
  testsupport::TempDir home{"qhandoff-"};
  std::string app = home.path() + "/Quornell.app";
  std::string exe = app + "/Contents/MacOS/QuornellHost";
  std::string started = home.path() + "/started";
  put(app + "/Contents/Info.plist",
      "<plist><dict><key>CFBundleIdentifier</key><string>com.quornell.app</string>"
      "<key>CFBundleExecutable</key><string>QuornellHost</string></dict></plist>");
  // This first script is not run; it only gives the watcher a file to compare with, while the test
  // process acts as the running host.
  put(exe, "#!/bin/sh\nexit 0\n", true);
  for (auto h : {"Contents/Helpers/quornell-assistant",
                 "Contents/Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper",
                 "Contents/Helpers/Quornell Settings.app/Contents/MacOS/quornell-sync"})
    put(app + "/" + h, "#!/bin/sh\nexit 1\n", true);

  std::mutex mu;
  std::vector<std::string> lines;
  // The supervisor and the delegate share this log, so the order of their lines can be compared at
  // the end.
  auto log = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  supervisor::Options o;
  o.folders = folders::Folders::under(home.path());
  o.bundled = folders::Bundled::of_bundle(home.path() + "/none.app");
  o.bundlePath = app;
  o.executablePath = exe;
  o.log = log;
  supervisor::Supervisor sup(std::move(o));
  // Starts at -1 because 0 is the status expected from a real exit.
  std::atomic<int> exitCode{-1};
  hostplatform::Application application;
  // openBundle is empty, so the platform's opener really launches the script; only the exit is
  // replaced, which keeps the test process alive.
  HostDelegate delegate(application, sup,
                        {.headless = false, .log = log, .drainLog = [] {}, .setupAutoPrompt = [] { return false; },
                         .openSettings = [] {}, .openBundle = {}, .exit = [&](int code) { exitCode = code; }});
  delegate.didFinishLaunching();
  sup.passNow();  // nothing replaced yet
  EXPECT_EQ(exitCode, -1);

  // The new copy records its open event and arguments.
  put(exe + ".new", "#!/bin/sh\necho \"event=$QUORNELL_OPEN_EVENT args=$#\" > '" + started + "'\n", true);
  std::filesystem::rename(exe + ".new", exe);
  sup.passNow();
  // The exit call is the last step of the hand-over thread, so exitCode is set once this returns.
  delegate.joinHandoff();
  EXPECT_EQ(exitCode, 0);
  // The new copy is a separate process that the join does not cover, so its output file has to be
  // polled for.
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(started); }));
  std::string text;
  // The shell creates the file before echo writes to it, so its existence is not enough; wait for
  // a line with text.
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::ifstream in(started);
    std::getline(in, text);
    return !text.empty();
  }));
  EXPECT_EQ(text, "event=background args=0");
  std::lock_guard g(mu);
  // Gives the index of the first line with this prefix, or -1. The caller must already hold mu.
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  // Needed before the comparisons below: a missing line gives -1, which would pass as "earlier"
  // than any real index.
  EXPECT_GE(at("host_bundle_replaced old_ino="), 0);
  EXPECT_LT(at("host_bundle_replaced old_ino="), at("shutdown_done"));
  EXPECT_LT(at("shutdown_done"), at("host_bundle_handoff_launch show_settings=false"));
  EXPECT_EQ(at("host_bundle_handoff_failed"), -1);
}

}  // namespace
}  // namespace quornell::hostapp

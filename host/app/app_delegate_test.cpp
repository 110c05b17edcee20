#include "host/app/app_delegate.h"

#include <gtest/gtest.h>

#include "shared/testsupport/temp_dir.h"

namespace quornell::hostapp {
namespace {

using Event = localsocket::HostOpenEvent::Event;
using Intent = localsocket::HostOpenEvent::Intent;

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
  for (const auto& c : cases)
    EXPECT_EQ(localsocket::HostOpenEvent::intent(c.event), c.intent) << c.event.eventId << " " << c.event.background.value_or("-");
}

// The delegate over a real supervisor whose children are absent programs (nothing starts), with an
// injected opener of the settings window.
class DelegateTest : public ::testing::Test {
 protected:
  void make(bool headless, bool autoPrompt = false) {
    supervisor::Options o;
    o.folders = folders::Folders::under(home.path());
    o.bundled = folders::Bundled::of_bundle(home.path() + "/none.app");
    o.log = [this](std::string_view l) { log(std::string(l)); };
    sup = std::make_unique<supervisor::Supervisor>(std::move(o));
    delegate = std::make_unique<HostDelegate>(app, *sup,
                                              HostDelegate::Options{.headless = headless,
                                                                    .log = [this](std::string_view l) { log(std::string(l)); },
                                                                    .drainLog = [] {},
                                                                    .setupAutoPrompt = [=] { return autoPrompt; },
                                                                    .openSettings = [this] { ++opened; }});
  }
  void log(std::string line) {
    std::lock_guard guard(mu);
    lines.push_back(std::move(line));
  }
  bool logged(const std::string& line) {
    std::lock_guard guard(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::optional<int32_t> open(Event e) {
    hostplatform::OpenReply reply;
    delegate->open(e, reply);
    return reply.errn;
  }
  void TearDown() override {
    if (sup) sup->shutdown();
  }

  testsupport::TempDir home{"qapp-"};
  hostplatform::Application app;
  std::mutex mu;
  std::vector<std::string> lines;
  int opened = 0;
  std::unique_ptr<supervisor::Supervisor> sup;
  std::unique_ptr<HostDelegate> delegate;
};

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

TEST_F(DelegateTest, BackgroundLaunchOpensOnlyForTheSetupWizard) {
  make(false, /*autoPrompt=*/true);
  open(localsocket::HostOpenEvent::background());
  delegate->didFinishLaunching();
  EXPECT_EQ(opened, 1);
}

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

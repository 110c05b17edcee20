/*
 * Checks the intent rules of SettingsNavigation against a clock, a window and an opener that are
 * plain fields of the fixture. A test calls make() first, then sends requests through open(),
 * pending() and ack(), changing now, alive or canOpen between calls to reach each case. The opens
 * counter shows whether a refusal or a replay stopped short of opening a window.
 */
#include "host/navigation/navigation.h"

#include <gtest/gtest.h>

#include "host/safedir/safedir.h"

namespace quornell::navigation {
namespace {

using base::Json;

class NavigationTest : public ::testing::Test {
 protected:
  // Replaces the object under test, so sequence numbers start again at 1 and remembered answers
  // are gone. The callbacks read the fixture's fields when called, so later changes to them take
  // effect without another make().
  SettingsNavigation& make(bool enabled = true) {
    nav = std::make_unique<SettingsNavigation>(SettingsNavigation::Options{
        .enabled = enabled,
        .clock = [this] { return now; },
        .windowAlive = [this](const std::string& t) { return alive && t == token; },
        .openWindow = [this]() -> std::optional<std::string> {
          ++opens;
          if (!canOpen) return std::nullopt;
          return token;
        }});
    return *nav;
  }
  // The default id is new on each call, which makes each open a separate request; pass an id
  // explicitly to test replay.
  Json open(int64_t issued, std::string id = safedir::newUuid(), const char* page = "input-method") {
    return nav->open(Json{{"t", "host.settings.open"}, {"id", 1}, {"requestId", id}, {"page", page},
                          {"issuedAtMillis", issued}});
  }
  Json pending() { return nav->pending(Json{{"t", "host.settings.pending"}, {"id", 2}}); }
  Json ack(int64_t seq, const char* result = "applied") {
    return nav->ack(Json{{"t", "host.settings.ack"}, {"id", 3}, {"seq", seq}, {"result", result}});
  }
  static std::string error(const Json& answer) { return answer.value("error", std::string()); }

  int64_t now = 1'000'000;
  std::string token = "W-1";
  bool alive = true;
  bool canOpen = true;
  int opens = 0;
  std::unique_ptr<SettingsNavigation> nav;
};

TEST_F(NavigationTest, IssueTimeWindow) {
  struct Case {
    int64_t offset;  // issuedAtMillis − the host's clock
    // Empty when the open must be accepted.
    std::string error;
  } cases[] = {{-3000, ""}, {-3001, "expired"}, {100, ""}, {101, "invalid_request"}};
  for (const auto& c : cases) {
    // A new object for each case keeps intentSeq at 1; with a shared one the accepted open at +100
    // would get 2.
    make();
    Json answer = open(now + c.offset);
    EXPECT_EQ(error(answer), c.error) << c.offset;
    if (c.error.empty()) {
      EXPECT_EQ(answer, (Json{{"ok", true}, {"accepted", true}, {"intentSeq", 1}}));
    }
  }
}

TEST_F(NavigationTest, PendingAckAndLife) {
  make();
  ASSERT_TRUE(open(now - 10)["ok"]);
  EXPECT_EQ(pending(), (Json{{"ok", true},
                             {"intent", {{"seq", 1}, {"page", "input-method"}, {"issuedAtMillis", now - 10},
                                         {"remainingMillis", 30000}}}}));
  EXPECT_EQ(ack(1), (Json{{"ok", true}}));
  EXPECT_EQ(ack(1), (Json{{"ok", true}}));  // a repeated acknowledgement
  // The repeat rule needs the same result as well as the same seq; with another result the call
  // falls through to the intent check, and the intent is gone.
  EXPECT_EQ(error(ack(1, "declined")), "superseded");
  EXPECT_EQ(pending()["intent"], nullptr);

  // An older click is refused even though its intent is gone.
  EXPECT_EQ(error(open(now - 20)), "superseded");
  ASSERT_TRUE(open(now)["ok"]);
  EXPECT_EQ(ack(1).value("ok", true), false);  // seq 1 is no longer the pending one
  EXPECT_FALSE(pending()["intent"].is_null());

  // The second intent was accepted at the old now, so exactly 0 ms remain, the first value that
  // counts as over.
  now += 30'000;  // the intent's life is over
  EXPECT_EQ(pending()["intent"], nullptr);
  // Superseded rather than expired, because the pending() call above has already removed the
  // intent.
  EXPECT_EQ(error(ack(2)), "superseded");
}

TEST_F(NavigationTest, WindowGoneOrClosed) {
  make();
  ASSERT_TRUE(open(now)["ok"]);
  alive = false;
  EXPECT_EQ(pending()["intent"], nullptr);
  EXPECT_EQ(error(ack(1)), "superseded");
  alive = true;
  // The issue time equals that of the first open, which is allowed; this intent has seq 2.
  ASSERT_TRUE(open(now)["ok"]);
  nav->windowClosed("W-other");
  EXPECT_FALSE(pending()["intent"].is_null());
  nav->windowClosed("W-1");
  EXPECT_EQ(pending()["intent"], nullptr);
}

TEST_F(NavigationTest, ReplayFailedStartAndBusy) {
  make();
  canOpen = false;
  std::string id = safedir::newUuid();
  EXPECT_EQ(error(open(now, id)), "ui_start_failed");
  EXPECT_EQ(error(open(now, id)), "ui_start_failed");
  EXPECT_EQ(opens, 1);  // replayed without a new attempt
  // The page is a known one and the start would still fail, so this error can only come from the
  // lookup by request id.
  EXPECT_EQ(error(open(now, id, "assistant")), "invalid_request");  // same id, other content
  EXPECT_EQ(error(open(now, safedir::newUuid(), "settings-nowhere")), "invalid_request");
  canOpen = true;
  // These 31 opens join the remembered failure to make 32 entries, which fills the cache. The two
  // invalid requests above were never saved and take no place.
  for (int i = 1; i < 32; ++i) open(now);
  EXPECT_EQ(error(open(now)), "busy");
  EXPECT_EQ(error(open(now, id)), "ui_start_failed");  // a remembered id still replays
  // Ten minutes on, the remembered answers have run out and no longer count against the limit.
  now += 600'000;
  EXPECT_TRUE(open(now)["ok"]);
}

TEST_F(NavigationTest, DisabledAndStopping) {
  make(/*enabled=*/false);
  EXPECT_EQ(error(open(now)), "ui_disabled");
  make();
  nav->stop();
  EXPECT_EQ(error(open(now)), "host_stopping");
  // Both refusals come before openWindow is called.
  EXPECT_EQ(opens, 0);
}

TEST_F(NavigationTest, MalformedRequests) {
  make();
  std::string id = safedir::newUuid();
  // Each request breaks one rule: an unknown field, an id of the wrong form, a fractional time.
  // Sharing one id is fine, as they are refused before the cache is consulted.
  for (Json bad : {Json{{"t", "host.settings.open"}, {"id", 1}, {"requestId", id}, {"page", "wechat"},
                        {"issuedAtMillis", now}, {"extra", 1}},
                   Json{{"t", "host.settings.open"}, {"id", 1}, {"requestId", "nope"}, {"page", "wechat"},
                        {"issuedAtMillis", now}},
                   Json{{"t", "host.settings.open"}, {"id", 1}, {"requestId", id}, {"page", "wechat"},
                        {"issuedAtMillis", 1.5}}}) {
    EXPECT_EQ(error(nav->open(bad)), "invalid_request") << bad.dump();
  }
  for (Json bad : {Json{{"t", "host.settings.ack"}, {"id", 3}, {"seq", 0}, {"result", "applied"}},
                   Json{{"t", "host.settings.ack"}, {"id", 3}, {"seq", 1}, {"result", "done"}}})
    EXPECT_EQ(error(nav->ack(bad)), "invalid_request") << bad.dump();
  EXPECT_EQ(error(nav->pending(Json{{"t", "host.settings.pending"}, {"id", 2}, {"x", 1}})), "invalid_request");
}

}  // namespace
}  // namespace quornell::navigation

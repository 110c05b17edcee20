/*
 * Checks how HostOpenEvent reads an intent from an event and how intent names convert to text and
 * back. Each parameter value runs through both accepted event ids and one foreign id, which shows
 * that the parameter matters only once the event itself is accepted. Set but empty differs from
 * unset.
 */
#include "shared/localsocket/host_open_event.h"

#include <gtest/gtest.h>

namespace quornell::localsocket {
namespace {

using Event = HostOpenEvent::Event;
using Intent = HostOpenEvent::Intent;

// What the host reads from QUORNELL_OPEN_EVENT (none: the variable is not set), for a launch and a reopen.
TEST(HostOpenEvent, IntentOfTheLaunchVariable) {
  struct Case {
    std::optional<std::string> variable;
    Intent intent;
  } cases[] = {
      {std::nullopt, Intent::kSettings}, {"background", Intent::kBackground}, {"false", Intent::kInvalid},
      {"1", Intent::kInvalid},           {"yes", Intent::kInvalid},           {"", Intent::kInvalid},
  };
  for (const auto& c : cases) {
    for (const char* id : {"oapp", "rapp"}) {
      EXPECT_EQ(HostOpenEvent::intent(Event{.eventId = id, .background = c.variable}), c.intent)
          << id << " " << c.variable.value_or("(unset)");
    }
    EXPECT_EQ(HostOpenEvent::intent(Event{.eventId = "odoc", .background = c.variable}), Intent::kInvalid);
  }
  EXPECT_EQ(HostOpenEvent::intent(HostOpenEvent::background()), Intent::kBackground);
}

TEST(HostOpenEvent, RawTextsAndTheParameterCode) {
  for (Intent i : {Intent::kBackground, Intent::kSettings, Intent::kInvalid}) {
    EXPECT_EQ(HostOpenEvent::intentOf(HostOpenEvent::raw(i)), i);
  }
  // Matching is exact: a capital letter or a trailing space is enough to give none.
  for (const char* other : {"", "Background", "settings ", "none"}) EXPECT_EQ(HostOpenEvent::intentOf(other), std::nullopt);
  // The bytes are Q 0x51, n 0x6e, b 0x62 and g 0x67, high byte first.
  EXPECT_EQ(HostOpenEvent::kBackgroundKey, 0x516e6267u);
}

}  // namespace
}  // namespace quornell::localsocket

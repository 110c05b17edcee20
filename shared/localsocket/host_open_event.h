// The intent with which another program opens QuornellHost.
//
// The opener passes it in the environment variable QUORNELL_OPEN_EVENT of the started host: "background"
// starts the host without showing a window; without the variable the host comes to the front (and shows
// its settings window when it is already set up).
//
// On the host's side an open is an Event: an application event ("aevt") with the identifier "oapp" (a
// launch) or "rapp" (a reopen while running), and the background parameter as the opener wrote it (none
// when the opener wrote nothing). intent() reads one: "settings" without the parameter, "background" when
// it holds the background word, "invalid" for anything else (another event, another parameter value).
// kBackgroundKey is the four-character code of that parameter ('Qnbg', first letter in the high byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quornell::localsocket {

struct HostOpenEvent {
  static constexpr std::string_view kEnv = "QUORNELL_OPEN_EVENT";
  static constexpr std::string_view kBackground = "background";
  static constexpr uint32_t kBackgroundKey = uint32_t('Q') << 24 | uint32_t('n') << 16 | uint32_t('b') << 8 | 'g';

  enum class Intent { kBackground, kSettings, kInvalid };

  struct Event {
    std::string eventClass = "aevt";
    std::string eventId = "oapp";  // "oapp": open; "rapp": reopen
    std::optional<std::string> background{};  // the parameter as written; none: not given
  };

  static constexpr std::string_view raw(Intent intent) {
    switch (intent) {
      case Intent::kBackground: return "background";
      case Intent::kSettings: return "settings";
      case Intent::kInvalid: break;
    }
    return "invalid";
  }

  // The intent of a raw text; none for any other text.
  static constexpr std::optional<Intent> intentOf(std::string_view raw) {
    for (Intent i : {Intent::kBackground, Intent::kSettings, Intent::kInvalid}) {
      if (HostOpenEvent::raw(i) == raw) return i;
    }
    return std::nullopt;
  }

  static Intent intent(const Event& event) {
    if (event.eventClass != "aevt" || (event.eventId != "oapp" && event.eventId != "rapp")) return Intent::kInvalid;
    if (!event.background) return Intent::kSettings;
    return *event.background == kBackground ? Intent::kBackground : Intent::kInvalid;
  }

  // The launch event of a host that must not show its settings window.
  static Event background() { return Event{.background = std::string(kBackground)}; }
};

}  // namespace quornell::localsocket

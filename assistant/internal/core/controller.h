// The foreground session controller as the rest of the service sees it.
//
// The controller is the service's single authority over the WeChat chat in front of the user. The socket
// server of ime.sock and screen.sock reports connections, negotiated capabilities and the access switch to
// it, and routes every accepted client message to one of its handlers; the controller answers through the
// server's send functions. Start-up, the draft store and the admin plane use the remaining operations.
//
// Thread safety: every operation takes the controller's own lock and may be called from any thread. The
// socket server calls the setters and handlers under its event lock (one at a time, both links in one
// sequence), except OnScreenTitle, which it calls after releasing that lock. Implementations may call the
// server's send functions from any of these operations: those take only the server's client lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/proto/msg.h"
#include "shared/base/time.h"

namespace quornell::core {

// What the admin plane reads of the two links.
struct Connections {
  bool ime_online = false;
  bool screen_online = false;
  std::string screen_permission;  // "granted", "denied" or "unknown"
  uint64_t revision = 0;          // raised on every change of the three values above
  bool operator==(const Connections&) const = default;
};

// The last chat title read from the screen; empty while access is off.
struct ObservedTitle {
  std::string title;
  base::Time at = base::Time::zero();  // wall-clock time of the read; zero when there is none
  bool operator==(const ObservedTitle&) const = default;
};

class Controller {
 public:
  virtual ~Controller() = default;

  // ---- Configuration and state readers -----------------------------------------------------------
  // The draft panel's page size and the age limit of listed drafts.
  virtual void SetDisplayConfig(int page_size, int max_age_days) = 0;
  // The drafts of a conversation changed: re-show or re-resolve the chat in front.
  virtual void OnDraftChanged(std::string_view conversation_id) = 0;
  // The published coverage token held for the selected or observed conversation may be stale.
  virtual void CoverageChanged() = 0;
  // The conversation id of the chat in front, or empty.
  virtual std::string ActiveForegroundConversation() = 0;
  virtual ObservedTitle LastObservedTitle() = 0;
  virtual Connections ConnectionSnapshot() = 0;

  // ---- Access, connections and capabilities (called by the socket server) -------------------------
  // Access switched: forgets the last title when denied, stops an active write ("account_changed"),
  // clears dismissals and presentation state, advances the epoch and resets.
  virtual void SetAssistantAccess(bool allowed) = 0;
  // What the current clients may do, as last negotiated.
  virtual void SetScreenCaps(bool advice, bool drafts, bool progress) = 0;
  virtual void SetScreenResults(bool result) = 0;
  virtual void SetIMEPick(bool granted) = 0;
  virtual void SetIMEGenerate(bool granted) = 0;
  virtual void SetPresentation(bool granted) = 0;
  virtual void SetIMEWriteStream(bool granted) = 0;
  // Which clients are current. A non-empty `permission` replaces the stored screen permission.
  virtual void SetOnline(bool ime_online, bool screen_online, std::string_view permission) = 0;

  // ---- Client messages (routed by the socket server) ----------------------------------------------
  virtual void ScreenStatus(std::string_view permission) = 0;
  // From "ime.context_changed", in this order: anchor (absent when not sent), field emptiness (absent
  // counts as not busy), then the change itself.
  virtual void SetHintAnchor(const std::optional<proto::Anchor>& anchor) = 0;
  virtual void SetInputEmpty(std::optional<bool> empty) = 0;
  virtual void OnIMEContext(std::string_view reason, uint64_t ime_gen) = 0;

  virtual void OnIMETab(const proto::Msg& msg) = 0;
  virtual void OnPage(const proto::Msg& msg) = 0;  // "ime.page" and "hint.page"
  virtual void OnIMEReopen(const proto::Msg& msg) = 0;
  virtual void OnIMEDismiss(const proto::Msg& msg) = 0;
  virtual void OnDismissDraft(const proto::Msg& msg) = 0;  // "ime.dismiss_draft" and "hint.dismiss_draft"
  virtual void OnIMEGenerate(const proto::Msg& msg) = 0;
  virtual void OnIMEInserted(const proto::Msg& msg) = 0;
  virtual void OnPresentation(const proto::Msg& msg) = 0;
  // Releases the controller's lock around the title match; may block for the matcher's time-out.
  virtual void OnScreenTitle(const proto::Msg& msg) = 0;
  virtual void OnScreenTitleFailed(const proto::Msg& msg) = 0;
  // "ime.write.ready", "ime.write.begun", "ime.write.applied" and "ime.write.stop".
  virtual void DispatchIMEWriteMessage(const proto::Msg& msg) = 0;
};

}  // namespace quornell::core

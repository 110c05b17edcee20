// The input method's side of the link to the assistant on ime.sock: what is offered, what is in flight.
//
// ImeState remembers the assistant's current offer (an armed draft list or a shown panel), the one user
// request in flight (a pick, a reopen or a manual generate), the offer the user dismissed, the granted
// capabilities and the generation of the input context. It applies every message the assistant sends,
// reports context changes and presentation state, and answers the key logic with what may be done now.
// Requests (pick, dismiss, page, reopen, generate, continued typing) send one message each; picks,
// reopens and generates arm a time-out on the main queue.
//
// Main thread only: the socket callbacks hop to the main queue through `main`, and time-outs run there.
// A message that fails a check is dropped without a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/support/log.h"
#include "input-method/textclient/caret_band.h"
#include "shared/base/json.h"
#include "shared/localsocket/socket_client.h"

namespace quornell::im::link {

using textclient::HintAnchor;

// The key logic of the input controller that made a request; held weakly.
class DraftTarget {
 public:
  virtual ~DraftTarget() = default;
  virtual bool hasCompositionNow() = 0;
  virtual bool canReopenNow() = 0;
  virtual bool canPeekNow() = 0;
  virtual bool canInsertNow() = 0;
  virtual bool insert(const std::string& text) = 0;
  virtual void clearPlaceholder() = 0;
};

struct DraftPresentation {
  std::optional<HintAnchor> anchor;
  std::optional<bool> empty;
  bool composing = false;
  bool selectable() const { return anchor.has_value() && empty == true && !composing; }
  friend bool operator==(const DraftPresentation&, const DraftPresentation&) = default;
};

// One-shot delayed tasks on the main queue; the handle cancels its task when dropped.
class MainTimers {
 public:
  virtual ~MainTimers() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual void after(double seconds, std::function<void()> task) = 0;
};

// What ImeState hands to the auto-write controller; the do-nothing default until it exists.
class AutoWriteHooks {
 public:
  virtual ~AutoWriteHooks() = default;
  virtual void stop(std::string_view /*reason*/) {}
  virtual void handle(std::string_view /*type*/, const base::Json& /*msg*/) {}
};

class AutoWriteController;

class ImeState {
 public:
  struct Armed {
    uint64_t epoch = 0;
    double expiresMs = 0;
    int count = 1;
    bool tab = true;
  };
  struct Panel {
    uint64_t epoch = 0;
    double expiresMs = 0;
  };
  struct Pending {
    uint64_t id = 0, epoch = 0, gen = 0;
    std::weak_ptr<DraftTarget> target;
    double sentAt = 0;
  };
  struct Dismissed {
    uint64_t epoch = 0, gen = 0;
    std::weak_ptr<DraftTarget> target;
  };
  struct Reopening {
    uint64_t id = 0, epoch = 0, gen = 0;
    bool empty = true;
    std::weak_ptr<DraftTarget> target;
    double sentAt = 0;
  };
  struct Generating {
    uint64_t id = 0, gen = 0;
    std::weak_ptr<DraftTarget> target;
  };

  static constexpr double pendingTimeout = 1.5;
  static constexpr double generateTimeout = 3.0;
  // The capabilities offered in "hello"; `withWriteStream` adds "ime.write.stream.v1".
  static std::vector<std::string> capabilities(bool withWriteStream);

  ImeState(localsocket::MessageSink& sink, MainTimers& main, support::LogSink& log);
  ~ImeState();
  ImeState(const ImeState&) = delete;
  ImeState& operator=(const ImeState&) = delete;

  // Installs the client's callbacks (each hops to the main queue) and starts it.
  void attach(localsocket::SocketClient& client, std::string build);
  // The link came up (main thread): sends "hello".
  void connectedNow();
  void disconnected();
  void handle(const base::Json& msg);

  void contextChanged(std::string_view reason, std::optional<HintAnchor> anchor, std::optional<bool> empty);
  void present(const DraftPresentation& presentation);

  std::optional<Armed> armedNow() const;
  std::optional<Panel> panelNow() const;
  std::optional<uint64_t> dismissibleEpochNow() const;

  // Requests.
  void tabSwallowed(const Armed& armed, const std::shared_ptr<DraftTarget>& target, std::optional<int> index);
  void dismiss(uint64_t epoch, const std::shared_ptr<DraftTarget>& target);
  void page(uint64_t epoch, int delta);
  bool reopen(const std::shared_ptr<DraftTarget>& target, bool empty = true);
  bool generate(const std::shared_ptr<DraftTarget>& target, std::optional<HintAnchor> anchor);
  void continuedInput(bool isSendKey);

  bool inFlight() const { return pending_ || reopening_ || generating_; }
  // Whether the given target made the request in flight.
  bool generatingFor(const DraftTarget* target) const;
  bool reopeningFor(const DraftTarget* target) const;

  // Read-only state.
  uint64_t gen() const { return gen_; }
  bool connected() const { return connected_; }
  bool pickEnabled() const { return pickEnabled_; }
  bool generateEnabled() const { return generateEnabled_; }
  bool presentationEnabled() const { return presentationEnabled_; }
  bool writeStreamEnabled() const { return writeStreamEnabled_; }
  bool presentationNeedsContext() const { return presentationNeedsContext_; }
  const std::optional<Pending>& pending() const { return pending_; }
  const std::optional<Reopening>& reopening() const { return reopening_; }
  const std::optional<Generating>& generating() const { return generating_; }
  const std::optional<Dismissed>& dismissed() const { return dismissed_; }
  const std::optional<Armed>& armed() const { return armed_; }
  const std::optional<Panel>& panel() const { return panel_; }
  uint64_t latestEpoch() const { return latestEpoch_; }
  std::optional<uint64_t> blockedEpoch() const { return blockedEpoch_; }
  uint64_t presentationSeq() const { return presentationSeq_; }
  bool autoWrittenActive() const { return autoWrittenActive_; }
  void setAutoWrittenActive(bool v) { autoWrittenActive_ = v; }

  std::function<bool()> frontmostIsWeChat = [] { return false; };
  std::function<double()> clock;
  // The one auto-write controller; it reads `gen` and `clock` of this state.
  AutoWriteController& autoWrite() { return *autoWriteController_; }
  // Called after a completed auto-write.
  void autoWriteCompleted();

 private:
  void helloAck(const base::Json& msg);
  void offer(const base::Json& msg);
  void cancel(const base::Json& msg);
  void insert(const base::Json& msg);
  void generateAck(const base::Json& msg);
  void disarm();
  void clearPending();
  void clearReopening();
  void clearAll();
  void send(const base::Json& msg) { sink_.send(msg); }
  double now() const { return clock(); }
  bool basicOfferChecks(const base::Json& msg, bool needPick) const;

  localsocket::MessageSink& sink_;
  MainTimers& main_;
  support::LogSink& log_;
  std::shared_ptr<ImeState*> alive_;
  std::string build_;
  std::unique_ptr<AutoWriteController> autoWriteController_;
  AutoWriteHooks* autoWrite_;

  uint64_t gen_ = 0;
  std::optional<Armed> armed_;
  std::optional<Panel> panel_;
  std::optional<Pending> pending_;
  std::optional<Dismissed> dismissed_;
  bool autoWrittenActive_ = false;
  std::optional<Reopening> reopening_;
  bool pickEnabled_ = false, generateEnabled_ = false, presentationEnabled_ = false;
  bool writeStreamEnabled_ = false, presentationNeedsContext_ = false;
  std::optional<DraftPresentation> lastPresentation_;
  base::Json presentationMsg_;  // the last "ime.presentation" sent, reused by the next
  uint64_t presentationSeq_ = 0;
  std::optional<Generating> generating_;
  uint64_t latestEpoch_ = 0;
  std::optional<uint64_t> blockedEpoch_;
  uint64_t nextID_ = 0;
  bool connected_ = false;
  bool offerWriteStream_ = true;
};

// A reason to be logged: unchanged when 1..32 ASCII letters, digits or "_", else "other".
std::string logReason(const base::Json& value);
// The anchor as the wire's {"dx","dy","h"} object.
base::Json anchorJson(const HintAnchor& anchor);

}  // namespace quornell::im::link

// Auto-write on the input method's side: the assistant types a draft into WeChat's input box.
//
// AutoWriteController answers whether the focused field is fit for a write (prepare), accepts or refuses
// one write grant (begin), inserts each streamed chunk at the expected place after checking that the
// field still holds exactly what this write typed (append), plays a "playback" chunk back one grapheme
// cluster per 30 ms tick, and stops the write the moment anything is off. Every length and offset counts
// UTF-16 code units. Main thread only; ImeState owns the one controller and hands it the "ime.write.*"
// messages while "ime.write.stream.v1" is granted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/link/ime_state.h"

namespace quornell::im::link {

struct AutoWriteClientState {
  std::string contextId;
  uint64_t editRevision = 0;
  std::optional<bool> reliableEmpty;
  bool composing = false;
  bool selEmpty = false;
  bool inInputBand = false;
  bool bundleOK = false;
  std::optional<int64_t> caretUTF16;
  std::optional<int64_t> totalLengthUTF16;

  bool ready() const { return reliableEmpty == true && !composing && selEmpty && inInputBand && bundleOK; }
};

// The input controller that owns the presentation.
class AutoWriteTarget {
 public:
  virtual ~AutoWriteTarget() = default;
  virtual AutoWriteClientState autoWriteClientState() = 0;
  virtual std::optional<std::string> readOwnedPrefix(int64_t lengthUTF16) = 0;
  virtual bool insertAutoWriteText(const std::string& text) = 0;
};

class AutoWriteController : public AutoWriteHooks {
 public:
  static constexpr const char* capability = "ime.write.stream.v1";
  static constexpr double defaultPlaybackIntervalMs = 30;
  enum class Mode { live, whole, playback };

  AutoWriteController(localsocket::MessageSink& sink, support::LogSink& log) : sink_(sink), log_(log) {}

  std::function<double()> clock = [] { return 0.0; };
  std::function<uint64_t()> currentImeGen = [] { return uint64_t{0}; };
  std::function<void()> onWriteCompleted;
  std::weak_ptr<AutoWriteTarget> activeTarget;

  void handlePrepare(const base::Json& msg);
  void handleBegin(const base::Json& msg);
  void handleAppend(const base::Json& msg);
  void handleFinish(const base::Json& msg);
  void handleRemoteStop(const base::Json& msg);
  void cancelLocal(std::string_view reason) { stop(reason); }
  bool isWriting() const { return grant_.has_value(); }
  bool tickPlayback();

  // AutoWriteHooks.
  void stop(std::string_view reason) override;
  void handle(std::string_view type, const base::Json& msg) override;

 private:
  struct Grant {
    std::string writeId, grantId, contextId;
    uint64_t editRevision = 0, imeGen = 0;
    double expiresAtMs = 0;
    Mode mode = Mode::live;
    uint64_t nextExpectedSeq = 1, lastAckedSeq = 0;
    std::string lastAckedText;
    int64_t appliedUTF16 = 0;
    std::string ownedText;
    bool sourceFinished = false;
    uint64_t pendingPlaybackSeq = 0;
    std::string pendingPlaybackText;
    std::vector<std::string> playbackClusters;
    size_t playbackIndex = 0;
  };
  bool fieldCheck();
  void applied(uint64_t seq);
  void complete();

  localsocket::MessageSink& sink_;
  support::LogSink& log_;
  std::optional<Grant> grant_;
};

// The extended grapheme clusters of a UTF-8 text, each as a string.
std::vector<std::string> graphemeClusters(std::string_view text);

}  // namespace quornell::im::link

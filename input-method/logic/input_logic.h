// The key decision logic of one input controller.
//
// For every key event the controller receives, InputLogic decides in a fixed order whether the key is a
// draft key (pick, page, dismiss, reopen, generate: taken, with a request on the draft link), goes to Rime
// (possibly taken for candidate navigation) or passes to the application. It redraws the marked text and
// the candidate window after each change, reports the input box's presentation to the draft link, and
// is the DraftTarget through which the link inserts an accepted draft in place of its "…" placeholder.
//
// Made with make() (the draft link holds it weakly). Main thread only; the shared ModifierTracker and the
// draft state are touched by every InputLogic of the process, always from the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input-method/link/ime_state.h"
#include "input-method/logic/candidate_grid.h"
#include "input-method/logic/candidate_ui.h"
#include "input-method/rime/keys.h"
#include "input-method/rime/session.h"
#include "input-method/settings/preference_loader.h"
#include "input-method/settings/preferences.h"
#include "input-method/support/environment.h"
#include "input-method/support/log.h"
#include "input-method/textclient/caret_band.h"
#include "input-method/textclient/text_client.h"

namespace quornell::im::logic {

class InputLogic;
using textclient::CandidateGeometryPhase;
using textclient::Rect;
using textclient::TextClient;

class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  virtual bool crashGuarded() const = 0;
  virtual bool maintenanceBusy() const = 0;
};

struct KeyCounters {
  int swallowed = 0, passed = 0, charsMismatch = 0;
};

inline constexpr const char* kPlaceholder = "…";
inline constexpr int64_t kMaxAppTabChars = 8;

class InputLogic : public link::DraftTarget,
                   public settings::PreferenceTarget,
                   public CandidateOwner,
                   public std::enable_shared_from_this<InputLogic> {
 public:
  static std::shared_ptr<InputLogic> make(std::unique_ptr<rime::EngineSession> engine, link::ImeState& state,
                                          support::Environment& env, std::weak_ptr<CandidateUI> ui,
                                          link::MainTimers& main, support::LogSink& log);

  void activate(const std::shared_ptr<TextClient>& client);
  void deactivate(const std::shared_ptr<TextClient>& client);
  void commitComposition(const std::shared_ptr<TextClient>& client);
  void inputSourceLeft();
  void close();
  // True when the input method takes the key.
  bool handle(const rime::KeyInput& key, const std::shared_ptr<TextClient>& client);

  std::optional<textclient::HintAnchor> hintAnchor(TextClient& client) { return band_.hintAnchor(client); }
  bool inputEmpty(TextClient& client) { return textclient::CaretBand::inputEmpty(client); }
  // The caret lies in WeChat's input band (the input blocker without the emptiness requirement).
  bool caretInInputBand(TextClient& client) { return !band_.inputBlocker(client, false).has_value(); }

  void refreshUI(TextClient& client);
  void refreshPositions(CandidateGeometryPhase phase);
  void refreshPresentation();
  // CandidateOwner.
  void setCandidatesExpanded(bool expanded) override;
  void scrollPage(bool backward) override;
  void clickCandidate(int index) override;
  void clickGridCandidate(int globalIndex) override;
  std::weak_ptr<CandidateOwner> candidateOwnerHandle() override { return weak_from_this(); }

  // DraftTarget.
  bool hasCompositionNow() override { return engine_->hasComposition(); }
  bool canReopenNow() override;
  bool canPeekNow() override;
  bool canInsertNow() override;
  bool insert(const std::string& text) override { return insertDraft(text); }
  void clearPlaceholder() override;

  // PreferenceTarget.
  void setCandidatePreferences(const settings::CandidatePreferences& prefs) override;
  void setShortcutPreferences(const settings::ShortcutPreferences& prefs) override { shortcuts_ = prefs; }

  // Where a draft goes: none (refused), kNotFoundRange (at the caret / over the placeholder) or a range
  // of up to eight spaces and tabs the application typed itself.
  std::optional<platform::Range> draftReplacement(TextClient& client);
  bool insertDraft(const std::string& text);
  void flushCounters();

  void setStatus(const EngineStatus* status) { status_ = status; }
  KeyCounters& counters() { return counters_; }
  rime::EngineSession& engine() { return *engine_; }
  const std::shared_ptr<TextClient>& client() const { return client_; }
  bool markedVisible() const { return markedVisible_; }
  bool placeholderShown() const { return placeholderShown_; }
  bool tabAbsorbPlaceholder() const { return tabAbsorbPlaceholder_; }
  int keySerial() const { return keySerial_; }
  int keysAtSwallow() const { return keysAtSwallow_; }
  const std::optional<CandidateGrid>& visibleGrid() const { return visibleGrid_; }
  bool expanded() const { return expander_.expanded; }

  static rime::ModifierTracker& tracker();

 private:
  InputLogic(std::unique_ptr<rime::EngineSession> engine, link::ImeState& state, support::Environment& env,
             std::weak_ptr<CandidateUI> ui, link::MainTimers& main, support::LogSink& log);

  void finish(std::string_view reason, std::shared_ptr<TextClient> client);
  void discardComposition(TextClient* client);
  bool decide(const rime::KeyInput& key, TextClient& client, bool generateBlocked, bool reopenBlocked, bool isGen);
  bool decideFlags(const rime::KeyInput& key, TextClient& client);
  std::optional<bool> draftKeys(const rime::KeyInput& key, TextClient& client, bool generateBlocked,
                                bool reopenBlocked, bool isGen);
  // `snap` is the session's state as the key found it.
  std::optional<bool> navigate(const rime::KeyInput& key, const rime::RimeKey& rk, const RimeSnapshot& snap,
                               TextClient& client);
  void commitTail(TextClient& client);
  bool spaceDecision(TextClient& client);
  bool reopenDrafts(TextClient& client);
  void selectDraft(const link::ImeState::Armed& armed, std::optional<int> index, TextClient& client);
  void showPlaceholder(TextClient& client);
  void absorbPlainTab(TextClient& client);
  void clearTabAbsorb();
  void moveCandidate(const RimeSnapshot& snap, int delta, bool byRow);
  void takeCommitInto(TextClient& client);
  bool caretOK(TextClient& client, bool requireEmpty) { return !band_.inputBlocker(client, requireEmpty); }
  static bool hasInsertionPoint(TextClient& client) {
    return textclient::insertionPointIndex(client.selectedRange()).has_value();
  }
  std::shared_ptr<CandidateUI> ui() const;
  bool maintenanceBusy() const { return status_ && status_->maintenanceBusy(); }
  void logExpand(const ExpandTracker::Change& change);

  std::unique_ptr<rime::EngineSession> engine_;
  link::ImeState& state_;
  support::Environment& env_;
  std::weak_ptr<CandidateUI> ui_;
  link::MainTimers& main_;
  support::LogSink& log_;
  textclient::CaretBand band_;
  const EngineStatus* status_ = nullptr;
  KeyCounters counters_;
  std::shared_ptr<TextClient> client_;
  bool markedVisible_ = false;
  ExpandTracker expander_;
  settings::CandidatePreferences prefs_ = settings::CandidatePreferences::common();
  settings::ShortcutPreferences shortcuts_ = settings::ShortcutPreferences::defaults();
  std::optional<CandidateGrid> visibleGrid_;
  bool crashToastShown_ = false;
  int keySerial_ = 0;
  rime::ShiftDeferral shifts_;
  bool placeholderShown_ = false;
  bool tabAbsorbPlaceholder_ = false;
  int keysAtSwallow_ = -1;
};

}  // namespace quornell::im::logic

// Loading the preferences and handing them to the live input logics.
//
// loadCandidatePreferences() (main thread) begins a load with a new generation and marks loading; the
// file is read on the config queue ("quornell.candidate.config"), and the result comes back to the main
// queue, where it is applied only when no newer load began meanwhile: both records (absent ones too) are
// stored, loading is cleared, and every target of the registry gets the loaded record, or `rime` /
// `defaults` for an absent one. A stale result is dropped and loading stays set until the newest load is
// applied. Nothing is logged. All members other than the queue's read run on the main thread; the loader
// must outlive the tasks it posts (it lives for the process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input-method/settings/preferences.h"
#include "input-method/support/poster.h"

namespace quornell::im::settings {

// What a live input logic takes from a load.
class PreferenceTarget {
 public:
  virtual ~PreferenceTarget() = default;
  virtual void setCandidatePreferences(const CandidatePreferences& prefs) = 0;
  virtual void setShortcutPreferences(const ShortcutPreferences& prefs) = 0;
};

class PreferenceLoader {
 public:
  // The live targets at the moment a load is applied.
  using Registry = std::function<std::vector<std::shared_ptr<PreferenceTarget>>()>;

  PreferenceLoader(std::string root, support::Poster& main, support::Poster& config_queue, Registry registry)
      : root_(std::move(root)), main_(main), config_queue_(config_queue), registry_(std::move(registry)) {}

  void loadCandidatePreferences();

  bool candidateConfigurationLoading() const { return loading_; }
  int64_t candidateLoadGeneration() const { return generation_; }
  const std::optional<CandidatePreferences>& loadedCandidatePreferences() const { return candidate_; }
  const std::optional<ShortcutPreferences>& loadedShortcutPreferences() const { return shortcut_; }
  // What a new input logic uses now: the loaded records, or `rime` and `defaults`.
  CandidatePreferences candidatePreferencesInEffect() const;
  ShortcutPreferences shortcutPreferencesInEffect() const;

 private:
  void apply(int64_t generation, std::optional<CandidatePreferences> candidate,
             std::optional<ShortcutPreferences> shortcut);

  const std::string root_;
  support::Poster& main_;
  support::Poster& config_queue_;
  Registry registry_;
  int64_t generation_ = 0;
  bool loading_ = false;
  std::optional<CandidatePreferences> candidate_;
  std::optional<ShortcutPreferences> shortcut_;
};

}  // namespace quornell::im::settings

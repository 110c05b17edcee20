/*
 * Moves the preference records from disk to the live targets in two hops: a task on the config
 * queue reads both, then a task on the main queue stores and hands them out if the generation
 * still matches.
 */
#include "input-method/settings/preference_loader.h"

namespace quornell::im::settings {

void PreferenceLoader::loadCandidatePreferences() {
  const int64_t generation = ++generation_;
  loading_ = true;
  config_queue_.post([this, generation] {
    auto candidate = CandidatePreferences::load(root_);
    auto shortcut = ShortcutPreferences::load(root_);
    main_.post([this, generation, candidate, shortcut] { apply(generation, candidate, shortcut); });
  });
}

void PreferenceLoader::apply(int64_t generation, std::optional<CandidatePreferences> candidate,
                             std::optional<ShortcutPreferences> shortcut) {
  // With loads 1 and 2 overlapping, generation_ is already 2 when the first result arrives, so it
  // is dropped before it can clear loading_.
  if (generation != generation_) return;
  candidate_ = candidate;
  shortcut_ = shortcut;
  loading_ = false;
  for (const auto& target : registry_()) {
    if (!target) continue;
    target->setCandidatePreferences(candidatePreferencesInEffect());
    target->setShortcutPreferences(shortcutPreferencesInEffect());
  }
}

CandidatePreferences PreferenceLoader::candidatePreferencesInEffect() const {
  return candidate_.value_or(CandidatePreferences::rime());
}

ShortcutPreferences PreferenceLoader::shortcutPreferencesInEffect() const {
  return shortcut_.value_or(ShortcutPreferences::defaults());
}

}  // namespace quornell::im::settings

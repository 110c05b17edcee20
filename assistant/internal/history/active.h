// Active candidates: the candidates of the direct-chat drafts that are published now, kept in the history
// database so that the reply trigger engine can offer the same drafts again after a restart.
//
// Every call validates its arguments on the caller's thread ("invalid_request", nothing queued) and then
// waits for the history store's owner thread (store.h), so calls serialise with each other, with the
// store's events and with every other history request. Any thread may call them.
//
//   SaveActive   stores a candidate of media contract version 0 (media drafts: SaveMediaReply, media.h).
//                Saving the same candidate again is a success without a write when its stored body is
//                byte-equal, "history_conflict" otherwise. A save removes the conversation's rows with the
//                same text and the expired ones, and keeps the six newest.
//   Active       the live (unexpired) candidates of a conversation, newest first, at most 6; each row is
//                decoded and cross-checked with its media rows, and one damaged row fails the whole read
//                ("history_unavailable"). Candidates whose withdrawal is pending are left out.
//   DeleteActive a scope, a conversation, or one candidate. With an empty conversation and candidate id it
//                also ends an outstanding revocation gap by deleting every row of every scope.
//
// While a withdrawal ("invalidate") could not be applied, Active and SaveActive answer
// "history: active revocation incomplete" until a scope-wide DeleteActive.
#pragma once

#include <string>
#include <vector>

#include "assistant/internal/draftstate/records.h"
#include "assistant/internal/history/store.h"
#include "shared/base/context.h"

namespace quornell::history {

base::Status SaveActive(Store& store, const base::Context& ctx, const draftstate::Candidate& candidate);
base::Result<std::vector<draftstate::Candidate>> Active(Store& store, const base::Context& ctx,
                                                        const std::string& scope, const std::string& conversation);
base::Status DeleteActive(Store& store, const base::Context& ctx, const std::string& scope,
                          const std::string& conversation, const std::string& candidateId);

// ----- owner-thread operations (also used by the media operations and the store's hooks) -----

// The checks of a save after the gate: times against the store clock, idempotence, conflict, insertion.
base::Status saveActiveOn(Owner& owner, const draftstate::Candidate& normalized, const std::string& body);
base::Result<std::vector<draftstate::Candidate>> activeOn(Owner& owner, const std::string& scope,
                                                          const std::string& conversation);
base::Status deleteActiveOn(Owner& owner, const std::string& scope, const std::string& conversation,
                            const std::string& candidateId);

// The "restore" check: the record's scope and conversation hold a live active candidate, read as Active
// reads it, with the same history id, candidate id, text, creation and expiry time.
base::Result<bool> restoreByActive(Owner& owner, const Record& record, const Candidate& cand);

// Adds the open-time checks of the active and media tables and the restore check to `hooks`.
void addActiveHooks(StoreHooks& hooks);
// The hooks the service opens its history store with; the same as standardHooks(), which the store's
// options use by default.
//   Store::Options options; options.hooks = historyHooks(); Store::open(folder, options);
StoreHooks historyHooks();

}  // namespace quornell::history

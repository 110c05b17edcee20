// The generation history store behind the interfaces other components hold of it: the trigger engine's
// history sink, the service's draft ledger and the auto-write coordinator's write ledger; and the history
// name repair as the service runs it.
//
// The adapters hold only a reference to the store (which must outlive them), pass every argument on and
// every error back unchanged, and run on the caller's task; none retries. An unavailable store answers
// "history_unavailable" to every request and refuses every event, which reaches the callers as such.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "assistant/internal/core/write_ledger.h"
#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/history/active.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/service/engine_cell.h"
#include "assistant/internal/service/ledger.h"
#include "assistant/internal/service/scope.h"
#include "assistant/internal/trigger/engine.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/recovery.h"

namespace quornell::service {

// One object stands behind three interfaces, so events, incomplete marks and the name repair that
// arrive through different interface pointers all reach the same store.
class HistorySinkAdapter final : public trigger::HistorySink,
                                 public trigger::ReasonedHistorySink,
                                 public trigger::NameRepairHistorySink {
 public:
  // `clock` times the name repair's look-ups and its ticker.
  explicit HistorySinkAdapter(history::Store& store, base::Clock& clock = base::system_clock())
      : store_(store), clock_(clock) {}
  void MarkIncomplete() override { store_.MarkIncomplete(); }
  // False means that the store refused the event, as an unavailable one does; the event is not
  // kept here for a later attempt.
  bool Submit(const history::Event& event) override { return store_.Submit(event); }
  void MarkIncompleteReason(std::string_view reason) override { store_.MarkIncompleteReason(reason); }
  // Both functions are taken by value and moved on, so the repair owns them for its whole run. The
  // call lasts as long as the repair does and occupies the caller's task until then.
  void RunNameRepair(const base::Context& ctx, history::NameScopeFn scope, history::NameLookupFn lookup) override {
    history::RunNameRepair(store_, ctx, std::move(scope), std::move(lookup), clock_);
  }

 private:
  history::Store& store_;
  // Borrowed like the store: a clock passed in must outlive the adapter.
  base::Clock& clock_;
};

// The trigger engine's active candidates and media coverage: the history store's operations of the same
// names.
class HistoryActiveStore final : public trigger::ActiveStore, public trigger::MediaActiveStore {
 public:
  // Explicit, so that a store is not turned into an adapter by accident where one of the
  // interfaces is expected.
  explicit HistoryActiveStore(history::Store& store) : store_(store) {}
  // Scope and conversation together select the candidates; the same conversation id under another
  // scope is another request.
  base::Result<std::vector<draftstate::Candidate>> Active(const base::Context& ctx, const std::string& scope,
                                                          const std::string& conversation_id) override {
    return history::Active(store_, ctx, scope, conversation_id);
  }
  // The three strings have the same type, so a swapped pair would compile and name a different
  // candidate. Keep the order scope, conversation, candidate.
  base::Status DeleteActive(const base::Context& ctx, const std::string& scope, const std::string& conversation_id,
                            const std::string& candidate_id) override {
    return history::DeleteActive(store_, ctx, scope, conversation_id, candidate_id);
  }
  // Takes no separate scope or conversation id, unlike the read and the delete: what the store
  // needs has to be in the candidate itself.
  base::Status SaveActive(const base::Context& ctx, const draftstate::Candidate& candidate) override {
    return history::SaveActive(store_, ctx, candidate);
  }
  // Asks the store afresh at each call. The other methods do not consult it first; on an
  // unavailable store they still make the request and return its error.
  bool Usable() override { return !store_.unavailable(); }
  // The answer has two layers: the Result tells whether the read worked, Found holds the outcome
  // of the look-up. Check the Result first, since a failed read says nothing about whether
  // coverage exists.
  base::Result<history::Found<history::MediaCoverage>> ReadCoverage(const base::Context& ctx,
                                                                    const history::CoverageKey& key) override {
    return history::ReadCoverage(store_, ctx, key);
  }
  base::Result<history::Found<history::MediaCandidate>> ReadMediaCandidate(const base::Context& ctx,
                                                                          const history::CandidateKey& key) override {
    return history::ReadMediaCandidate(store_, ctx, key);
  }
  // Reply, token, dependencies, coverage and targets go to the store in one call. Splitting this
  // into several would let a failure in between leave a candidate saved without the coverage that
  // belongs to it.
  base::Status SaveMediaReply(const base::Context& ctx, const draftstate::Candidate& candidate, const std::string& token,
                              const std::vector<draftstate::MediaDependencyV1>& dependencies,
                              const history::MediaCoverage& coverage,
                              const std::vector<history::MediaTargetRef>& targets) override {
    return history::SaveMediaReply(store_, ctx, candidate, token, dependencies, coverage, targets);
  }
  // Token and digest are both plain strings, so the compiler would not notice them exchanged; the
  // token comes first, as the history function expects.
  base::Status FinalizeMediaReplyCoverage(const base::Context& ctx, const history::CandidateKey& key,
                                          const std::string& token, const std::string& digest) override {
    return history::FinalizeMediaReplyCoverage(store_, ctx, key, token, digest);
  }
  // Takes no candidate: a verdict is recorded with its coverage and targets alone, where
  // SaveMediaReply also brings a reply.
  base::Status CompleteMediaVerdict(const base::Context& ctx, const history::MediaCoverage& coverage,
                                    const std::vector<history::MediaTargetRef>& targets) override {
    return history::CompleteMediaVerdict(store_, ctx, coverage, targets);
  }
  // The caller keeps the position: `after_key` and `limit` go through as given and nothing is
  // remembered here, so each further page needs a new call with a new key.
  base::Result<std::vector<history::MediaRecheckTarget>> ListMediaRecheckTargets(const base::Context& ctx,
                                                                                 const std::string& scope,
                                                                                 const std::string& after_key,
                                                                                 int64_t limit) override {
    return history::ListMediaRecheckTargets(store_, ctx, scope, after_key, limit);
  }
  // Goes from a media source to the candidates, the opposite way from ReadMediaCandidate. It
  // returns keys only; each has the type that ReadMediaCandidate takes to fetch the candidate
  // itself.
  base::Result<std::vector<history::CandidateKey>> MediaCandidatesForSource(
      const base::Context& ctx, const history::MediaTargetRef& ref) override {
    return history::MediaCandidatesForSource(store_, ctx, ref);
  }

 private:
  history::Store& store_;
};

// Lets the service's ledger wiring keep offered drafts in the history store, so that a restart
// over the same folder can offer them again. The wiring's queue has to be closed before the store
// is, because queued work still goes through this reference.
class HistoryDraftLedger final : public DraftLedger {
 public:
  explicit HistoryDraftLedger(history::Store& store) : store_(store) {}
  // The number returned is the ledger id, which a later UpdateLedgerStatus needs.
  base::Result<int64_t> RecordLedgerDraft(const base::Context& ctx, const LedgerRow& row) override;
  base::Status UpdateLedgerStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                  base::Time at) override;
  // Works without an id, for a caller that knows only what the draft says and where it was
  // offered.
  base::Status SupersedeLedgerByText(const base::Context& ctx, std::string_view conversation_id,
                                     std::string_view text, std::string_view status, base::Time at) override;
  base::Result<std::vector<LedgerRow>> ListActiveLedgerDrafts(const base::Context& ctx, base::Time at) override;

 private:
  history::Store& store_;
};

// ReserveWrite turns its expiry (Unix milliseconds) into that instant in the local zone; the other four
// operations go to the auto-write ledger's operations of the same names.
class HistoryWriteLedger final : public core::WriteLedger {
 public:
  explicit HistoryWriteLedger(history::Store& store) : store_(store) {}
  // `final_digest` follows the length; the reservation's own digest is a separate argument of
  // ReserveWrite, so the two may differ.
  base::Status ConfirmWriteApplied(const base::Context& ctx, std::string_view scope, std::string_view conversation_id,
                                   std::string_view write_id, int64_t written_utf16,
                                   std::string_view final_digest) override;
  // Either key is enough: a reservation is found by candidate id with an empty digest, or by
  // digest with an empty candidate id. An expired reservation no longer suppresses.
  base::Result<bool> IsAutoWriteSuppressed(const base::Context& ctx, std::string_view scope,
                                           std::string_view conversation_id, std::string_view candidate_id,
                                           std::string_view text_digest) override;
  base::Status MarkWriteUnknown(const base::Context& ctx, std::string_view scope, std::string_view conversation_id,
                                std::string_view write_id) override;
  // Only for a write known not to have happened, since afterwards the candidate can be written
  // again; an uncertain outcome belongs to MarkWriteUnknown.
  base::Status ReleaseConfirmedUnwritten(const base::Context& ctx, std::string_view scope,
                                         std::string_view conversation_id, std::string_view write_id) override;
  // Comes before the write itself, and its `write_id` is what the confirming, marking and
  // releasing calls must repeat. Six neighbouring arguments are string views, so a mistaken order
  // would still compile.
  base::Status ReserveWrite(const base::Context& ctx, std::string_view scope, std::string_view conversation_id,
                            std::string_view write_id, std::string_view candidate_id, std::string_view text_digest,
                            std::string_view source, int64_t expiry_unix_ms) override;

 private:
  history::Store& store_;
};

}  // namespace quornell::service

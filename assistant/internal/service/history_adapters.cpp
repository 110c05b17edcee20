/*
 * Carries draft-ledger and write-ledger requests over to the history module's free functions,
 * adding the store as their first argument. Callers pass string views; most methods copy them into
 * strings of their own for the call, and ReserveWrite is the one that gathers its arguments into a
 * record first. Nothing is remembered between calls, so whatever links a reservation to its later
 * confirmation or release lies in the store.
 */
#include "assistant/internal/service/history_adapters.h"

#include <string>
#include <utility>

#include "assistant/internal/history/autowrite.h"
#include "assistant/internal/history/ledger.h"
#include "assistant/internal/history/namerepair.h"

namespace quornell::service {

// ---- Draft ledger ----------------------------------------------------------------------------------

base::Result<int64_t> HistoryDraftLedger::RecordLedgerDraft(const base::Context& ctx, const LedgerRow& row) {
  // The `history::` prefix is needed here and in the methods below: an unqualified call would find
  // the member of the same name and not the free function.
  return history::RecordLedgerDraft(store_, ctx, row);
}

base::Status HistoryDraftLedger::UpdateLedgerStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                                    base::Time at) {
  // Names the row by its ledger id, so it serves a caller that has already learnt the id;
  // SupersedeLedgerByText is the way for one that has only the text.
  return history::UpdateLedgerStatus(store_, ctx, id, std::string(status), at);
}

base::Status HistoryDraftLedger::SupersedeLedgerByText(const base::Context& ctx, std::string_view conversation_id,
                                                       std::string_view text, std::string_view status,
                                                       base::Time at) {
  // Conversation and text take the place of an id here, so the text has to be passed exactly as
  // the caller has it; the adapter does not trim or normalize it.
  return history::SupersedeLedgerByText(store_, ctx, std::string(conversation_id), std::string(text),
                                        std::string(status), at);
}

base::Result<std::vector<LedgerRow>> HistoryDraftLedger::ListActiveLedgerDrafts(const base::Context& ctx,
                                                                               base::Time at) {
  // The instant is the caller's: the adapter reads no clock, so a test or a restart can choose the
  // moment the list is made for.
  return history::ListActiveLedgerDrafts(store_, ctx, at);
}

// ---- Write ledger ----------------------------------------------------------------------------------

base::Status HistoryWriteLedger::ConfirmWriteApplied(const base::Context& ctx, std::string_view scope,
                                                     std::string_view conversation_id, std::string_view write_id,
                                                     int64_t written_utf16, std::string_view final_digest) {
  // Scope, conversation and write id are the same three values that ReserveWrite was given; they
  // are how a confirmation finds its reservation.
  return history::ConfirmWriteApplied(store_, ctx, std::string(scope), std::string(conversation_id),
                                      std::string(write_id), written_utf16, std::string(final_digest));
}

base::Result<bool> HistoryWriteLedger::IsAutoWriteSuppressed(const base::Context& ctx, std::string_view scope,
                                                             std::string_view conversation_id,
                                                             std::string_view candidate_id,
                                                             std::string_view text_digest) {
  // A failed look-up comes back as an error, not as false, so a caller has to test the result
  // before reading the answer. Taking an error for "not suppressed" would permit a write that
  // nobody has checked.
  return history::IsAutoWriteSuppressed(store_, ctx, std::string(scope), std::string(conversation_id),
                                        std::string(candidate_id), std::string(text_digest));
}

base::Status HistoryWriteLedger::MarkWriteUnknown(const base::Context& ctx, std::string_view scope,
                                                  std::string_view conversation_id, std::string_view write_id) {
  // For a write whose outcome is not known; it takes no length or digest, unlike
  // ConfirmWriteApplied, which reports both.
  return history::MarkWriteUnknown(store_, ctx, std::string(scope), std::string(conversation_id),
                                   std::string(write_id));
}

base::Status HistoryWriteLedger::ReleaseConfirmedUnwritten(const base::Context& ctx, std::string_view scope,
                                                           std::string_view conversation_id,
                                                           std::string_view write_id) {
  // Releasing a write that is still only reserved lifts its suppression, so the same candidate may
  // be written again.
  return history::ReleaseConfirmedUnwritten(store_, ctx, std::string(scope), std::string(conversation_id),
                                            std::string(write_id));
}

base::Status HistoryWriteLedger::ReserveWrite(const base::Context& ctx, std::string_view scope,
                                              std::string_view conversation_id, std::string_view write_id,
                                              std::string_view candidate_id, std::string_view text_digest,
                                              std::string_view source, int64_t expiry_unix_ms) {
  history::WriteLedgerEntry e;
  e.Scope = std::string(scope);
  e.ConversationID = std::string(conversation_id);
  e.WriteID = std::string(write_id);
  e.CandidateID = std::string(candidate_id);
  e.TextDigest = std::string(text_digest);
  e.Source = std::string(source);
  // The value must be milliseconds: 60,000 is one minute after the Unix epoch. A present-day count
  // of seconds would land soon after the epoch, long past, and the reservation would suppress
  // nothing. The change to local time alters the zone, not the instant.
  e.ExpiresAt = base::Time::from_unix_ms(expiry_unix_ms).local();
  return history::ReserveWrite(store_, ctx, e);
}

}  // namespace quornell::service

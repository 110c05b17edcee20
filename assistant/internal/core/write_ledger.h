// The write ledger of the auto-write coordinator: the durable record of the writes into the chat's input
// field that the service starts by itself, so that one draft (or one text) is never written automatically
// twice while it is still offered, also across restarts.
//
// Every operation takes the auto-write scope (the history root, or "default") and the conversation id.
// A write is known by the coordinator's write id; `text_digest` is empty or 64 lower-case hex digits.
// Implementations are thread-safe and may block for the time of one storage request.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::core {

class WriteLedger {
 public:
  virtual ~WriteLedger() = default;

  // The write reached the input field: `written_utf16` units confirmed, `final_digest` (when not empty)
  // the digest of the final text.
  virtual base::Status ConfirmWriteApplied(const base::Context& ctx, std::string_view scope,
                                           std::string_view conversation_id, std::string_view write_id,
                                           int64_t written_utf16, std::string_view final_digest) = 0;
  // Whether an unexpired write of the conversation names the candidate id or the text digest.
  virtual base::Result<bool> IsAutoWriteSuppressed(const base::Context& ctx, std::string_view scope,
                                                   std::string_view conversation_id, std::string_view candidate_id,
                                                   std::string_view text_digest) = 0;
  // A reserved write ended without a confirmed unit.
  virtual base::Status MarkWriteUnknown(const base::Context& ctx, std::string_view scope,
                                        std::string_view conversation_id, std::string_view write_id) = 0;
  // Forgets a reservation that wrote nothing.
  virtual base::Status ReleaseConfirmedUnwritten(const base::Context& ctx, std::string_view scope,
                                                 std::string_view conversation_id, std::string_view write_id) = 0;
  // Reserves a write before it starts; `expiry_unix_ms` is a wall-clock instant in Unix milliseconds.
  virtual base::Status ReserveWrite(const base::Context& ctx, std::string_view scope, std::string_view conversation_id,
                                    std::string_view write_id, std::string_view candidate_id,
                                    std::string_view text_digest, std::string_view source,
                                    int64_t expiry_unix_ms) = 0;
};

}  // namespace quornell::core

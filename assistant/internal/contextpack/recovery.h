// Recovery evidence: the state of a conversation a draft answers (its anchor and the window before it,
// without texts), derived from the context window the assembly read. Pure functions.
#pragma once

#include <string>
#include <utility>

#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/draftstate/records.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

// The reference of an item of `conversation_id` that carries `fromSelf`; any other item gives the empty
// reference. The flag tells whether the reference is valid.
std::pair<draftstate::Ref, bool> recoveryRef(const std::string& conversation_id, const Item& item);
// Identity id, version id and content hash non-blank, and a sent time.
bool validRecoveryRef(const draftstate::Ref& r);
bool sameRecoveryRef(const draftstate::Ref& a, const draftstate::Ref& b);
// By time; at equal times by identity id.
bool recoveryLess(const draftstate::Ref& a, const draftstate::Ref& b);
bool validRecoveryEvidence(const draftstate::Evidence& e);

// The evidence of a "get_message_context" window asked for `window_size` messages before `requested`.
// Fails with errRecoveryIncomplete (and gives empty evidence) unless the window proves itself complete.
base::Result<draftstate::Evidence> recoveryFromContext(const ContextResult& window, const std::string& conversation_id,
                                                       int64_t window_size, const MessageRef& requested);

}  // namespace quornell::contextpack

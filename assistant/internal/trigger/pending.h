// Pending messages as event handling builds and orders them.
#pragma once

#include <vector>

#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/records.h"

namespace quornell::trigger {

// A media-refresh event: new evidence of a voice or image message.
bool is_media_refresh(const dataplanectl::Event& ev);
// The pending message of an incoming message event.
contextpack::Pending pending_from_event(const dataplanectl::Event& ev);
// The order of a conversation's pending list: by sort sequence when both have one, else by sent time,
// and at equal times by event sequence, then version id.
bool pending_before(const contextpack::Pending& a, const contextpack::Pending& b);
// Puts `p` in the list in place of the entry with its identity (or at the end when there is none),
// sorts the list stably and keeps its last `limit` entries.
void add_pending(std::vector<contextpack::Pending>& list, const contextpack::Pending& p, size_t limit);

}  // namespace quornell::trigger

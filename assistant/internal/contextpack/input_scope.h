// The pure steps of reading inside a certified input session: copying and bounding arguments, judging a
// context window against the certified window, telling whether a result's meta vouches for the snapshot,
// and the signatures that a later replay compares byte for byte.
//
// Every function is pure and thread-safe. Numbers in arguments are read as numbers of any kind and
// truncated toward zero; a missing or non-numeric count is 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

// A deep copy of a tool's arguments, so the session never alters the caller's value.
Json copyArgs(const Json& args);

// Whether a read's meta shows the snapshot's authority at `head`: a top-level
// completeThroughMessageCommitSeq equal to it, else exactly one "wechat" source bound whose head and
// projection are both complete through it.
bool authorityMeta(const Json& meta, int64_t head);

// The signature of a read's items and shape: {"Refs":[{"Conv","Ref","At","Self","Kind"}...],
// "Shape":{"hasMoreBefore","hasMoreAfter","candidateTruncated"}} in one canonical encoding.
std::string inputSignature(const std::vector<Item>& items, const Json& data);
// inputSignature for a recorded read; for a context read, a side of the window that is already full does
// not sign its "more" flag.
std::string queryInputSignature(std::string_view tool, const Json& args, const std::vector<Item>& items,
                                const Json& data);
// The meaning of a data result: volatile members removed at every depth, keys sorted, canonical text.
std::string semanticRead(const Json& value);

// Narrows the time filters of a search of exactly the certified conversation to the certified window.
void boundOwnSearch(const dataplanectl::ConversationInput& cert, Json& args);

// What contextWithinScope makes of a context window.
struct ScopedContext {
  Json data;             // the data to use from here on (rewritten when clipped)
  bool scoped = false;   // the anchor lies in the certified conversation
  bool clipped = false;  // the window reaches down to the certificate's lower bound
};
// Checks a get_message_context result against its arguments and the certified window; clips a window of
// the certified conversation to it. ErrInputPending when its completeness cannot be shown, ErrInputRejected
// for a certified anchor outside the window.
base::Result<ScopedContext> contextWithinScope(const dataplanectl::ConversationInput& cert, const Json& data,
                                               const Json& args);

}  // namespace quornell::contextpack

// The argument objects of the data tools, exactly as context assembly sends them. Times are written in
// UTC with whole seconds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/item.h"
#include "shared/base/time.h"

namespace quornell::contextpack::args {

std::string WholeSecondsUTC(base::Time t);

Json OpenSnapshot(std::string_view consistency);
Json CloseSnapshot(const std::string& token);
// "search_messages" over one conversation with an empty query: the tail of a conversation.
Json SearchTail(const std::string& token, const std::string& conversation_id, std::string_view sort, int page_size,
                base::Time from, base::Time to);
Json MessageContext(const std::string& token, int64_t before, int64_t after, const MessageRef& anchor);
// "hybrid_search" of related history inside one conversation.
Json RelatedSearch(const std::string& token, const std::string& conversation_id, const std::string& query);
// "hybrid_search" of cross-conversation style over the candidates.
Json CrossSearch(const std::string& token, const std::vector<std::string>& candidates, const std::string& query,
                 base::Time from);
// "list_conversations" of direct chats, latest message first; `cursor` only when not empty.
Json ListDirect(const std::string& token, int page_size, base::Time from, const std::string& cursor);

}  // namespace quornell::contextpack::args

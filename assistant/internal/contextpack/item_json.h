// Decoding of the data service's message items and of the tool results that carry them.
//
// The rules are those of a plain record decoder: unknown keys are ignored, an absent or null key leaves
// its member empty, and a key of the wrong type (or a time that is not RFC 3339) makes the whole value
// undecodable. Media summaries are read for what assembly needs of them (kinds, roles, attachment id,
// state digest, version and truncation); evidence records (`matchedEvidence`) are left to the evidence code.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/item.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

// The forms that take a document by rvalue give the same results but move its strings out instead of
// copying them (what is left of the document is only good for destroying).
base::Result<Item> DecodeItem(const Json& value);
base::Result<Item> DecodeItem(Json&& value);
base::Result<MessageRef> DecodeRef(const Json& value);
// The `items` list of a result object; absent or null gives an empty list.
base::Result<std::vector<Item>> DecodeItems(const Json& result);
base::Result<std::vector<Item>> DecodeItems(Json&& result);

// A `get_message_context` result.
struct ContextResult {
  std::vector<Item> items;
  MessageRef anchor;
  std::optional<bool> hasMoreBefore;  // absence is kept
  std::optional<bool> hasMoreAfter;
};
base::Result<ContextResult> DecodeContextResult(const Json& result);
base::Result<ContextResult> DecodeContextResult(Json&& result);

// One conversation of a `list_conversations` result.
struct ConversationEntry {
  std::string conversationId;
  std::string kind;
};
base::Result<std::vector<ConversationEntry>> DecodeConversations(const Json& result);

// Field readers shared by the decoders of this package. Each leaves `out` unchanged when the key is absent
// or null and fails on a value of another type.
namespace jsonfield {
base::Status Str(const Json& obj, std::string_view key, std::string& out);
base::Status Bool(const Json& obj, std::string_view key, bool& out);
base::Status OptBool(const Json& obj, std::string_view key, std::optional<bool>& out);
base::Status Int(const Json& obj, std::string_view key, int64_t& out);
base::Status Time(const Json& obj, std::string_view key, base::Time& out);
base::Status Strings(const Json& obj, std::string_view key, std::vector<std::string>& out);
// The member, or nullptr when absent or null. Fails when `obj` is not an object.
base::Result<const Json*> Member(const Json& obj, std::string_view key);
}  // namespace jsonfield

}  // namespace quornell::contextpack

/*
 * Decodes provider answer bodies into a value, or into a RejectError carrying a short reason word.
 * The public functions parse the body to JSON and run the small readers, which return false for a
 * member of the wrong type but let an absent or null one pass. The verdict path goes further: it
 * checks the envelope, then the stop reason, then the block types, and only then passes the joined
 * text to ParseOutput. No state is shared between calls.
 */
#include "assistant/internal/generate/envelope.h"

#include "assistant/internal/generate/transport.h"

namespace quornell::generate {
namespace {

using base::Json;
using transport::member;
using transport::readInt;
using transport::readString;

base::Error reject(std::string reason) { return RejectError{std::move(reason)}.error(); }

// A member that must be a list of objects when present; nullptr when absent or null.
bool objectList(const Json& obj, std::string_view key, const Json*& out) {
  out = member(obj, key);
  if (out == nullptr || out->is_null()) {
    out = nullptr;
    return true;
  }
  if (!out->is_array()) return false;
  for (const Json& e : *out) {
    // Null elements pass here, so the readers that walk the list must handle null themselves.
    if (!e.is_object() && !e.is_null()) return false;
  }
  return true;
}

// A member that must be an object when present; nullptr when absent or null.
bool object(const Json& obj, std::string_view key, const Json*& out) {
  out = member(obj, key);
  if (out == nullptr || out->is_null()) {
    out = nullptr;
    return true;
  }
  return out->is_object();
}

bool readChoice(const Json& choice, OpenAIAnswer& a, bool full) {
  // A null choice counts as valid and leaves the answer at its defaults, so a body whose only
  // choice is null decodes to empty content.
  if (choice.is_null()) return true;
  const Json* msg = nullptr;
  if (full && !readString(choice, "finish_reason", a.FinishReason)) return false;
  return object(choice, "message", msg) &&
         (msg == nullptr || (readString(*msg, "content", a.Content) &&
                             (!full || readString(*msg, "reasoning_content", a.ReasoningContent))));
}

bool readUsage(const Json& env, OpenAIAnswer& a) {
  const Json* usage = nullptr;
  if (!object(env, "usage", usage)) return false;
  if (usage == nullptr) return true;
  const Json* details = nullptr;
  // The chain stops at the first member of the wrong type. Absent details leave ReasoningTokens at
  // 0.
  return readInt(*usage, "completion_tokens", a.CompletionTokens) &&
         object(*usage, "completion_tokens_details", details) &&
         (details == nullptr || readInt(*details, "reasoning_tokens", a.ReasoningTokens));
}

struct Block {
  std::string Type;
  std::string Text;
};

bool readBlocks(const Json& env, std::vector<Block>& out) {
  const Json* content = nullptr;
  if (!objectList(env, "content", content)) return false;
  if (content == nullptr) return true;
  for (const Json& b : *content) {
    Block block;
    // A null block is kept with an empty Type: parseAnthropic then rejects it as "unknown_block",
    // while anthropicText skips it.
    if (!b.is_null() && !(readString(b, "type", block.Type) && readString(b, "text", block.Text))) return false;
    out.push_back(std::move(block));
  }
  return true;
}

// Maps the stop reason to a fixed set of words, so provider text never reaches the reject reason:
// "refusal" gives "stop_refusal", while an empty or new reason gives "stop_other".
std::string stopWord(const std::string& reason) {
  for (const char* known : {"refusal", "tool_use", "pause_turn", "stop_sequence"}) {
    if (reason == known) return "stop_" + reason;
  }
  return "stop_other";
}

}  // namespace

base::Result<OpenAIAnswer> decodeOpenAI(std::string_view body, bool full) {
  auto env = transport::decodeEnvelope(body);
  if (!env || !env->is_object()) return base::fail(reject("bad_envelope"));
  const Json* choices = nullptr;
  OpenAIAnswer a;
  if (!objectList(*env, "choices", choices) || (full && !readUsage(*env, a))) return base::fail(reject("bad_envelope"));
  if (choices != nullptr) {
    for (const Json& c : *choices) {  // a typed decoder checks every element
      // Later choices are decoded into a throwaway answer, so a malformed second choice rejects
      // the body without its values mixing into the result.
      OpenAIAnswer scratch;
      if (!readChoice(c, scratch, full)) return base::fail(reject("bad_envelope"));
    }
  }
  if (choices == nullptr || choices->empty()) return base::fail(reject("bad_envelope"));
  // The result can be ignored because the loop above already accepted this same element.
  readChoice((*choices)[0], a, full);
  return a;
}

base::Result<Result> parseAnthropic(std::string_view body) {
  auto env = transport::decodeEnvelope(body);
  std::string type, role, stop;
  std::vector<Block> blocks;
  if (!env || !env->is_object() || !readString(*env, "type", type) || !readString(*env, "role", role) ||
      !readString(*env, "stop_reason", stop) || !readBlocks(*env, blocks) || type != "message" ||
      role != "assistant") {
    return base::fail(reject("bad_envelope"));
  }
  // Tested before the blocks, so a cut-off answer that also holds an unknown block reports
  // "truncated".
  if (stop == "max_tokens") return base::fail(reject("truncated"));
  if (stop != "end_turn") return base::fail(reject(stopWord(stop)));
  std::string text;
  for (const Block& b : blocks) {
    if (b.Type == "text") {
      // Joined without a separator, because one verdict JSON may be split across several blocks.
      text += b.Text;
    } else if (b.Type != "thinking" && b.Type != "redacted_thinking") {
      return base::fail(reject("unknown_block"));
    }
  }
  return ParseOutput(text);
}

base::Result<std::string> anthropicText(std::string_view body) {
  auto env = transport::decodeEnvelope(body);
  std::vector<Block> blocks;
  if (!env || !env->is_object() || !readBlocks(*env, blocks)) return base::fail(reject("bad_envelope"));
  std::string text;
  for (const Block& b : blocks) {
    if (b.Type == "text") text += b.Text;
  }
  return text;
}

}  // namespace quornell::generate

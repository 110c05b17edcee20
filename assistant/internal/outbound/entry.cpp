/*
 * Converts an Entry to its JSON line and back. The read helpers share one contract: an absent or
 * null member leaves the output at its default and counts as success, and only a value of the
 * wrong type or range returns false. Numbers that EncodeEntry leaves out therefore come back as
 * their defaults, and DecodeEntry needs a separate test for the one member it insists on, the
 * time.
 */
#include "assistant/internal/outbound/entry.h"

#include "shared/base/json.h"

namespace quornell::outbound {
namespace {

using base::Json;

const base::Error kErrBadEntry = base::Error::sentinel("outbound: bad entry");

const Json* member(const Json& obj, std::string_view key) {
  const Json* v = base::find_member(obj, key, /*folded=*/true);
  return v == nullptr || v->is_null() ? nullptr : v;
}

bool readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  // An unsigned value above INT64_MAX, such as 9223372036854775808, fails this test and is then
  // refused below as unsigned, so it never wraps to a negative count.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer() || v->is_number_unsigned()) return false;
  out = v->get<int64_t>();
  return true;
}

bool readUint(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return true;
  // A negative number is held as signed, so -1 is refused here and not turned into a huge
  // sequence.
  if (!v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

bool readOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  // readInt also succeeds on a missing member and leaves `n` at 0. Without this test an unknown
  // token count would be read as a known 0.
  if (member(obj, key) == nullptr) return true;
  int64_t n = 0;
  if (!readInt(obj, key, n)) return false;
  out = n;
  return true;
}

bool readTime(const Json& obj, std::string_view key, base::Time& out) {
  std::string text;
  if (!readString(obj, key, text)) return false;
  // Tells a missing time from a present one before parsing; `out` stays zero and DecodeEntry
  // refuses the entry.
  if (member(obj, key) == nullptr) return true;
  auto t = base::parse_rfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

std::string EncodeEntry(const Entry& e) {
  base::JsonObjectWriter w;
  w.field("at", e.At.local())
      .field("conversationId", e.ConversationID)
      .field("purpose", e.Purpose)
      .field("requestSeq", e.RequestSeq)
      .field_if_nonempty("provider", e.Provider)
      .field_if_nonempty("model", e.Model)
      .field("requestBytes", e.RequestBytes)
      .field("responseBytes", e.ResponseBytes)
      .field("result", e.Result)
      .field_if_nonempty("toolCalls", e.ToolCalls);
  if (e.InputTokens) w.field("inputTokens", *e.InputTokens);
  if (e.OutputTokens) w.field("outputTokens", *e.OutputTokens);
  w.field_if_nonempty("crossPairs", e.CrossPairs);
  return w.str();
}

base::Result<Entry> DecodeEntry(std::string_view line) {
  base::ReadOptions options;
  options.case_insensitive_keys = true;
  auto doc = base::parse_strict(line, options);
  if (!doc || !doc->is_object()) return base::fail(kErrBadEntry);
  const Json& j = *doc;
  Entry e;
  // The chain stops at the first bad member; the partly filled entry is then dropped.
  bool ok = readTime(j, "at", e.At) && readString(j, "conversationId", e.ConversationID) &&
            readString(j, "purpose", e.Purpose) && readUint(j, "requestSeq", e.RequestSeq) &&
            readString(j, "provider", e.Provider) && readString(j, "model", e.Model) &&
            readInt(j, "requestBytes", e.RequestBytes) && readInt(j, "responseBytes", e.ResponseBytes) &&
            readString(j, "result", e.Result) && readInt(j, "toolCalls", e.ToolCalls) &&
            readOptInt(j, "inputTokens", e.InputTokens) && readOptInt(j, "outputTokens", e.OutputTokens) &&
            readInt(j, "crossPairs", e.CrossPairs);
  if (!ok || e.At.is_zero()) return base::fail(kErrBadEntry);
  return e;
}

}  // namespace quornell::outbound

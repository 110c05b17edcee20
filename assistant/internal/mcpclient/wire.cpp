/*
 * Builds outgoing JSON-RPC text and reads replies in two stages. DecodeReply checks the types of
 * the fields it reads and fills a Reply, keeping structuredContent as raw JSON. CheckToolList or
 * UnwrapToolResult then judges that Reply, and only the latter decodes the tool envelope, so a
 * malformed envelope does not make DecodeReply fail. Neither of them looks at has_error, which is
 * left to the caller.
 */
#include "assistant/internal/mcpclient/wire.h"

#include <algorithm>
#include <set>

#include "assistant/internal/mcpclient/errors.h"

namespace quornell::mcpclient {
namespace {

using base::Json;

// The member `key` of `obj` unless it is absent or null.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = base::find_member(obj, key);
  return (v && !v->is_null()) ? v : nullptr;
}

// A field of a known type; `ok` turns false when the field is there with another type.
struct Fields {
  // Once false, `ok` stays false, so several fields can be read in a row and the flag tested once
  // after the last.
  const Json& obj;
  bool ok = true;

  bool boolean(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) return ok = false;
    return v->get<bool>();
  }
  std::string text(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_string()) {
      ok = false;
      return {};
    }
    return v->get<std::string>();
  }
};

std::optional<int64_t> decode_id(const Json& msg) {
  const Json* v = member(msg, "id");
  if (!v) return 0;
  // The unsigned test comes first because is_number_integer is true for unsigned values too. An id
  // of 9223372036854775808 is refused here instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

bool decode_tools(const Json* tools, std::vector<std::string>& names) {
  if (!tools) return true;
  if (!tools->is_array()) return false;
  for (const Json& tool : *tools) {
    if (tool.is_null()) {
      // A null tool, like one without a name, becomes an empty name. Decoding succeeds and
      // CheckToolList later refuses it as unknown.
      names.emplace_back();
      continue;
    }
    if (!tool.is_object()) return false;
    Fields f{tool};
    names.push_back(f.text("name"));
    if (!f.ok) return false;
  }
  return true;
}

bool decode_result(const Json& result, Reply& r) {
  if (!result.is_object()) return false;
  r.has_result = true;
  // Copied, because the parsed message is gone once DecodeReply returns.
  if (const Json* sc = member(result, "structuredContent")) r.structured_content = *sc;
  Fields f{result};
  r.is_error = f.boolean("isError");
  r.next_cursor = f.text("nextCursor");
  return f.ok && decode_tools(member(result, "tools"), r.tool_names);
}

struct DecodedEnvelope {
  bool ok = false;
  Envelope body;
  std::optional<ToolError> error;
};

std::optional<DecodedEnvelope> decode_envelope(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  DecodedEnvelope e;
  Fields f{v};
  e.ok = f.boolean("ok");
  if (const Json* d = member(v, "data")) e.body.data = *d;
  if (const Json* m = member(v, "meta")) e.body.meta = *m;
  // Checked even when `ok` is true: {"ok":true,"error":{"code":5}} does not decode.
  if (const Json* err = member(v, "error")) {
    if (!err->is_object()) return std::nullopt;
    Fields ef{*err};
    e.error = ToolError{ef.text("code"), ef.boolean("retryable")};
    if (!ef.ok) return std::nullopt;
  }
  if (!f.ok) return std::nullopt;
  return e;
}

}  // namespace

std::string EncodeRequest(int64_t id, std::string_view method, const base::Json& params) {
  base::JsonObjectWriter w;
  w.field("jsonrpc", "2.0").field("id", id).field("method", method).field("params", params);
  return w.str();
}

std::string EncodeNotification(std::string_view method, const base::Json* params) {
  base::JsonObjectWriter w;
  w.field("jsonrpc", "2.0").field("method", method);
  if (params) w.field("params", *params);
  return w.str();
}

std::optional<Reply> DecodeReply(std::string_view line) {
  base::ReadOptions opts;
  opts.allow_duplicates = true;  // a repeated key: the later one counts
  auto msg = base::parse_strict(line, opts);
  if (!msg || !msg->is_object()) return std::nullopt;
  Reply r;
  auto id = decode_id(*msg);
  if (!id) return std::nullopt;
  r.id = *id;
  // An absent or null result leaves has_result false and the reply still decodes, while a result
  // of [] refuses the whole line.
  if (const Json* result = member(*msg, "result"); result && !decode_result(*result, r)) return std::nullopt;
  r.has_error = member(*msg, "error") != nullptr;
  return r;
}

base::Status CheckToolList(const Reply& reply) {
  if (!reply.has_result || !reply.next_cursor.empty()) return base::fail(kErrToolListUnavailable);
  // The views point into reply.tool_names, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& name : reply.tool_names) {
    bool known = std::find(kDataTools.begin(), kDataTools.end(), name) != kDataTools.end();
    if (!known || !seen.insert(name).second) return base::fail(kErrToolListMismatch);
  }
  // All names are known and distinct by now, so equal sizes mean the full set; seven of the eight
  // tools end here.
  if (seen.size() != kDataTools.size()) return base::fail(kErrToolListMismatch);
  return base::ok();
}

base::Result<Envelope> UnwrapToolResult(const Reply& reply) {
  if (!reply.has_result) return base::fail(kErrEmptyResult);
  if (!reply.structured_content) return base::fail(kErrBadStructuredContent);
  auto env = decode_envelope(*reply.structured_content);
  if (!env) return base::fail(kErrBadStructuredContent);
  if (env->ok && !reply.is_error) return std::move(env->body);
  // With `ok` true, isError true and no error object, this gives the unknown code, not retryable.
  return base::fail(MakeToolError(env->error.value_or(ToolError{std::string(kCodeUnknown), false})));
}

}  // namespace quornell::mcpclient

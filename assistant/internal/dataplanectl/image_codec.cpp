/*
 * Writes the request line for one image, decodes the header line that answers it, and checks
 * header and body. Decoding runs from one table that ties each JSON key to the struct member it
 * fills. Client::ReadImageInput calls the functions in a fixed order: encode, decode,
 * ValidImageHeader with the request it sent, and ValidImageBody once the bytes are in. The header
 * check must come before the body is read, because the client sizes its buffer from `bytes`. The
 * failure texts made here do not reach the client's caller, who gets kErrImageInput instead.
 */
#include <ostream>
#include <set>
#include <utility>

#include "assistant/internal/dataplanectl/image.h"
#include "assistant/internal/dataplanectl/json_fields.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;

enum class Kind { kText, kInt };

// Ties a key to its member. Exactly one of `text` and `number` is set, and it must agree with
// `kind`: SetField dereferences the one that `kind` selects without a null check.
struct FieldDef {
  std::string_view name;
  Kind kind;
  std::string ImageInputHeader::*text = nullptr;
  int64_t ImageInputHeader::*number = nullptr;
};

using H = ImageInputHeader;
// A header with a key that has no row here is refused, so a new header field needs its row before
// a service sends it. Names must differ by more than case, since the lookup ignores case and the
// first match wins.
const FieldDef kHeaderFields[] = {
    {"protocol", Kind::kText, &H::protocol},
    {"error", Kind::kText, &H::error},
    {"sourceId", Kind::kText, &H::source_id},
    {"storeId", Kind::kText, &H::store_id},
    {"accountId", Kind::kText, &H::account_id},
    {"conversationId", Kind::kText, &H::conversation_id},
    {"messageIdentityId", Kind::kText, &H::message_identity_id},
    {"messageVersionId", Kind::kText, &H::message_version_id},
    {"contentHash", Kind::kText, &H::content_hash},
    {"attachmentRefId", Kind::kText, &H::attachment_ref_id},
    {"hash", Kind::kText, &H::hash},
    {"sourceHash", Kind::kText, &H::source_hash},
    {"sourceReceiptHash", Kind::kText, &H::source_receipt_hash},
    {"parameterBindingHash", Kind::kText, &H::parameter_binding_hash},
    {"planHash", Kind::kText, &H::plan_hash},
    {"conversionDefinitionHash", Kind::kText, &H::conversion_definition_hash},
    {"conversionId", Kind::kText, &H::conversion_id},
    {"bytes", Kind::kInt, nullptr, &H::bytes},
    {"width", Kind::kInt, nullptr, &H::width},
    {"height", Kind::kInt, nullptr, &H::height},
    {"format", Kind::kText, &H::format},
    {"role", Kind::kText, &H::role},
    {"parentDigest", Kind::kText, &H::parent_digest},
};

// The key must already be in lower case: "sourceid" finds the sourceId row, while "sourceId"
// itself would find nothing.
const FieldDef* FindField(const std::string& lowered_key) {
  for (const FieldDef& def : kHeaderFields) {
    if (base::lower(def.name) == lowered_key) return &def;
  }
  return nullptr;
}

base::Status SetField(ImageInputHeader& header, const FieldDef& def, const Json& value) {
  if (def.kind == Kind::kText) {
    if (!value.is_string()) return base::fail("image header: a text field holds another type");
    header.*def.text = value.get<std::string>();
    return base::ok();
  }
  // The value is wrapped in a one-key object so that the shared field reader can apply its integer
  // rules; a width of 1.5 has to fail the header.
  Json holder = Json::object({{"v", value}});
  detail::Fields f(holder, "image header");
  f.i64("v", header.*def.number);
  if (!f.ok()) return base::fail(f.error());
  return base::ok();
}

}  // namespace

std::string ImageInputHeader::Describe() const { return "[private image metadata]"; }

std::ostream& operator<<(std::ostream& out, const ImageInputHeader& header) {
  return out << header.Describe();
}

base::Result<std::string> EncodeImageRequest(const ImageInputRequest& r) {
  base::JsonObjectWriter w;
  w.field("protocol", r.protocol).field("sourceId", r.source_id).field("storeId", r.store_id);
  w.field("conversationId", r.conversation_id).field("messageIdentityId", r.message_identity_id);
  w.field("messageVersionId", r.message_version_id).field("contentHash", r.content_hash);
  w.field("attachmentRefId", r.attachment_ref_id);
  std::string line = w.str();
  // Measured on the encoded line, so JSON escapes and key names count too: 16,384 bytes pass and
  // 16,385 fail.
  if (line.size() > kMaxImageRequestBytes) return base::fail("image request too long");
  return line;
}

base::Result<ImageInputHeader> DecodeImageHeader(std::string_view line) {
  base::ReadOptions options;
  options.allow_null = false;
  auto doc = base::parse_strict(line, options);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("image header: not an object");
  // Keys absent from the line keep their defaults, "" or 0. ValidImageHeader then turns down a
  // missing protocol, account or byte count.
  ImageInputHeader header;
  std::set<std::string> seen;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    std::string lowered = base::lower(it.key());
    // The set holds lowered keys, because "hash" and "Hash" are different keys to the JSON parser
    // but would fill the same member here.
    if (!seen.insert(lowered).second) return base::fail("image header: repeated key");
    const FieldDef* def = FindField(lowered);
    if (def == nullptr) return base::fail("image header: unknown key");
    if (auto set = SetField(header, *def, it.value()); !set) return base::fail(set.error());
  }
  return header;
}

// The identifiers must echo the request, so an answer about another attachment is refused. The
// range of `bytes` matters beyond the protocol: the client converts it to size_t and reserves that
// much memory, which a negative or huge value would break.
bool ValidImageHeader(const ImageInputHeader& h, const ImageInputRequest& r) {
  return h.protocol == kImageProtocol && h.error.empty() && h.source_id == r.source_id &&
         h.store_id == r.store_id && h.conversation_id == r.conversation_id &&
         h.message_identity_id == r.message_identity_id && h.message_version_id == r.message_version_id &&
         h.content_hash == r.content_hash && h.attachment_ref_id == r.attachment_ref_id &&
         !h.account_id.empty() && h.role == "quality_unknown" && h.bytes >= 1 && h.bytes <= kMaxImageBytes;
}

bool ValidImageBody(const ImageInputHeader& h, std::string_view body) {
  // The size is compared first, so a body of the wrong length is never hashed.
  if (static_cast<int64_t>(body.size()) != h.bytes) return false;
  if (h.hash != base::wire_digest(body)) return false;
  // An empty parent digest is allowed. Otherwise it must be 32 lower-case hex characters: 32 times
  // "a" passes, 32 times "A" or 64 times "a" fails.
  return h.parent_digest.empty() || base::is_lower_hex(h.parent_digest, 32);
}

}  // namespace quornell::dataplanectl

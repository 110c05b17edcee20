// The image input protocol on image.sock.
//
// One exchange per image on a fresh connection: one request line, one strict header line (at most 65,536
// bytes with its line feed), then exactly `bytes` raw bytes (1 to 20,971,520) and the end of the stream.
// The body must hash to the header's "sha256:" digest. Every failure of any kind is the one error
// kErrImageInput with no header and no bytes; a body buffer read before a failure is zeroed first.
//
// The header is private: its text form (ImageInputHeader::Describe, and operator<< for logs and test
// output) is always "[private image metadata]".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::dataplanectl {

inline constexpr std::string_view kImageProtocol = "quornell-image-input-v1";
inline constexpr size_t kMaxImageRequestBytes = 16 * 1024;  // without the line feed
inline constexpr size_t kMaxImageHeaderBytes = 64 * 1024;   // with the line feed
inline constexpr int64_t kMaxImageBytes = 20 * 1024 * 1024;

// `protocol` and `source_id` are set by the client whatever the caller gives.
struct ImageInputRequest {
  std::string protocol;
  std::string source_id;
  std::string store_id;
  std::string conversation_id;
  std::string message_identity_id;
  std::string message_version_id;
  std::string content_hash;
  std::string attachment_ref_id;
};

struct ImageInputHeader {
  std::string protocol;
  std::string error;
  std::string source_id;
  std::string store_id;
  std::string account_id;
  std::string conversation_id;
  std::string message_identity_id;
  std::string message_version_id;
  std::string content_hash;
  std::string attachment_ref_id;
  std::string hash;
  std::string source_hash;
  std::string source_receipt_hash;
  std::string parameter_binding_hash;
  std::string plan_hash;
  std::string conversion_definition_hash;
  std::string conversion_id;
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string format;
  std::string role;
  std::string parent_digest;

  // Always "[private image metadata]".
  std::string Describe() const;
};
std::ostream& operator<<(std::ostream& out, const ImageInputHeader& header);

// A validated image: the header and the body bytes, which the caller owns.
struct ImageInput {
  ImageInputHeader header;
  std::string body;
};

// The request line without its line feed; fails when it would exceed kMaxImageRequestBytes.
base::Result<std::string> EncodeImageRequest(const ImageInputRequest& request);

// Strict decoding of one header line (line feed removed): one object whose keys are known fields matched
// without regard to case, no key repeated even in another case, no null value, nothing after the object.
// It checks the form only; ValidateImageHeader checks the values.
base::Result<ImageInputHeader> DecodeImageHeader(std::string_view line);
// The field checks against the request that can be made before the body is read.
bool ValidImageHeader(const ImageInputHeader& header, const ImageInputRequest& request);
// The checks that need the body: its size and digest, and the form of `parent_digest`.
bool ValidImageBody(const ImageInputHeader& header, std::string_view body);

}  // namespace quornell::dataplanectl

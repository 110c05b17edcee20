// Native images in a draft request (internal to the client): the attachment of the pictures to the
// request body, and the request body that sends them only through the pack's release guard.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"
#include "shared/base/json.h"

namespace quornell::generate {

// The budget and integrity check of a list of native images: at most 50; each dependency valid, of kind
// "image_input", with the body's length, SHA-256 and MD5 as recorded; at most 20,971,520 bytes of base64
// in all. Fails with contextpack::ErrNativeImageBudget or contextpack::ErrInputRejected.
base::Status checkNativeImages(const std::vector<contextpack::NativeImage>& images);

// Rewrites `body["messages"]` so the user message carries the pack's native images after the user text,
// each preceded by its "图片引用：<message identity id>" part. Leaves the body unchanged without images.
// Fails with the check's error, ErrImageProviderChanged (an image recorded for another provider or model)
// or ErrUnsupportedImageProvider.
base::Status nativeContent(base::Json& body, const config::Provider& provider, const std::string& user_text,
                           const contextpack::Pack& pack);

// Overwrites every text of a JSON document with zeros (the built body once it was encoded).
void wipeJson(base::Json& value);

// A request body that carries picture bytes. Each read runs as one step inside the release guard and
// fails with the guard's refusal, the deadline's cause, or "io: read/write on closed pipe" once closed.
// Close() (also run by the destructor) zeroes the bytes. Reads and Close() are serialised by a lock.
class ImageRequestBody {
 public:
  ImageRequestBody(std::string body, base::Context deadline, contextpack::ReleaseGuard guard);
  ~ImageRequestBody();
  ImageRequestBody(const ImageRequestBody&) = delete;
  ImageRequestBody& operator=(const ImageRequestBody&) = delete;

  base::Result<size_t> Read(char* buf, size_t n);
  void Close();

  // The HTTP body over Read(), of the exact length; valid while this object lives.
  base::HttpBody httpBody();

 private:
  std::mutex mu_;
  std::string body_;
  std::optional<size_t> reader_;  // none once closed
  size_t length_;
  base::Context ctx_;
  contextpack::ReleaseGuard guard_;
};

}  // namespace quornell::generate

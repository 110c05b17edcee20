/*
 * Builds the picture parts of a request and streams the encoded body under the release guard.
 * nativeContent checks the pack's images, encodes them in the form the provider kind expects and
 * swaps in a new message list. ImageRequestBody then owns the encoded text and hands it out piece
 * by piece, asking the guard at each read. Because these buffers hold picture data, they are
 * overwritten with zeros on the failure paths and on close.
 */
#include "assistant/internal/generate/native.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/native.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/transport.h"
#include "shared/base/digest.h"

namespace quornell::generate {
namespace {

using base::Json;

const base::Error kErrClosedPipe = base::Error::sentinel("io: read/write on closed pipe");

Json imagePart(const config::Provider& provider, const std::string& format, std::string b64) {
  if (provider.kind == kKindOpenAI) {
    std::string url = "data:image/" + format + ";base64,";
    url += b64;
    // The URL now holds its own copy of the base64 text, so this one is zeroed before it is freed.
    // The other branch moves the text instead.
    transport::wipe(b64);
    return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
  }
  return Json{{"type", "image"},
              {"source", Json{{"type", "base64"}, {"media_type", "image/" + format}, {"data", std::move(b64)}}}};
}

}  // namespace

base::Status checkNativeImages(const std::vector<contextpack::NativeImage>& images) {
  return contextpack::ValidateNativeImages(images);
}

base::Status nativeContent(Json& body, const config::Provider& provider, const std::string& user_text,
                           const contextpack::Pack& pack) {
  std::vector<contextpack::NativeImage> images = pack.Native;
  if (images.empty()) return base::ok();
  if (auto st = checkNativeImages(images); !st) return st;
  // The order is user text, then a reference and a picture for each image: two images give five
  // parts.
  Json parts = Json::array({Json{{"type", "text"}, {"text", user_text}}});
  for (const auto& image : images) {
    const auto& d = *image.Dependency.NativeImage;
    if (d.ProviderID != provider.id || d.Model != provider.model) {
      // Earlier images may already be encoded in `parts`, so it is wiped before returning.
      wipeJson(parts);
      return base::fail(ErrImageProviderChanged);
    }
    if (provider.kind != kKindOpenAI && provider.kind != kKindAnthropic) {
      wipeJson(parts);
      return base::fail(ErrUnsupportedImageProvider);
    }
    parts.push_back(Json{{"type", "text"}, {"text", "图片引用：" + image.Dependency.MessageIdentityID}});
    parts.push_back(imagePart(provider, d.Format, base::base64_encode(*image.Body)));
  }
  Json messages = Json::array();
  if (provider.kind == kKindOpenAI) {
    // The new list replaces the old one, so the system text is carried over from its first
    // message, or is empty if there was none.
    Json system = body["messages"].empty() ? Json("") : body["messages"][0]["content"];
    messages.push_back(Json{{"role", "system"}, {"content", std::move(system)}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
  // Assigned only after every image was accepted, so a failure leaves the messages as they were.
  body["messages"] = std::move(messages);
  return base::ok();
}

void wipeJson(Json& value) {
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    // Unlike memset, explicit_bzero is not optimised away when the string is never read again.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    return;
  }
  if (value.is_structured()) {
    // Visits array elements and object values; object keys are not overwritten.
    for (auto& v : value) wipeJson(v);
  }
}

ImageRequestBody::ImageRequestBody(std::string body, base::Context deadline, contextpack::ReleaseGuard guard)
    : body_(std::move(body)), reader_(0), length_(body_.size()), ctx_(std::move(deadline)), guard_(std::move(guard)) {}

ImageRequestBody::~ImageRequestBody() { Close(); }

base::Result<size_t> ImageRequestBody::Read(char* buf, size_t n) {
  size_t copied = 0;
  // The lock is taken inside the step, so it is not held while the guard decides.
  auto step = [&]() -> base::Status {
    std::lock_guard lock(mu_);
    if (ctx_.done()) return base::fail(ctx_.cause());
    if (!reader_) return base::fail(kErrClosedPipe);
    // With a 10-byte body and n = 4, successive reads return 4, 4, 2 and then 0, which marks the
    // end.
    copied = std::min(n, body_.size() - *reader_);
    std::memcpy(buf, body_.data() + *reader_, copied);
    *reader_ += copied;
    return base::ok();
  };
  if (auto st = guard_(step); !st) return base::fail(st.error());
  return copied;
}

void ImageRequestBody::Close() {
  std::lock_guard lock(mu_);
  // Zeroed before shrink_to_fit, which may free the buffer. Closing twice is harmless.
  transport::wipe(body_);
  body_.shrink_to_fit();
  reader_.reset();
}

base::HttpBody ImageRequestBody::httpBody() {
  return base::HttpBody{length_, [this](char* buf, size_t n) { return Read(buf, n); }};
}

}  // namespace quornell::generate

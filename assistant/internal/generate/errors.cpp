// The client's fixed errors, the HTTP status error and its retry hint.
#include <charconv>

#include "assistant/internal/generate/client.h"
#include "shared/base/text.h"

namespace quornell::generate {

const base::Error ErrMissingReleaseGuard = base::Error::sentinel("generate: missing image release guard");
const base::Error ErrUnsupportedKind = base::Error::sentinel("generate: unsupported provider kind");
// Returned by nativeContent when an image was recorded for another provider id or model.
const base::Error ErrImageProviderChanged = base::Error::sentinel("generate: image provider changed");
const base::Error ErrUnsupportedImageProvider = base::Error::sentinel("generate: unsupported image provider");
const base::Error ErrBadProviderURL = base::Error::sentinel("generate: bad provider url");
const base::Error ErrRequestFailed = base::Error::sentinel("generate: request failed");
const base::Error ErrReadFailed = base::Error::sentinel("generate: read failed");
// Also supplies the text prefix and the wrapped cause of HTTPError.
const base::Error ErrHTTPStatus = base::Error::sentinel("generate: http status");

// For status 503 this gives "generate: http status 503".
std::string HTTPError::Error() const { return ErrHTTPStatus.message() + " " + std::to_string(StatusCode); }

base::Error HTTPError::error() const { return base::Error::wrapping(Error(), ErrHTTPStatus); }

// Reads a whole number of seconds. Anything else, such as a date, gives 0.
std::chrono::seconds parseRetryAfter(std::string_view value) {
  std::string v = base::trim_space(value);
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text such as "12abc". A number too large for int64_t sets ec
  // and so gives 0, not the cap.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n <= 0) {
    return std::chrono::seconds{0};
  }
  return std::min(std::chrono::seconds{n}, kMaxRetryAfter);
}

}  // namespace quornell::generate

// ReadImageInput of the control client: one image over image.sock.
#include <openssl/crypto.h>

#include <algorithm>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/wire.h"
#include "shared/base/linesock.h"

namespace quornell::dataplanectl {
namespace {

constexpr size_t kImageReadChunk = 64 * 1024;

// Overwrites every byte the buffer holds or has room for, then empties it.
void Wipe(std::string& buf) {
  buf.resize(buf.capacity());
  OPENSSL_cleanse(buf.data(), buf.size());
  buf.clear();
}

std::string ImageSocketPath(const std::string& control_socket) {
  size_t slash = control_socket.rfind('/');
  if (slash == std::string::npos) return "image.sock";
  return control_socket.substr(0, slash + 1) + "image.sock";
}

// Reads until the header's line feed; `buf` then holds the header line and whatever followed it.
bool ReadHeaderLine(int fd, std::string& buf, size_t& line_end, const base::Context& ctx) {
  while (buf.size() < kMaxImageHeaderBytes) {
    size_t scanned = buf.size();
    auto n = detail::ReadSome(fd, buf, std::min(kImageReadChunk, kMaxImageHeaderBytes - buf.size()), ctx);
    if (!n || *n == 0) return false;
    if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
      line_end = nl;
      return true;
    }
  }
  return false;
}

// Reads the rest of the stream, at most `want` + 1 bytes in all; true when exactly `want` arrived.
bool ReadBody(int fd, std::string& body, size_t want, const base::Context& ctx) {
  while (body.size() <= want) {
    auto n = detail::ReadSome(fd, body, std::min(kImageReadChunk, want + 1 - body.size()), ctx);
    if (!n) return false;
    if (*n == 0) break;
  }
  return body.size() == want;
}

}  // namespace

base::Result<ImageInput> Client::ReadImageInput(const base::Context& parent, ImageInputRequest request) const {
  request.protocol = kImageProtocol;
  request.source_id = source_id_;
  auto line = EncodeImageRequest(request);
  if (!line) return base::fail(kErrImageInput);
  base::Context ctx = parent.with_timeout(*clock_, kImageTimeout);
  auto conn = base::unix_connect(ImageSocketPath(socket_), ctx);
  if (!conn || !base::write_line(conn->get(), *line, ctx)) return base::fail(kErrImageInput);

  std::string head;
  head.reserve(kMaxImageHeaderBytes);
  size_t line_end = 0;
  bool have_line = ReadHeaderLine(conn->get(), head, line_end, ctx);
  auto header = have_line ? DecodeImageHeader(std::string_view(head).substr(0, line_end))
                          : base::Result<ImageInputHeader>(base::fail(kErrImageInput));
  if (!header || !ValidImageHeader(*header, request)) {
    Wipe(head);
    return base::fail(kErrImageInput);
  }

  const size_t want = static_cast<size_t>(header->bytes);
  std::string body;
  body.reserve(want + 1);
  body.append(head, line_end + 1, std::min(head.size() - line_end - 1, want + 1));
  bool extra_buffered = head.size() - line_end - 1 > want + 1;
  Wipe(head);
  if (extra_buffered || !ReadBody(conn->get(), body, want, ctx) || !ValidImageBody(*header, body)) {
    Wipe(body);
    return base::fail(kErrImageInput);
  }
  return ImageInput{std::move(*header), std::move(body)};
}

}  // namespace quornell::dataplanectl

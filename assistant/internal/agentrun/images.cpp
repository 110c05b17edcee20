/*
 * Checks a run's images and packs them into one byte string, feeds that string to a pipe from a
 * background task, and answers permit requests on a socket pair from another. The checks come
 * first, so a frame is built in full or not at all. Both background tasks use descriptors owned by
 * their object, which is why closing signals the task, joins it and then releases the descriptor
 * the task was using. Permits pass through a release guard that performs the write of the granting
 * byte itself.
 */
#include "assistant/internal/agentrun/images.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "shared/base/process.h"

namespace quornell::agentrun {

namespace {

// 32 nonce bytes and 8 sequence bytes. It is also the size of the buffer in readExactly.
constexpr size_t kPermitBytes = 40;

// Rounds up to whole groups of three bytes, four characters each: 4 bytes give 4 * (6 / 3) = 8,
// and 15728640 bytes give exactly 20971520.
size_t base64Size(size_t bytes) { return 4 * ((bytes + 2) / 3); }

// The body matches the image-input record that describes it.
bool proven(const contextpack::NativeImage& image) {
  const draftstate::MediaDependencyV1& d = image.Dependency;
  // The presence of the record and of the body is settled here, before either is dereferenced
  // below.
  if (d.AssetKind != "image_input" || !d.NativeImage || !draftstate::Valid(d) || !image.Body) return false;
  const draftstate::NativeImageV1& n = *d.NativeImage;
  // The sign is tested before the cast, as a negative count would become a huge size_t. The size
  // comparison also spares hashing a body of the wrong length.
  return n.Bytes >= 0 && image.Body->size() == size_t(n.Bytes) && base::sha256_hex(*image.Body) == n.Hash;
}

// With O_NONBLOCK a full pipe makes write return at once instead of sleeping in the kernel, where
// cancelling a context could not reach it.
base::Status nonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::fail(base::os_error("fcntl", "", errno));
  return base::ok();
}

// Reads exactly `n` bytes; false at the end of input, on an error or when `ctx` ends.
bool readExactly(int fd, const base::Context& ctx, std::string& out, size_t n) {
  out.clear();
  char buf[kPermitBytes];
  while (out.size() < n) {
    if (!base::poll_fd(ctx, fd, POLLIN)) return false;
    // Asks for no more than is still missing, so bytes of a following request stay in the socket
    // for the next call.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got > 0) {
      out.append(buf, size_t(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::string> nativeImageFrame(const config::Provider& provider,
                                           const std::vector<contextpack::NativeImage>& images) {
  if (images.empty()) return std::string();
  if (images.size() > kMaxNativeImages) return base::fail(ErrNativeImage);
  size_t budget = 0;
  base::Json meta = base::Json::array();
  for (const auto& image : images) {
    if (!proven(image)) return base::fail(ErrNativeImage);
    const draftstate::NativeImageV1& n = *image.Dependency.NativeImage;
    // The budget counts the encoded size although the frame carries the raw bodies, so the reserve
    // below is more than enough.
    budget += base64Size(image.Body->size());
    if (budget > kMaxImageBase64) return base::fail(ErrNativeImage);
    if (n.ProviderID != provider.id || n.Model != provider.model || n.Processing != "encoded-identity-v1") {
      return base::fail(ErrNativeImage);
    }
    base::Json item = base::Json::object();
    item["hash"] = n.Hash;
    item["bytes"] = n.Bytes;
    item["width"] = n.Width;
    item["height"] = n.Height;
    item["format"] = n.Format;
    item["parentDigest"] = n.ParentDigest;
    item["messageIdentityId"] = image.Dependency.MessageIdentityID;
    meta.push_back(std::move(item));
  }
  const std::string text = meta.dump();
  if (text.size() > kMaxImageMetadata) return base::fail(ErrNativeImage);
  std::string frame;
  frame.reserve(4 + text.size() + budget);
  const uint32_t n = uint32_t(text.size());
  // Most significant byte first: a length of 300 becomes 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(char((n >> shift) & 0xff));
  frame += text;
  // Bodies have no separators; the reader splits them by the "bytes" values, so this order must
  // stay that of the metadata.
  for (const auto& image : images) frame += *image.Body;
  return frame;
}

base::Result<std::unique_ptr<imagePipe>> imagePipe::open(const std::string& frame) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(because(ErrIsolation, base::os_error("pipe", "", errno)));
  auto pipe = std::make_unique<imagePipe>(base::UniqueFd(fds[0]), base::UniqueFd(fds[1]));
  if (auto st = nonBlocking(pipe->write_.get()); !st) return base::fail(because(ErrIsolation, st.error()));
  imagePipe* p = pipe.get();
  // The task holds the raw pointer because the unique_ptr is moved to the caller; the object
  // itself stays where it is on the heap.
  p->writer_.spawn([p, &frame] {
    (void)base::write_pipe(p->write_.get(), frame, p->stop_);  // a reader that goes away ends the write
    // Closing the write end gives the reader its end of input. Left open, an agent reading to the
    // end would wait for ever.
    p->write_.reset();
  });
  return pipe;
}

// Cancelling wakes a writer that waits on a full pipe, so it must come before the join. write_ is
// released last because the task uses it until then.
void imagePipe::close() {
  read_.reset();
  stop_.cancel();
  writer_.join();
  write_.reset();
}

base::Result<std::unique_ptr<imageLease>> imageLease::open(const base::Context& run, contextpack::ReleaseGuard guard) {
  if (!guard) return base::fail(ErrNativeImage);
  auto nonce = base::random_bytes(32);
  if (!nonce) return base::fail(because(ErrIsolation, nonce.error()));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return base::fail(because(ErrIsolation, base::os_error("socketpair", "image-gate", errno)));
  }
  // The child context lets close() end the serving without ending the caller's run, while the end
  // of the run still reaches the lease.
  auto lease = std::make_unique<imageLease>(base::UniqueFd(fds[0]), base::UniqueFd(fds[1]), std::move(*nonce),
                                            run.child(), std::move(guard));
  imageLease* l = lease.get();
  l->server_.spawn([l] { l->serve(); });
  return lease;
}

// nonceHex_ is made from the member, as the parameter has already been moved from. This relies on
// nonce_ being declared before nonceHex_.
imageLease::imageLease(base::UniqueFd parent, base::UniqueFd child, std::string nonce, base::Context run,
                       contextpack::ReleaseGuard guard)
    : parent_(std::move(parent)),
      child_(std::move(child)),
      nonce_(std::move(nonce)),
      nonceHex_(base::hex_encode(nonce_)),
      run_(std::move(run)),
      guard_(std::move(guard)) {}

void imageLease::serve() {
  const int fd = parent_.get();
  uint64_t sequence = 1;
  std::string request;
  while (readExactly(fd, run_, request, kPermitBytes)) {
    if (request.compare(0, nonce_.size(), nonce_) != 0 || run_.done()) break;
    uint64_t seq = 0;
    // Big-endian: final bytes 1 and 2 after six zeros give 1 * 256 + 2 = 258.
    for (size_t i = 32; i < kPermitBytes; ++i) seq = (seq << 8) | uint8_t(request[i]);
    // Tested before the order check, since the expected number starts at 1 and a give-up may come
    // at any point. rejected_ is set before the answer goes out, so whoever has read the 0 byte
    // also sees rejected() true.
    if (seq == 0) {
      rejected_ = true;
      (void)base::write_pipe(fd, std::string(1, '\0'), run_);
      break;
    }
    if (seq != sequence) break;
    ++sequence;
    // The granting byte is written inside the step, so a guard that does not run the step grants
    // nothing. The run is checked again there because it may have ended since the check above.
    base::Status granted = guard_([this, fd]() -> base::Status {
      if (run_.done()) return base::fail(run_.cause());
      return base::write_pipe(fd, "\x01", run_).status;
    });
    if (!granted) break;
  }
  // Every way out of the loop ends here, and the other side then reads end of input.
  parent_.reset();
}

// closed_ is a plain bool, so calls must not overlap. The cancel comes before the join to wake a
// serve() waiting for a request, and parent_ is touched only once that task has ended.
void imageLease::close() {
  if (closed_) return;
  closed_ = true;
  run_.cancel();
  server_.join();
  parent_.reset();
  child_.reset();
}

}  // namespace quornell::agentrun

// The native image hand-over of one run: the frame on the agent's descriptor 3 and the permit lease on
// its descriptor 4.
//
// Frame: a 4-byte big-endian metadata length N (at most 65536), N bytes of JSON metadata (one object per
// image: hash, bytes, width, height, format, parentDigest, messageIdentityId), then the bodies in the
// same order and nothing after them.
//
// Permits: the agent's plug-in sends 40 bytes, the 32 nonce bytes and an 8-byte big-endian sequence
// number. Sequence numbers rise from 1; each one is granted (the byte 1) through the run's release guard.
// Sequence 0 gives up and is answered with the byte 0. A wrong nonce, a number out of order, a guard
// refusal or the end of the run closes the socket without an answer; no permit is granted after that.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/files.h"
#include "shared/base/task.h"

namespace quornell::agentrun {

inline constexpr size_t kMaxNativeImages = 50;
inline constexpr size_t kMaxImageBase64 = 20971520;  // all bodies counted as base64
inline constexpr size_t kMaxImageMetadata = 65536;

// The frame for the provider, or ErrNativeImage: more than 50 images, bodies beyond the base64 budget,
// an image whose record does not prove its body, one prepared for another provider or model or by
// another processing, or metadata beyond 65536 bytes. No images: an empty frame.
base::Result<std::string> nativeImageFrame(const config::Provider& provider,
                                           const std::vector<contextpack::NativeImage>& images);

// A pipe whose read end the agent inherits; a task of its own writes the whole frame and closes the
// write end. close() closes both ends (ending a blocked write) and waits for that task. The frame is
// borrowed: it must outlive the pipe.
class imagePipe {
 public:
  static base::Result<std::unique_ptr<imagePipe>> open(const std::string& frame);  // ErrIsolation on failure
  ~imagePipe() { close(); }
  imagePipe(const imagePipe&) = delete;
  imagePipe& operator=(const imagePipe&) = delete;
  int readFd() const { return read_.get(); }
  void close();

  imagePipe(base::UniqueFd read, base::UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

 private:
  base::UniqueFd read_, write_;
  base::Context stop_ = base::Context::background().child();
  base::TaskGroup writer_;
};

class imageLease {
 public:
  // Without a guard ErrNativeImage; a system failure ErrIsolation. Serving ends when `run` ends.
  static base::Result<std::unique_ptr<imageLease>> open(const base::Context& run, contextpack::ReleaseGuard guard);
  ~imageLease() { close(); }
  imageLease(const imageLease&) = delete;
  imageLease& operator=(const imageLease&) = delete;

  int childFd() const { return child_.get(); }
  const std::string& nonce() const { return nonceHex_; }
  // The plug-in gave up (sequence 0).
  bool rejected() const { return rejected_.load(); }
  // Ends serving, closes both ends and waits; safe to call more than once.
  void close();

  imageLease(base::UniqueFd parent, base::UniqueFd child, std::string nonce, base::Context run,
             contextpack::ReleaseGuard guard);

 private:
  void serve();

  base::UniqueFd parent_, child_;
  const std::string nonce_, nonceHex_;
  base::Context run_;  // the run's context, with the lease's own end below it
  contextpack::ReleaseGuard guard_;
  std::atomic<bool> rejected_ = false;
  base::TaskGroup server_;
  bool closed_ = false;
};

}  // namespace quornell::agentrun

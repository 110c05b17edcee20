/*
 * Reads a descriptor to its end through one reused buffer and feeds a running SHA-256, so memory
 * use does not grow with the input.
 */
#include "dataplane/internal/contracts/stream.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "shared/base/digest.h"
#include "shared/base/files.h"

namespace quornell::contracts {

base::Result<std::string> HashFd(int fd, uint64_t max_bytes) {
  constexpr size_t kStep = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kStep);
  base::Sha256 sha;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kStep);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by retrying.
      if (errno == EINTR) continue;
      return base::fail(base::os_error("read", "", errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Exactly `max_bytes` still passes.
    if (total > max_bytes) return base::fail(base::kErrTooLarge);
    sha.update({buf.get(), static_cast<size_t>(n)});
  }
  return std::string(base::kWireDigestPrefix) + sha.hex();
}

}  // namespace quornell::contracts

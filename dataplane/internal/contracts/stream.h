// Digests of files too large to hold in memory.
#pragma once

#include <cstdint>
#include <string>

#include "shared/base/error.h"

namespace quornell::contracts {

// The "sha256:" digest of everything readable from `fd` (from its current position), read in 1 MiB
// steps. More than `max_bytes` fails with an error wrapping base::kErrTooLarge, so a file that grows while
// it is read is refused rather than hashed without end. The caller keeps the descriptor.
base::Result<std::string> HashFd(int fd, uint64_t max_bytes);

}  // namespace quornell::contracts

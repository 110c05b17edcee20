// Blocking socket reads that wait on a context (internal to this folder).
#pragma once

#include <cstddef>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::dataplanectl::detail {

// Appends at most `max` bytes read from `fd` to `buf` once the descriptor is readable or the context has
// ended. The number of bytes read, 0 at the end of the stream; the context's cause when it ends first.
base::Result<size_t> ReadSome(int fd, std::string& buf, size_t max, const base::Context& ctx);

}  // namespace quornell::dataplanectl::detail

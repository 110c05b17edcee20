// Helpers shared by the socket sources of this folder; not for use elsewhere.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::base::linesock_internal {

// "linesock: <op> <what>: <strerror>", wrapping kErrRefused (ECONNREFUSED) or kErrNotExist (ENOENT).
Error sock_error(std::string_view op, std::string_view what, int err);
// The address of a Unix socket path; fails when the path does not fit.
Result<sockaddr_un> unix_address(const std::string& path);
Status set_blocking(int fd, bool blocking);

}  // namespace quornell::base::linesock_internal

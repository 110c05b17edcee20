// The owner watcher: the owner (QuornellHost) holds the service's standard input open for as long as it
// wants the service to run.
#pragma once

#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"

namespace quornell::service {

// Reads `fd` and discards every byte until end of input or a read error; then logs "owner_gone" and
// cancels `root`. Returns without logging when `root` ends first. Blocks the calling task.
void watch_owner(int fd, const base::Context& root, const servicelog::LogFn& log);

}  // namespace quornell::service

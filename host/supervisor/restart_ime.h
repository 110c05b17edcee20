// The handle that restarts the installed input method: none when neither its bundle nor the legacy one
// is installed; `identity` when an installed one is not the input method's own or lacks its executable.
// It launches the first installed bundle and counts a new process as back once it answers
// "ime.runtime.get" on ime-settings.sock from its own process id.
#pragma once

#include <memory>
#include <string>

#include "host/imeinstall/install.h"
#include "host/imeprocs/imeprocs.h"

namespace quornell::supervisor {

imeprocs::Outcome<std::shared_ptr<imeprocs::InputMethodRestart>> prepareInputMethodRestart(
    const imeinstall::Locations& at, const std::string& runDir);

}  // namespace quornell::supervisor

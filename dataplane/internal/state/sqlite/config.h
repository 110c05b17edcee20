// The data root the data service uses when none is chosen.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace quornell::sqlite {

// <home>/Library/Application Support/quornell/data (the home folder from HOME, else the account's). Fails
// with "resolve application support directory: …" when no home folder is known.
base::Result<std::string> DefaultConfig();

}  // namespace quornell::sqlite

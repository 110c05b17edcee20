// Test support: files of the source tree (fake peers, test data), found through QUORNELL_SOURCE_DIR,
// which ctest sets for every test.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::testsupport {

// QUORNELL_SOURCE_DIR + "/" + `relative` ("testing/fake_sync.py"). The error says the variable is not
// set and how to run the tests so that it is. Thread-safe as long as nobody changes the environment.
base::Result<std::string> source_path(std::string_view relative);

}  // namespace quornell::testsupport

// The native rendering check ("--selftest-render=<folder>"): drives a real panel controller in synthetic
// mode against a made-up WeChat window through 18 checks, renders four pictures of the panel as
// "d173-<name>.png" and writes "d173-native-results.json" into the folder. Prints "FAIL D173 native <name>"
// per failed check and a summary; answers the number of failures, or an error (the folder cannot be made,
// a picture or the results cannot be written) that ends the check early.
#pragma once
#include <cstdio>
#include <string>

#include "shared/base/error.h"

namespace quornell::screen::selftest {

base::Result<int> nativeSelfTest(const std::string& folder, std::FILE* out = stdout);

}  // namespace quornell::screen::selftest

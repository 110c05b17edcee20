// The host's view of its own application bundle and process, behind one small interface.
//
// On macOS the bundle's executable path comes from the application framework; here it is the path the
// kernel reports for the running executable. Everything above this uses only these functions.
#pragma once

#include <string>

namespace quornell::hostplatform {

// The absolute path of the running executable, resolved once at the first call and fixed afterwards
// (the file may be replaced later; the path then names the new file). "" when it cannot be read.
const std::string& executablePath();

// The account's home folder as the user database reports it ("" when unknown).
std::string accountHome();

}  // namespace quornell::hostplatform

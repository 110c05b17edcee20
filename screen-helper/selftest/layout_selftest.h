// The window-layout self-check ("--selftest"): the presentation and geometry checks first, then fixed cases
// of the title classes, the hint window choice, the draft list's lines and size, the estimated placement
// and the front-window classification. Prints "FAIL …" per failed case and then "selftest ok (12 cases)"
// or "selftest failed: <failures>".
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "screen-helper/selftest/checks.h"
#include "screen-helper/windows/windows.h"

namespace quornell::screen::selftest {

// The number of failures (the presentation check's included).
int layoutSelfTest(std::FILE* out = stdout);

// One classification case: "FAIL <name>: got <kind> want <kind>" when classify() disagrees.
void classificationCase(Checks& checks, const std::string& name, const std::vector<windows::WinInfo>& list,
                        windows::WinKind expected);

// The presentation and geometry checks of the panel's model; prints its own lines and summary and
// answers the number of failures.
int presentationSelfTest(std::FILE* out = stdout);

}  // namespace quornell::screen::selftest

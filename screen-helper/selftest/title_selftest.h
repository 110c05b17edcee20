// The title-reading self-check: fixed checks of the layout rules, the header geometry, the read sequence,
// the low-confidence resolution, the recognition slot and synthetic window images read with the glyph-code
// recogniser. Prints "FAIL title <name>" for each failed check and "title selftest: <passed>/<total>
// passed" at the end; with `folder`, writes two of the grid's images there as "synthetic-<width>.png".
#pragma once
#include <optional>
#include <string>

namespace quornell::screen::selftest {

// The number of failed checks.
int titleSelfTest(const std::optional<std::string>& folder);

}  // namespace quornell::screen::selftest

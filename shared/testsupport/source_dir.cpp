/*
 * Builds the path from the environment afresh at each call, keeping nothing, so a changed variable
 * counts from the next call on.
 */
#include "shared/testsupport/source_dir.h"

#include <cstdlib>

namespace quornell::testsupport {

base::Result<std::string> source_path(std::string_view relative) {
  const char* src = std::getenv("QUORNELL_SOURCE_DIR");
  if (src == nullptr || *src == '\0') {
    return base::fail("QUORNELL_SOURCE_DIR is not set (run the tests through ctest)");
  }
  return std::string(src) + "/" + std::string(relative);
}

}  // namespace quornell::testsupport

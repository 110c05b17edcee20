/*
 * Derives the default data root from the home folder, or fails without an absolute one.
 */
#include "dataplane/internal/state/sqlite/config.h"

#include "shared/base/files.h"

namespace quornell::sqlite {

base::Result<std::string> DefaultConfig() {
  const std::string home = base::home_dir();
  // A relative home would make the root depend on the working directory.
  if (home.empty() || !home.starts_with('/'))
    return base::fail("resolve application support directory: no home folder");
  return base::join_path(base::join_path(home, "Library/Application Support"), "quornell/data");
}

}  // namespace quornell::sqlite

#include "assistant/internal/service/logfile.h"

#include <fcntl.h>

namespace quornell::service {

base::Result<base::UniqueFd> open_log_file(const std::string& path) {
  if (auto st = base::make_dirs(base::dir_name(path)); !st) return base::fail(st.error());
  return base::default_fs().open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace quornell::service

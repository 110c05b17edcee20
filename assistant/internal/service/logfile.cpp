/*
 * Opens the log in two stages: the folder is dealt with before the file is touched, and the opened
 * file is checked before the caller receives it.
 */
#include "assistant/internal/service/logfile.h"

#include <fcntl.h>

namespace quornell::service {

base::Result<base::UniqueFd> open_log_file(const std::string& path) {
  if (auto st = base::ensure_private_dir(base::dir_name(path)); !st) return base::fail(st.error());
  base::FileSystem& fs = base::default_fs();
  auto fd = fs.open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return fd;
  // Reading the facts from the descriptor ties them to the file actually opened, even if the path
  // is renamed meanwhile.
  auto info = fs.fstat(fd->get());
  if (!info) return base::fail(info.error());
  const base::TrustRule rule{base::Trust::kOwner | base::Trust::kOneLink | base::Trust::kRegular, {}};
  if (auto st = base::check_trust(*info, rule, path); !st) return base::fail(st.error());
  return fd;
}

}  // namespace quornell::service

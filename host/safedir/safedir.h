// The host's only way into its private folders and the small files in them: a folder opened by walking
// its path from "/" through directory descriptors without following links, checking owner and mode at
// every step; small private files read together with an identity; and replacement of such a file only
// while the file on disk is still the one the caller read.
//
// Opening: each component must be a real folder (no link) owned by the user or by root and writable by
// neither group nor others, except that a root-owned sticky folder (such as /tmp) may be; the last one
// must be the user's own with mode exactly 0700. With `create`, missing components are made with mode 0700.
//
// Errors wrap one of three sentinels (test with is()): kErrUnsafe (a component, file or folder failed a
// safety check or could not be opened), kErrChanged (the file changed while it was read, or is no longer
// the file the caller expected), kErrIo (a folder could not be made; reading, writing, flushing or renaming
// failed).
//
// Holds no lock: callers sharing a folder serialise their read() and write() calls; the comparison in
// write() guards against changes made since the caller's read() by any process. The folder may be renamed
// meanwhile; every operation works on the folder the descriptor names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::safedir {

extern const base::Error kErrUnsafe;   // "safedir: unsafe"
extern const base::Error kErrChanged;  // "safedir: changed"
extern const base::Error kErrIo;       // "safedir: io"

// The largest file read() accepts.
inline constexpr size_t kMaxFileBytes = 65536;

// One small private file as read: its identity and its bytes. Equal when all six fields are.
struct File {
  uint64_t inode = 0;
  int64_t birthSeconds = 0;  // 0 and 0 where the file system keeps no birth time
  int64_t birthNanos = 0;
  uint32_t uid = 0;
  uint16_t mode = 0;  // the whole mode word, type bits included
  std::string data;
  friend bool operator==(const File&, const File&) = default;
};

class SafeLocalDirectory {
 public:
  static base::Result<SafeLocalDirectory> open(const std::string& path, bool create = true);

  // The file `name` (one path component) of this folder; none when it does not exist. It must be a regular
  // file of the user with one link, permission bits in `modes` and at most 65,536 bytes. It is opened
  // non-blocking, so a named pipe never hangs the read; its status before and after the read must agree.
  base::Result<std::optional<File>> read(std::string_view name, std::set<uint16_t> modes = {0600}) const;

  // Replaces `name` with `data` (mode 0600, flushed, then the folder flushed) when the file on disk still
  // equals `replacing`, or is still absent when `replacing` is none. A failure leaves the target as it was
  // (unless only the folder flush failed) and no temporary ".setup-…" file behind.
  base::Status write(std::string_view name, std::string_view data, const std::optional<File>& replacing) const;

  int fd() const { return fd_.get(); }

 private:
  explicit SafeLocalDirectory(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// A fresh random UUID in upper-case canonical form ("1B4E28BA-2FA1-41D2-883F-0016D3CCA427").
std::string newUuid();

}  // namespace quornell::safedir

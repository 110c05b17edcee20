// Leftover clean-up, the legacy file and closing of the history folder.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "assistant/internal/history/disk.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/legacy.h"
#include "assistant/internal/history/vfs.h"

namespace quornell::history {
namespace {

bool isLeftover(std::string_view name) {
  // 45 is 9 for ".history-", 32 hex digits and 4 for ".tmp"; the digits start at offset 9.
  if (name.size() != 45 || !name.starts_with(".history-") || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(9, 32)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

DiskStore::~DiskStore() { close(); }

base::Status DiskStore::removeTemps() {
  if (auto st = base::remove_leftovers(base::default_fs(), folderFd(), isLeftover); !st)
    return base::fail(unavailable(st.error().message()));
  return base::ok();
}

base::Result<std::string> DiskStore::read() {
  if (auto st = check(); !st) return base::fail(st.error());
  if (!legacy_) return std::string();
  auto id = identityOf(legacy_->fd());
  if (!id) return base::fail(id.error());
  if (id->size < 1 || id->size > static_cast<int64_t>(kMaxLegacyBytes)) {
    return base::fail(unavailable("legacy history file empty or larger than 16 MiB"));
  }
  std::string out;
  std::string buf(1 << 16, '\0');
  off_t offset = 0;
  // Bounds memory if the file grows while being read. At exactly 16 MiB one more pread runs: end
  // of file accepts the content, further bytes push it over the limit and fail below.
  while (out.size() <= kMaxLegacyBytes) {
    ssize_t n = ::pread(legacy_->fd(), buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(unavailable("read legacy history file"));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  if (out.size() > kMaxLegacyBytes) return base::fail(unavailable("legacy history file larger than 16 MiB"));
  // Checking again shows that the file kept its size and times during the read. Access time is not
  // part of the identity, so reading does not disturb it.
  if (auto st = check(); !st) return base::fail(st.error());
  return out;
}

base::Status DiskStore::removeLegacy() {
  if (!legacy_) return base::ok();
  if (auto st = legacy_->check(); !st) return st;
  // The content is emptied and flushed before the name goes, so a crash in between leaves an empty
  // file rather than the old history. If a later step fails, legacy_ stays held and its recorded
  // identity no longer fits.
  if (::ftruncate(legacy_->fd(), 0) != 0) return base::fail(unavailable("truncate legacy history file"));
  if (auto st = syncHistoryFile(legacy_->fd()); !st) return st;
  if (::unlinkat(folderFd(), std::string(kLegacyName).c_str(), 0) != 0) {
    return base::fail(unavailable("remove legacy history file"));
  }
  legacy_.reset();
  return syncFolder();
}

void DiskStore::close() {
  // Makes a second call harmless, as when the destructor follows an explicit close().
  if (closed_) return;
  closed_ = true;
  if (conn != nullptr) {
    // Statements still held by callers are finalised here, so that SQLite touches no file after this.
    while (sqlite3_stmt* stmt = sqlite3_next_stmt(conn, nullptr)) sqlite3_finalize(stmt);
    *connOpen = false;
    // sqlite3_close refuses while statements remain, which is why they are finalised first.
    sqlite3_close(conn);
    conn = nullptr;
  }
  // Must follow the connection's close, because SQLite uses the VFS until then.
  unregisterVFS(*this);
  db.reset();
  journal.reset();
  marker.reset();
  legacy_.reset();
  while (!dirs_.empty()) dirs_.pop_back();  // the history folder first; its close releases the lock
}

}  // namespace quornell::history

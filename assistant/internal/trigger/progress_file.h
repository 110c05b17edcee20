// The message progress file: its strict reader and writer, and the handle that keeps it in a private
// state folder.
//
// The file holds one JSON object of at most 8 MiB. Version 3 keys "records" by the plain conversation id
// and may carry "legacyRecords" (hashed ids) taken over from a version 1 or 2 file; the writer always
// writes version 3, compact, with the keys in a fixed order.
//
// The handle opens every folder from "/" down to the file's folder as a descriptor without following
// links, creating missing folders with mode 0700, and holds an exclusive advisory lock on
// "<name>.lock" for as long as it is open, so a second service on the same state folder cannot open it.
// Before and after every read and write it checks that the folders, the lock file and the file still are
// the ones it opened. A save replaces the file atomically. Every failure of this module is the single
// error "progress storage unavailable"; after a failed replacement or a close every later save fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/servicelog/log.h"
#include "assistant/internal/trigger/progress.h"
#include "shared/base/files.h"

namespace quornell::trigger {

inline constexpr size_t kProgressFileMax = 8u << 20;
inline constexpr size_t kProgressRecordsMax = 10000;
inline constexpr size_t kProgressRetriesMax = 50;

// The causes kept under "progress storage unavailable" when a file is found at the path that this process
// will not use: its contents are refused by the strict reader, or the file itself breaks the file rule (a
// regular file of the user, mode 0600, one link), in which case its contents are never read. A save finds
// them too when the file was replaced under the open handle.
extern const base::Error kErrProgressRefused;  // "trigger: progress file refused"
extern const base::Error kErrProgressUnsafe;   // "trigger: progress file unsafe"

// The strict reader: refuses duplicate keys, nulls, unknown keys, trailing text and anything
// validate_progress_snapshot refuses.
base::Result<ProgressSnapshot> decode_progress_snapshot(std::string_view bytes);
base::Status validate_progress_snapshot(const ProgressSnapshot& snapshot);
// The writer's encoding (no size check).
std::string encode_progress_snapshot(const ProgressSnapshot& snapshot);

// Drops the least recently touched records until the snapshot holds at most 10000 records and its
// encoding fits in 8 MiB: legacy records first, then records by the newest of their reply time and
// retry times; ids in `touched` count as newest, and `keep` is never dropped. True when anything went.
bool fit_progress_snapshot(ProgressSnapshot& snapshot, const std::set<std::string, std::less<>>& touched,
                           std::string_view keep);

// What identifies one open file between checks.
struct ProgressFileID {
  uint64_t ino = 0;
  uint64_t links = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  base::Time mtime;
  base::Time ctime;
  bool operator==(const ProgressFileID& o) const {
    return ino == o.ino && links == o.links && uid == o.uid && mode == o.mode && size == o.size &&
           mtime == o.mtime && ctime == o.ctime;
  }
};

class ProgressDisk : public ProgressStorage {
 public:
  struct Opened {
    std::unique_ptr<ProgressDisk> disk;
    std::optional<ProgressSnapshot> snapshot;  // none: no file yet
  };
  // Opens the file at the absolute, clean path `path` through `fs` (which must outlive the handle). Once
  // the lock is held, the temporary files a killed save left in the folder are removed, each with a
  // "progress_stale_temp_removed" line on `log`; one that is no private file of ours stays.
  static base::Result<Opened> Open(base::FileSystem& fs, const std::string& path,
                                   const servicelog::LogFn& log = servicelog::discard_log());

  ~ProgressDisk() override { Close(); }
  base::Status Save(const ProgressSnapshot& snapshot) override;
  void Close() override;
  // Re-verifies the folders, the lock file and the file.
  base::Status Check();

 private:
  struct Directory {
    base::UniqueFd fd;
    std::string name;  // in the parent; empty for "/"
    ProgressFileID id;
  };
  explicit ProgressDisk(base::FileSystem& fs) : fs_(fs) {}

  base::Status OpenChain(const std::string& path);
  base::Status OpenLock();
  base::Result<std::optional<ProgressSnapshot>> Load();
  base::Status CheckLocked();
  base::Status CheckFile(const std::string& name, int fd, const ProgressFileID& expected);
  base::Status Replace(const std::string& data);
  // Why a save failed, by the file now at the path: unsafe or refused when another file that breaks the
  // file rule or holds refused contents stands there, else the plain error.
  base::Error SaveFailure();
  base::Status Commit(const std::string& tmp, const std::string& data, base::UniqueFd fd, bool& owns_tmp);
  void CloseLocked();
  int Root() const { return dirs_.back().fd.get(); }

  base::FileSystem& fs_;
  std::mutex mu_;
  std::vector<Directory> dirs_;
  std::string name_;
  base::UniqueFd lock_;
  ProgressFileID lock_id_;
  base::UniqueFd file_;
  ProgressFileID file_id_;
  bool failed_ = false;
};

// The opener start-up hands to the engine.
ProgressOpener disk_progress_opener(servicelog::LogFn log = servicelog::discard_log(),
                                    base::FileSystem& fs = base::default_fs());

}  // namespace quornell::trigger

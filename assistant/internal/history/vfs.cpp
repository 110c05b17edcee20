#include "assistant/internal/history/vfs.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "assistant/internal/history/disk.h"
#include "assistant/internal/history/errors.h"

namespace quornell::history {
namespace {

std::atomic<uint64_t> registrations{0};

struct HistoryVFS {
  sqlite3_vfs vfs{};
  std::string name;
  DiskStore* disk = nullptr;
  sqlite3_vfs* fallback = nullptr;  // the default VFS, for time, randomness and sleep only
  // Set while SQLite holds a lock on the database and the full check at its start passed: one transaction.
  bool checked = false;
};

struct HistoryFile {
  sqlite3_file base;
  HistoryVFS* vfs;
  DiskStore* disk;
  PrivateFile* file;
  int lock;  // the level SQLite holds on this file (only the database is ever locked)
};

HistoryVFS* of(sqlite3_vfs* v) { return static_cast<HistoryVFS*>(v->pAppData); }
HistoryFile* of(sqlite3_file* f) { return reinterpret_cast<HistoryFile*>(f); }

int poisoned(HistoryFile* f) {
  f->disk->poison();
  return SQLITE_IOERR;
}

// Every folder still in place and trusted, and this file still the one that was opened. Inside a
// transaction whose start checked all of that for the folders and both files, an operation confirms by its
// descriptor that the file itself is unchanged (one fstat instead of two look-ups per held folder); a folder
// or name changed meanwhile fails the check after the commit (Database::transaction) or the next
// transaction's first one.
int before(HistoryFile* f) {
  if (f->disk->poisoned()) return SQLITE_IOERR;
  if (f->vfs->checked) return f->file->unchanged() ? SQLITE_OK : poisoned(f);
  if (f->disk->checkDirectories() && f->file->check()) return SQLITE_OK;
  return poisoned(f);
}

// The full check at the start of a transaction: the folders, the database and its journal.
int beginTransaction(HistoryFile* f) {
  f->vfs->checked = false;
  if (f->disk->poisoned()) return SQLITE_IOERR;
  DiskStore& d = *f->disk;
  if (!d.checkDirectories() || !d.db->check() || (d.journal && !d.journal->check())) return poisoned(f);
  f->vfs->checked = true;
  return SQLITE_OK;
}

int afterChange(HistoryFile* f) {
  if (f->file->refresh()) return SQLITE_OK;
  f->disk->poison();
  return SQLITE_IOERR;
}

int fileClose(sqlite3_file*) { return SQLITE_OK; }  // the DiskStore owns the descriptors

int fileRead(sqlite3_file* sf, void* buf, int amount, sqlite3_int64 offset) {
  HistoryFile* f = of(sf);
  if (int rc = before(f); rc != SQLITE_OK) return rc;
  auto* out = static_cast<char*>(buf);
  int got = 0;
  while (got < amount) {
    ssize_t n = ::pread(f->file->fd(), out + got, static_cast<size_t>(amount - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got == amount) return SQLITE_OK;
  std::memset(out + got, 0, static_cast<size_t>(amount - got));
  return SQLITE_IOERR_SHORT_READ;
}

int fileWrite(sqlite3_file* sf, const void* buf, int amount, sqlite3_int64 offset) {
  HistoryFile* f = of(sf);
  if (int rc = before(f); rc != SQLITE_OK) return rc;
  const auto* in = static_cast<const char*>(buf);
  int put = 0;
  int rc = SQLITE_OK;
  while (put < amount) {
    ssize_t n = ::pwrite(f->file->fd(), in + put, static_cast<size_t>(amount - put), offset + put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = SQLITE_IOERR_WRITE;
      break;
    }
    put += static_cast<int>(n);
  }
  if (afterChange(f) != SQLITE_OK) return SQLITE_IOERR;
  return rc;
}

int truncateFile(HistoryFile* f, sqlite3_int64 size) {
  if (int rc = before(f); rc != SQLITE_OK) return rc;
  int rc = ::ftruncate(f->file->fd(), static_cast<off_t>(size)) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
  if (afterChange(f) != SQLITE_OK) return SQLITE_IOERR;
  return rc;
}

int fileTruncate(sqlite3_file* sf, sqlite3_int64 size) { return truncateFile(of(sf), size); }

int syncFile(HistoryFile* f) {
  if (int rc = before(f); rc != SQLITE_OK) return rc;
  return syncHistoryFile(f->file->fd()) ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int fileSync(sqlite3_file* sf, int) { return syncFile(of(sf)); }

int fileSize(sqlite3_file* sf, sqlite3_int64* size) {
  HistoryFile* f = of(sf);
  if (int rc = before(f); rc != SQLITE_OK) return rc;
  *size = f->file->identity().size;
  return SQLITE_OK;
}

// SQLite takes a shared lock on the database when a transaction (read or write) starts and drops every
// lock when it ends; no lock is taken on disk.
int fileLock(sqlite3_file* sf, int level) {
  HistoryFile* f = of(sf);
  int rc = f->lock == SQLITE_LOCK_NONE ? beginTransaction(f) : before(f);
  if (rc == SQLITE_OK) f->lock = level;
  return rc;
}

int fileUnlock(sqlite3_file* sf, int level) {
  HistoryFile* f = of(sf);
  int rc = before(f);
  f->lock = level;
  if (level == SQLITE_LOCK_NONE) f->vfs->checked = false;
  return rc;
}

int fileCheckReservedLock(sqlite3_file* sf, int* held) {
  *held = 0;
  return before(of(sf));
}

int fileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fileSectorSize(sqlite3_file*) { return 4096; }
int fileDeviceCharacteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kFileMethods = {
    1,  // no shared memory and no memory mapping: no write-ahead log is possible
    fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
    fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool named(const char* name, std::string_view want) { return name != nullptr && want == name; }

int vfsOpen(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* sf, int flags, int* outFlags) {
  HistoryVFS* h = of(v);
  sf->pMethods = nullptr;
  if (!h->disk->check()) return SQLITE_CANTOPEN;
  PrivateFile* file = nullptr;
  if (named(name, kDatabaseName) && (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READWRITE)) {
    file = h->disk->db.get();
  } else if (named(name, kJournalName) && (flags & SQLITE_OPEN_MAIN_JOURNAL)) {
    file = h->disk->journal.get();
  }
  if (file == nullptr) return SQLITE_CANTOPEN;
  HistoryFile* f = of(sf);
  f->vfs = h;
  f->disk = h->disk;
  f->file = file;
  f->lock = SQLITE_LOCK_NONE;
  sf->pMethods = &kFileMethods;
  if (outFlags != nullptr) *outFlags = flags;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* v, const char* name, int syncDir) {
  HistoryVFS* h = of(v);
  if (!named(name, kJournalName) || h->disk->journal == nullptr || !h->disk->check()) return SQLITE_IOERR_DELETE;
  HistoryFile f{{}, h, h->disk, h->disk->journal.get(), SQLITE_LOCK_NONE};
  if (truncateFile(&f, 0) != SQLITE_OK || syncFile(&f) != SQLITE_OK) return SQLITE_IOERR_DELETE;
  if (syncDir && !h->disk->syncFolder()) return SQLITE_IOERR_DELETE;
  return SQLITE_OK;
}

int vfsAccess(sqlite3_vfs* v, const char* name, int, int* result) {
  HistoryVFS* h = of(v);
  *result = 0;
  if (!h->disk->check()) return SQLITE_IOERR_ACCESS;
  if (named(name, kDatabaseName)) {
    *result = 1;
  } else if (named(name, kJournalName)) {
    *result = h->disk->journal && h->disk->journal->identity().size > 0 ? 1 : 0;
  } else if (!named(name, kWalName) && !named(name, kShmName)) {
    return SQLITE_IOERR_ACCESS;
  }
  return SQLITE_OK;
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!named(name, kDatabaseName) || size <= static_cast<int>(kDatabaseName.size())) return SQLITE_CANTOPEN;
  std::memcpy(out, kDatabaseName.data(), kDatabaseName.size());
  out[kDatabaseName.size()] = '\0';
  return SQLITE_OK;
}

void* vfsDlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void vfsDlError(sqlite3_vfs*, int size, char* out) {
  if (size > 0) out[0] = '\0';
}
void (*vfsDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfsDlClose(sqlite3_vfs*, void*) {}

int vfsRandomness(sqlite3_vfs* v, int n, char* out) { return of(v)->fallback->xRandomness(of(v)->fallback, n, out); }
int vfsSleep(sqlite3_vfs* v, int us) { return of(v)->fallback->xSleep(of(v)->fallback, us); }
int vfsCurrentTime(sqlite3_vfs* v, double* t) { return of(v)->fallback->xCurrentTime(of(v)->fallback, t); }
int vfsGetLastError(sqlite3_vfs*, int, char*) { return 0; }
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) {
  return of(v)->fallback->xCurrentTimeInt64(of(v)->fallback, t);
}

}  // namespace

base::Status registerVFS(DiskStore& disk) {
  auto h = std::make_shared<HistoryVFS>();
  h->fallback = sqlite3_vfs_find(nullptr);
  if (h->fallback == nullptr) return base::fail(unavailable("no default SQLite VFS"));
  h->name = "quornell-history-" + std::to_string(registrations.fetch_add(1) + 1);
  h->disk = &disk;
  sqlite3_vfs& v = h->vfs;
  v.iVersion = 2;
  v.szOsFile = sizeof(HistoryFile);
  v.mxPathname = 512;
  v.zName = h->name.c_str();
  v.pAppData = h.get();
  v.xOpen = vfsOpen;
  v.xDelete = vfsDelete;
  v.xAccess = vfsAccess;
  v.xFullPathname = vfsFullPathname;
  v.xDlOpen = vfsDlOpen;
  v.xDlError = vfsDlError;
  v.xDlSym = vfsDlSym;
  v.xDlClose = vfsDlClose;
  v.xRandomness = vfsRandomness;
  v.xSleep = vfsSleep;
  v.xCurrentTime = vfsCurrentTime;
  v.xGetLastError = vfsGetLastError;
  v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return base::fail(unavailable("register SQLite VFS"));
  disk.vfsName = h->name;
  disk.vfsHandle = h;
  return base::ok();
}

void unregisterVFS(DiskStore& disk) {
  if (!disk.vfsHandle) return;
  auto* h = static_cast<HistoryVFS*>(disk.vfsHandle.get());
  sqlite3_vfs_unregister(&h->vfs);
  disk.vfsHandle.reset();
}

}  // namespace quornell::history

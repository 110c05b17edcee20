// The SQLite file layer of the history database.
//
// SQLite reaches the database and its rollback journal only through a VFS of our own, registered under
// the name "quornell-history-<n>" (n from one process-wide counter, starting at 1) for one DiskStore. It
// hands SQLite exactly the two pre-opened trusted files — "history.sqlite" (whatever the file's current
// name) and "history.sqlite-journal" — and refuses every other name: no write-ahead log, no shared
// memory, no temporary or super-journal file can appear in the folder. Every file operation checks the
// held folders and the file first: in full (each folder and the file by descriptor and by name) when it
// starts a transaction — SQLite's first lock on the database — or runs outside one, and within a
// transaction that started with that full check of the folders and both files, by the file's descriptor
// alone (full identity and private-file rule). After every write or truncation it records the file's new
// identity. A failed check poisons the DiskStore for good and fails the operation with SQLITE_IOERR.
// Locks are not taken: the folder's flock already admits one store, which uses one connection.
//
// Used only from the history store's owner thread; the registration counter is atomic.
#pragma once

#include "shared/base/error.h"

namespace quornell::history {

class DiskStore;

// Registers a VFS over `disk` and stores its name in disk.vfsName.
base::Status registerVFS(DiskStore& disk);
// Unregisters the VFS named in disk.vfsName (after the connection is closed); nothing when none.
void unregisterVFS(DiskStore& disk);

}  // namespace quornell::history

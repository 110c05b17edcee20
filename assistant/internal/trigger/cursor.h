// The event cursor and its file, cursor.json: {"storeId": ..., "nextSeq": ...}, written compact, with
// "handedSeq" after them while it is above "nextSeq", and "groupHeld" after that while it is not empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quornell::trigger {

// The store whose events are read and the highest event sequence number taken. An empty store id means
// there is no cursor. HandedSeq: the highest event sequence an earlier run already handed to event
// handling, above NextSeq when a waiting message held the saved cursor back; 0 when not above it.
// GroupHeld: group events in (NextSeq, HandedSeq] whose trigger had not been drafted yet, ascending; they
// are handed over again.
struct Cursor {
  std::string StoreID;
  int64_t NextSeq = 0;
  int64_t HandedSeq = 0;
  std::vector<int64_t> GroupHeld;
  bool operator==(const Cursor&) const = default;
};

// A missing, unreadable or damaged file, or one with an empty store id, gives no cursor. A "handedSeq"
// that is no integer above "nextSeq" reads as 0; "groupHeld" keeps only its integers in
// ("nextSeq", "handedSeq"].
Cursor load_cursor(const std::string& path);
// Writes through a temporary ".cursor-<random>.tmp" (0600) in the file's folder (made 0700 when
// missing), renamed over the file. Failures are silent: the cursor in memory stays authoritative.
void save_cursor(const std::string& path, const Cursor& cursor);
// Removes the file; silent.
void delete_cursor(const std::string& path);

}  // namespace quornell::trigger

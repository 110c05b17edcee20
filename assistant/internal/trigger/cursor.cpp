/*
 * Keeps the cursor as a small JSON document on disk. Loading rejects the whole file over a bad
 * store id or "nextSeq", but merely drops bad values of the optional fields. Saving fills a
 * temporary file beside the target and renames it into place, so a reader finds the old or the new
 * text, not half of one.
 */
#include "assistant/internal/trigger/cursor.h"

#include <unistd.h>

#include <cstdio>

#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::trigger {

namespace {

constexpr size_t kMaxCursorBytes = 64 * 1024;

}  // namespace

Cursor load_cursor(const std::string& path) {
  auto text = base::read_file(path, kMaxCursorBytes);
  if (!text) return {};
  // Without exceptions, malformed text parses to a discarded value, which the object check turns
  // away.
  const base::Json doc = base::Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  auto store = doc.find("storeId");
  auto next = doc.find("nextSeq");
  if (store == doc.end() || !store->is_string()) return {};
  Cursor c{store->get<std::string>(), 0};
  if (next != doc.end()) {
    if (!next->is_number_integer()) return {};
    c.NextSeq = next->get<int64_t>();
  }
  if (c.StoreID.empty()) return {};
  auto handed = doc.find("handedSeq");
  if (handed != doc.end() && handed->is_number_integer() && handed->get<int64_t>() > c.NextSeq) {
    c.HandedSeq = handed->get<int64_t>();
  }
  auto held = doc.find("groupHeld");
  if (held != doc.end() && held->is_array()) {
    for (const base::Json& seq : *held) {
      if (!seq.is_number_integer()) continue;
      const int64_t v = seq.get<int64_t>();
      // Needs HandedSeq set above. With NextSeq 9 and HandedSeq 12, [9,10,"11",12,11,13] gives
      // {10,12}: the 11 comes after 12.
      if (v > c.NextSeq && v <= c.HandedSeq && (c.GroupHeld.empty() || v > c.GroupHeld.back())) c.GroupHeld.push_back(v);
    }
  }
  return c;
}

void save_cursor(const std::string& path, const Cursor& cursor) {
  base::Json doc{{"storeId", cursor.StoreID}, {"nextSeq", cursor.NextSeq}};
  if (cursor.HandedSeq > cursor.NextSeq) doc["handedSeq"] = cursor.HandedSeq;
  if (!cursor.GroupHeld.empty()) doc["groupHeld"] = cursor.GroupHeld;
  const std::string text = base::write_canonical(doc);
  const std::string dir = base::dir_name(path);
  if (!base::make_dirs(dir)) return;
  auto suffix = base::random_hex(8);
  if (!suffix) return;
  const std::string tmp = base::join_path(dir, ".cursor-" + *suffix + ".tmp");
  auto fd = base::create_private_file(tmp, true);
  if (!fd) return;
  if (!base::write_all(base::default_fs(), fd->get(), text, tmp)) {
    fd->reset();
    ::unlink(tmp.c_str());
    return;
  }
  // Released so that close's result can be checked and the descriptor is not closed twice; a
  // failed close leaves the old file in place.
  const int raw = fd->release();
  if (::close(raw) == 0) std::rename(tmp.c_str(), path.c_str());
  ::unlink(tmp.c_str());
}

void delete_cursor(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace quornell::trigger

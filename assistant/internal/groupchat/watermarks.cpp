/*
 * Turns a map of watermarks into JSON text and back, and moves that text to and from disk. Saving
 * passes each entry through encodeOne, writes the text beside the target and renames it into
 * place; loading parses the file and passes each member of "groups" through decodeOne. A save
 * reports failure as a status, while a load turns failure into an empty map, so its caller can't
 * tell a damaged file from an absent one.
 */
#include "assistant/internal/groupchat/watermarks.h"

#include <optional>

#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::groupchat {
namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the limit loadWatermarks hands to read_file.
constexpr size_t kMaxFileBytes = 16 << 20;

base::Json encodeOne(const Watermark& w) {
  base::Json o = base::Json::object();
  o["lastSummarizedSortSeq"] = w.last_summarized_sort_seq;
  o["lastSummarizedAt"] = base::format_rfc3339(w.last_summarized_at);
  // Leaving the member out loses nothing: decodeOne starts from a default Watermark, whose slot
  // then stays empty.
  if (!w.last_triggered_slot.empty()) o["lastTriggeredSlot"] = w.last_triggered_slot;
  return o;
}

// A member read as the file's writer wrote it; null and absent leave the field as it is.
std::optional<Watermark> decodeOne(const base::Json& v) {
  // A null entry keeps its key with default values; any other non-object refuses the entry.
  if (v.is_null()) return Watermark{};
  if (!v.is_object()) return std::nullopt;
  Watermark w;
  if (const base::Json* seq = base::find_member(v, "lastSummarizedSortSeq", true); seq && !seq->is_null()) {
    // Nothing is converted: the string "7" is refused, not read as 7.
    if (!seq->is_number_integer()) return std::nullopt;
    w.last_summarized_sort_seq = seq->get<int64_t>();
  }
  if (const base::Json* at = base::find_member(v, "lastSummarizedAt", true); at && !at->is_null()) {
    if (!at->is_string()) return std::nullopt;
    auto t = base::parse_rfc3339(at->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    w.last_summarized_at = *t;
  }
  if (const base::Json* slot = base::find_member(v, "lastTriggeredSlot", true); slot && !slot->is_null()) {
    if (!slot->is_string()) return std::nullopt;
    w.last_triggered_slot = slot->get<std::string>();
  }
  return w;
}

}  // namespace

std::string encodeWatermarks(const WatermarkMap& marks) {
  base::Json groups = base::Json::object();
  for (const auto& [key, w] : marks) groups[key] = encodeOne(w);
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["groups"] = std::move(groups);
  return base::write_indented(doc);
}

WatermarkMap loadWatermarks(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::read_file(path, kMaxFileBytes);
  if (!text) return {};
  base::ReadOptions options;
  // A repeated member name does not fail the parse.
  options.allow_duplicates = true;
  auto doc = base::parse_strict(*text, options);
  if (!doc || !doc->is_object()) return {};
  const base::Json* groups = base::find_member(*doc, "groups", true);
  if (groups == nullptr || !groups->is_object()) return {};
  WatermarkMap out;
  for (const auto& [key, value] : groups->items()) {
    std::optional<Watermark> w = decodeOne(value);
    // One bad entry drops those already decoded too, so callers never get part of a file.
    if (!w) return {};
    out[key] = std::move(*w);
  }
  return out;
}

base::Status saveWatermarks(const std::string& path, const WatermarkMap& marks) {
  if (path.empty()) return base::ok();
  base::FileSystem& fs = base::default_fs();
  if (auto st = base::make_dirs(fs, base::dir_name(path)); !st) return st;
  const std::string tmp = path + ".tmp";
  // A temporary file left by an earlier failure is replaced, whatever its mode.
  if (auto gone = fs.unlink(tmp); !gone && !base::is(gone.error(), base::kErrNotExist)) return gone;
  // Exclusive creation needs the name to be free, hence the unlink before it.
  auto fd = base::create_private_file(fs, tmp, /*exclusive=*/true);
  if (!fd) return base::fail(fd.error());
  // No flush: the file is written under the engine's lock, which message events wait for, and a lost
  // write only makes schedules start afresh.
  base::Status st = base::write_all(fs, fd->get(), encodeWatermarks(marks), tmp);
  fd->reset();
  // Skipped after a failed write, so the previous file at the path stays in place.
  if (st) st = fs.rename(tmp, path);
  // The result is ignored so that the caller gets the first error, not that of the tidying up.
  if (!st) (void)fs.unlink(tmp);
  return st;
}

}  // namespace quornell::groupchat

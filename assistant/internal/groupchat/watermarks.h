// The schedule watermarks file, group-watermarks.json:
//
//   {
//     "version": 1,
//     "groups": {
//       "<watermark key>": {
//         "lastSummarizedSortSeq": 42,
//         "lastSummarizedAt": "2026-03-01T09:30:05.5+08:00",
//         "lastTriggeredSlot": "2026-03-01 09:30"
//       }
//     }
//   }
//
// Keys in sorted order, two-space indent, no final line break; times in RFC 3339 (the zero time as
// 0001-01-01T00:00:00Z); an empty "lastTriggeredSlot" is left out. "version" is not checked on reading.
#pragma once

#include <map>
#include <string>

#include "assistant/internal/groupchat/schedule.h"
#include "shared/base/error.h"

namespace quornell::groupchat {

using WatermarkMap = std::map<std::string, Watermark>;

// The file's text for `marks`.
std::string encodeWatermarks(const WatermarkMap& marks);
// The map in `path`; empty for an empty path and for a file that is missing, unreadable or not a valid
// watermarks document (then as a whole).
WatermarkMap loadWatermarks(const std::string& path);
// Writes `marks` to `path`: the folder made 0700 when missing, the text written to "<path>.tmp" (0600),
// then renamed over `path` (not flushed to the device). Nothing for an empty path.
base::Status saveWatermarks(const std::string& path, const WatermarkMap& marks);

}  // namespace quornell::groupchat

// The link message: the one record of the input method link (ime.sock) and the screen link (screen.sock).
//
// Both links carry one JSON object per line in both directions. Every key but "t" is optional; the writer
// leaves a field out when it is empty (0, "", false, an empty list, or absent), except the optional truth
// values and optional integers (std::optional members), which are written whenever they are set, even as
// false or 0. The reader ignores keys it does not know, treats null as absent (except for "index", which
// is kept as it is), and refuses a line that is not an object, lacks "t", or carries a known key with a
// value of the wrong type.
//
// Plain values; encode() and decode() are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::proto {

// Caret conditions at a key press. All three keys are always written.
struct Caret {
  bool in_input_band = false;  // the caret lies in WeChat's input band
  bool sel_empty = false;      // the selection is empty
  bool bundle_ok = false;      // the focused application is WeChat
  bool operator==(const Caret&) const = default;
};

// Caret position for placing the hint panel, in screen points: the caret's offset from the bottom-left
// corner of WeChat's window and its height. All keys are always written. A value that was not a number on
// the wire reads as NaN, which makes the anchor invalid.
struct Anchor {
  double dx = 0;
  double dy = 0;
  double h = 0;
  // 0 <= dx <= 20000, 0 <= dy <= 20000 and 1 <= h <= 200, all inclusive. An invalid anchor counts as absent.
  bool valid() const;
  bool operator==(const Anchor&) const = default;
};

// The window a title was read from: kind "main", "standalone" or "unknown".
struct Window {
  std::string kind;
  bool operator==(const Window&) const = default;
};

// One draft of a hint.show page. `id` and `text` are always written; the rest is left out when empty.
struct DraftItem {
  uint64_t id = 0;
  std::string text;
  std::string source_kind;
  std::string source_label;
  std::string conversation_name;
  int64_t created_at = 0;  // wall-clock Unix milliseconds
  int64_t expires_at = 0;  // wall-clock Unix milliseconds
  bool operator==(const DraftItem&) const = default;
};

// What `index` of an ime.tab selects.
struct Selection {
  int index = 0;          // 1..9 when ok
  bool explicit_ = false; // the message carried an index
  bool ok = false;        // false: an invalid selection
  bool operator==(const Selection&) const = default;
};

// The message record. Members are in the order the writer emits the keys.
struct Msg {
  std::string t;                 // message type
  int64_t id = 0;                // request id of a message that expects an answer
  int64_t re = 0;                // id of the request this message answers
  uint64_t epoch = 0;            // the controller's display epoch
  std::vector<std::string> caps; // offered (hello) or granted (hello_ack) capabilities
  std::string build;             // the client's build label (hello); not read by the service
  std::string permission;        // screen-recording permission: "granted" or "denied"
  std::string reason;
  uint64_t ime_gen = 0;          // the input method's context generation
  std::optional<bool> armed;
  std::optional<bool> panel;
  std::optional<int64_t> count;
  std::optional<bool> tab;
  std::optional<base::Json> index;  // ime.tab: the raw value; read it with selection()
  int64_t expires_at = 0;        // wall-clock Unix milliseconds
  std::optional<Caret> caret;
  std::optional<Anchor> anchor;
  std::optional<bool> empty;     // the input field is empty
  uint64_t seq = 0;
  std::optional<bool> composing;
  std::optional<bool> visible;
  std::string text;
  std::string token;
  std::optional<bool> ok;
  std::string attempt_id;
  std::string write_id;
  std::string grant_id;
  std::string context_id;
  uint64_t edit_revision = 0;
  std::string draft_id;
  std::string mode;
  std::optional<int64_t> offset_utf16;
  std::optional<int64_t> applied_utf16;
  std::string state;
  std::string source_final;
  std::string purpose;           // "switch" or "verify"
  int64_t debounce_ms = 0;
  std::string title;
  bool low_confidence = false;
  bool stable = false;
  int64_t reads = 0;
  std::optional<Window> window;
  int64_t ocr_ms = 0;
  std::string kind;
  std::vector<std::string> items;
  std::vector<DraftItem> draft_items;
  uint64_t draft_id_num = 0;
  int64_t delta = 0;
  int64_t page = 0;
  bool has_prev = false;
  bool has_next = false;

  // No index: item 1, not given. A JSON integer 1..9: that item. Anything else (another number, a
  // fraction, a text, null): an invalid selection (index 0).
  Selection selection() const;

  bool operator==(const Msg&) const = default;
};

// The message as one JSON object, without the line feed. Fails only for a value JSON cannot carry (a
// non-finite anchor coordinate).
base::Result<std::string> encode(const Msg& msg);

// Reads one line (without its line feed) into a fresh record. Invalid UTF-8 is read with U+FFFD in place
// of the bad bytes. Errors: not a JSON object, "t" missing or not a text, a known key of the wrong type.
base::Result<Msg> decode(std::string_view line);

}  // namespace quornell::proto

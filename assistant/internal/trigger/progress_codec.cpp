// The progress file's strict reader, its validation, the writer's encoding and the fitting of an
// oversized snapshot.
#include <algorithm>
#include <limits>

#include "assistant/internal/trigger/progress_file.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::trigger {

namespace {

using base::Json;

base::Error unavailable() { return base::Error(std::string(kProgressError)); }

// Unicode white space as trimmed from both ends of an id.
size_t space_len_at(std::string_view s, size_t i) {
  // Reads past the end give 0, so a sequence cut off at the end of the text matches nothing.
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028/9, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

bool starts_with_space(std::string_view s) { return !s.empty() && space_len_at(s, 0) > 0; }

// Tries the last one, two and three bytes and accepts only a space that fills the suffix exactly.
// For "a" followed by E3 80 80, lengths 1 and 2 begin with 80 and fail, and length 3 matches
// U+3000.
bool ends_with_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_len_at(s, s.size() - n) == n) return true;
  }
  return false;
}

// Empty text is blank too, which is how an empty store id gets refused in a scoped snapshot.
bool blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = space_len_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool valid_hash(std::string_view s) { return base::is_lower_hex(s, 64); }

bool valid_conv_id(std::string_view s) {
  // The limit counts bytes, not characters, so an id of three-byte characters may hold at most 42
  // of them.
  if (s.empty() || s.size() > 128 || starts_with_space(s) || ends_with_space(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast lets UTF-8 ids through.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

bool get_int(const Json& j, int64_t& out) {
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    // Values above the signed range are refused rather than wrapped to negative:
    // 9223372036854775807 is accepted, 9223372036854775808 is not. Numbers with a fraction part
    // fail the integer test below.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}

bool get_time(const Json& j, base::Time& out) {
  if (!j.is_string()) return false;
  auto t = base::parse_rfc3339(j.get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

bool only_keys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  // The object test comes first, so check_keys is never given an array or a scalar.
  return obj.is_object() && base::check_keys(obj, allowed, "progress").has_value();
}

base::Result<ProgressRetry> decode_retry(const Json& j) {
  // Five members, all with allowed names, mean that each of the five is present; the at() calls
  // below rely on it.
  if (!only_keys(j, {"message", "attempts", "nextAt", "needsUser", "request"}) || j.size() != 5) {
    return base::fail(unavailable());
  }
  ProgressRetry r;
  const Json &m = j.at("message"), &req = j.at("request"), &nu = j.at("needsUser");
  if (!m.is_string() || !req.is_string() || !nu.is_boolean() || !get_int(j.at("attempts"), r.Attempts) ||
      !get_time(j.at("nextAt"), r.NextAt)) {
    return base::fail(unavailable());
  }
  r.Message = m.get<std::string>();
  r.Request = req.get<std::string>();
  r.NeedsUser = nu.get<bool>();
  return r;
}

base::Result<ProgressRecord> decode_record(const Json& j, int version) {
  // Version 1 knows no retries, so that key makes the record invalid there. Every key is optional,
  // and a missing one leaves its field at the default.
  const bool ok = version >= 2 ? only_keys(j, {"messages", "repliedAt", "repliedSortSeq", "retries"})
                               : only_keys(j, {"messages", "repliedAt", "repliedSortSeq"});
  if (!ok) return base::fail(unavailable());
  ProgressRecord r;
  if (auto it = j.find("messages"); it != j.end()) {
    // The count is checked before any key is copied; whether each text is a hash is left to
    // validate_record.
    if (!it->is_array() || it->size() > kProgressKeys) return base::fail(unavailable());
    for (const Json& m : *it) {
      if (!m.is_string()) return base::fail(unavailable());
      r.Messages.push_back(m.get<std::string>());
    }
  }
  if (auto it = j.find("repliedAt"); it != j.end() && !get_time(*it, r.RepliedAt)) return base::fail(unavailable());
  if (auto it = j.find("repliedSortSeq"); it != j.end() && !get_int(*it, r.RepliedSortSeq)) {
    return base::fail(unavailable());
  }
  if (auto it = j.find("retries"); it != j.end()) {
    if (!it->is_array() || it->size() > kProgressRetriesMax) return base::fail(unavailable());
    for (const Json& e : *it) {
      auto retry = decode_retry(e);
      if (!retry) return base::fail(retry.error());
      r.Retries.push_back(std::move(*retry));
    }
  }
  return r;
}

// Checks shape and size only. Keys are taken as they are, because their required form depends on
// the version and is checked in validate_progress_snapshot.
base::Result<ProgressRecords> decode_records(const Json& j, int version) {
  if (!j.is_object() || j.size() > kProgressRecordsMax) return base::fail(unavailable());
  ProgressRecords out;
  for (const auto& [key, value] : j.items()) {
    auto r = decode_record(value, version);
    if (!r) return base::fail(r.error());
    out.emplace(key, std::move(*r));
  }
  return out;
}

base::Status validate_record(const ProgressRecord& r, int version) {
  // Repeats the decoder's limits, since a snapshot handed straight to validate_progress_snapshot
  // has not been through decode_record.
  if (r.Messages.size() > kProgressKeys || r.RepliedSortSeq < 0 || r.Retries.size() > kProgressRetriesMax ||
      (version == 1 && !r.Retries.empty())) {
    return base::fail(unavailable());
  }
  if (!std::all_of(r.Messages.begin(), r.Messages.end(), valid_hash)) return base::fail(unavailable());
  // The views point into the record's own entries, which outlive the set.
  std::set<std::string_view> seen;
  for (const ProgressRetry& e : r.Retries) {
    // Each message may have one entry only, with 0 to 3 attempts and a real next time; a second
    // entry for the same message refuses the record.
    if (!valid_hash(e.Message) || !valid_hash(e.Request) || e.Attempts < 0 || e.Attempts > 3 || e.NextAt.is_zero() ||
        !seen.insert(e.Message).second) {
      return base::fail(unavailable());
    }
  }
  return base::ok();
}

std::string encode_record(const ProgressRecord& r) {
  base::JsonObjectWriter w;
  if (!r.Messages.empty()) w.field("messages", Json(r.Messages));
  // Written even when zero, while the other fields are left out when empty; the decoder gives
  // those the same empty values back.
  w.field("repliedAt", r.RepliedAt);
  w.field_if_nonempty("repliedSortSeq", r.RepliedSortSeq);
  if (!r.Retries.empty()) {
    std::string list = "[";
    for (const ProgressRetry& e : r.Retries) {
      // A size above 1 means that something already follows the opening bracket, so a comma is
      // due.
      if (list.size() > 1) list.push_back(',');
      base::JsonObjectWriter rw;
      rw.field("message", e.Message).field("attempts", e.Attempts).field("nextAt", e.NextAt);
      rw.field("needsUser", e.NeedsUser).field("request", e.Request);
      list += rw.str();
    }
    list.push_back(']');
    w.raw_field("retries", list);
  }
  return w.str();
}

// One member "key":{...} and its separator.
size_t member_size(const std::string& key, const ProgressRecord& r) {
  std::string k;
  base::escape_string_into(k, key);
  // The 2 stands for the colon and the comma. The last member of a map has no comma, so the sum
  // runs one byte high rather than low.
  return k.size() + 2 + encode_record(r).size();
}

std::string encode_records(const ProgressRecords& records) {
  std::string out = "{";
  // The map iterates in key order, so equal records are encoded in the same order each time.
  for (const auto& [key, r] : records) {
    if (out.size() > 1) out.push_back(',');
    base::escape_string_into(out, key);
    out.push_back(':');
    out += encode_record(r);
  }
  out.push_back('}');
  return out;
}

// A bound on a member's encoded size that needs no encoding: escapes take at most six bytes a byte
// and a time text at most 35.
size_t member_bound(const std::string& key, const ProgressRecord& r) {
  // A message takes 67 bytes: 64 hash digits, two quotes and a comma. A 10-byte key with 2
  // messages and 1 retry gives 60 + 160 + 134 + 260 = 614. The figures hold for records whose
  // hashes have their valid length.
  return key.size() * 6 + 160 + r.Messages.size() * 67 + r.Retries.size() * 260;
}

base::Time last_touch(const ProgressRecord& r) {
  base::Time t = r.RepliedAt;
  // A retry time may lie ahead of now, so a record with a waiting retry ranks as more recent than
  // its reply alone would make it. With neither reply nor retry the result is the zero time, which
  // sorts oldest.
  for (const ProgressRetry& e : r.Retries) t = std::max(t, e.NextAt);
  return t;
}

}  // namespace

base::Result<ProgressSnapshot> decode_progress_snapshot(std::string_view bytes) {
  // Oversized input is turned away before the parser spends any work on it.
  if (bytes.size() > kProgressFileMax) return base::fail(unavailable());
  base::ReadOptions opts;
  opts.allow_null = false;
  auto doc = base::parse_strict(bytes, opts);
  if (!doc || !only_keys(*doc, {"version", "root", "storeId", "records", "legacyRecords"})) {
    return base::fail(unavailable());
  }
  const Json& j = *doc;
  int64_t version = 0;
  // All four keys must be present; the `||` chain tests that before any at() call reads them.
  if (!j.contains("version") || !j.contains("root") || !j.contains("storeId") || !j.contains("records") ||
      !get_int(j.at("version"), version) || version < 1 || version > 3 || !j.at("root").is_string() ||
      !j.at("storeId").is_string()) {
    return base::fail(unavailable());
  }
  ProgressSnapshot s;
  s.Version = static_cast<int>(version);
  s.Root = j.at("root").get<std::string>();
  s.StoreID = j.at("storeId").get<std::string>();
  auto records = decode_records(j.at("records"), s.Version);
  if (!records) return base::fail(records.error());
  s.Records = std::move(*records);
  if (auto it = j.find("legacyRecords"); it != j.end()) {
    // Only version 3 keeps hashed records apart; in older versions Records itself is keyed by
    // hash.
    if (s.Version < 3) return base::fail(unavailable());
    auto legacy = decode_records(*it, s.Version);
    if (!legacy) return base::fail(legacy.error());
    // An empty object is read as absent, keeping the rule that LegacyRecords is none when empty.
    if (!legacy->empty()) s.LegacyRecords = std::move(*legacy);
  }
  if (auto st = validate_progress_snapshot(s); !st) return base::fail(st.error());
  return s;
}

base::Status validate_progress_snapshot(const ProgressSnapshot& s) {
  if (s.Version < 1 || s.Version > 3 || !s.Records) return base::fail(unavailable());
  const size_t legacy = s.LegacyRecords ? s.LegacyRecords->size() : 0;
  // The limit covers both maps together, although decode_records held each one to it separately.
  if (s.Records->size() + legacy > kProgressRecordsMax || (legacy > 0 && s.Version != 3)) {
    return base::fail(unavailable());
  }
  // A snapshot not yet bound may have an empty root and store id, but only while it holds no
  // records. As soon as one of these is set, the root must be a hash and the store id not blank.
  const bool scoped = !s.Root.empty() || !s.StoreID.empty() || !s.Records->empty() || legacy > 0;
  if (scoped && (!valid_hash(s.Root) || blank(s.StoreID))) return base::fail(unavailable());
  for (const auto& [key, r] : *s.Records) {
    if (!(s.Version == 3 ? valid_conv_id(key) : valid_hash(key))) return base::fail(unavailable());
    if (auto st = validate_record(r, s.Version); !st) return st;
  }
  if (s.LegacyRecords) {
    for (const auto& [key, r] : *s.LegacyRecords) {
      if (!valid_hash(key)) return base::fail(unavailable());
      if (auto st = validate_record(r, s.Version); !st) return st;
    }
  }
  return base::ok();
}

std::string encode_progress_snapshot(const ProgressSnapshot& s) {
  base::JsonObjectWriter w;
  w.field("version", s.Version).field("root", s.Root).field("storeId", s.StoreID);
  // An absent map is written as an empty object, because the decoder requires the "records" key.
  w.raw_field("records", encode_records(s.Records.value_or(ProgressRecords{})));
  if (s.LegacyRecords && !s.LegacyRecords->empty()) w.raw_field("legacyRecords", encode_records(*s.LegacyRecords));
  return w.str();
}

bool fit_progress_snapshot(ProgressSnapshot& s, const std::set<std::string, std::less<>>& touched,
                           std::string_view keep) {
  constexpr size_t kHeader = 512;  // the top-level keys, root and store id
  struct Member {
    bool legacy;
    bool touched;
    base::Time at;
    std::string key;
    size_t size;
  };
  // Stands in for absent Records, so the reference below always has a map to refer to.
  ProgressRecords empty;
  ProgressRecords& records = s.Records ? *s.Records : empty;
  const size_t legacy_count = s.LegacyRecords ? s.LegacyRecords->size() : 0;
  size_t count = records.size() + legacy_count;
  auto bound = [&](const ProgressRecords& m) {
    size_t n = 0;
    for (const auto& [k, r] : m) n += member_bound(k, r);
    return n;
  };
  // The cheap upper bound is tried first; when it fits, the real size fits too and nothing has to
  // be encoded.
  size_t bytes = kHeader + s.Root.size() * 6 + s.StoreID.size() * 6 + bound(records) +
                 (s.LegacyRecords ? bound(*s.LegacyRecords) : 0);
  if (count <= kProgressRecordsMax && bytes <= kProgressFileMax) return false;

  // Encoded sizes are needed only when the bound exceeds the byte limit. If just the count is too
  // high, the bounds already prove that the bytes fit.
  const bool exact = bytes > kProgressFileMax;
  std::vector<Member> members;
  auto collect = [&](const ProgressRecords& m, bool legacy) {
    for (const auto& [k, r] : m) {
      members.push_back({legacy, !legacy && touched.contains(k), last_touch(r), k,
                         exact ? member_size(k, r) : member_bound(k, r)});
    }
  };
  collect(records, false);
  if (s.LegacyRecords) collect(*s.LegacyRecords, true);
  if (exact) {
    bytes = kHeader + s.Root.size() * 6 + s.StoreID.size() * 6;
    for (const Member& m : members) bytes += m.size;
  }
  // Oldest first: legacy records, then untouched records by their last activity, then touched ones.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    // An old untouched record goes before a touched one even if its last activity is later. The
    // key as last resort makes the order the same on every run.
    if (a.legacy != b.legacy) return a.legacy;
    if (a.touched != b.touched) return !a.touched;
    if (a.at != b.at) return a.at < b.at;
    return a.key < b.key;
  });
  bool dropped = false;
  for (const Member& m : members) {
    // Tested before each removal, so no more is dropped than needed. When the exact sizes turn out
    // to fit, the loop ends at once and the function returns false.
    if (count <= kProgressRecordsMax && bytes <= kProgressFileMax) break;
    // The record being written stays even if the snapshot is still over a limit without the
    // others.
    if (!m.legacy && m.key == keep) continue;
    if (m.legacy) {
      s.LegacyRecords->erase(m.key);
    } else {
      records.erase(m.key);
    }
    --count;
    // The size subtracted is the one that was added for this member, so the unsigned total cannot
    // wrap below zero.
    bytes -= m.size;
    dropped = true;
  }
  if (s.LegacyRecords && s.LegacyRecords->empty()) s.LegacyRecords.reset();
  return dropped;
}

}  // namespace quornell::trigger

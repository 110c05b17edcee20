/*
 * Moves one cursor forward over a record body and writes the values straight into the fields of a
 * Record. record() and the readers of list items hand members() a function that picks the field by
 * its key and reads the value with text(), time(), list() or a number reader, which leaves the
 * cursor just behind that value. Apart from small probes such as take() and null(), a false result
 * ends the whole scan: no caller retries, so the cursor and the output may be left half way.
 */
#include "assistant/internal/history/record_scan.h"

#include <cstdint>
#include <limits>
#include <string>

namespace quornell::history {
namespace {

// One pass over the body. Every method returns false to give up; nothing is reported.
class BodyScanner {
 public:
  // Keeps a view and no copy, so the body must outlive the scanner; scanRecord uses it as a
  // temporary within one call.
  explicit BodyScanner(std::string_view s) : s_(s) {}

  bool record(Record& r);

 private:
  // The bounds test is part of the probe: at the end of the body nothing matches, and callers need
  // no length check of their own.
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // Does not move the cursor on false, so a reader can try null first and then its real form.
  // substr shortens at the end of the body, so a cut "nul" simply compares unequal.
  bool null() {
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  // A key: a string of plain ASCII letters, followed by ':'.
  bool key(std::string_view& k) {
    if (!take('"')) return false;
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
      ++i_;
    }
    k = s_.substr(from, i_ - from);
    return take('"') && take(':');
  }

  // The members of an object, `{` already taken: calls `member` for each key (which reads the value) and
  // expects ',' or '}' after it.
  template <typename F>
  bool members(F member) {
    // The one place where an object without members passes. After a ',' the loop demands another
    // key, so {"id":"x",} fails in key().
    if (take('}')) return true;
    for (;;) {
      std::string_view k;
      if (!key(k) || !member(k)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool hex4(uint32_t& v) {
    // The cursor never passes the end of the body, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int n = 0; n < 4; ++n) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Expects a code point that is no surrogate and at most 0x10FFFF, which escape() ensures.
  // Example: 0xE9 takes the second branch and becomes the bytes C3 A9.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // Reads what follows a backslash that text() has already taken, and appends the decoded bytes to
  // `out`.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8(out, cp);
    return true;
  }

  // Bytes of one well-formed UTF-8 sequence starting at a lead byte >= 0x80 (the ranges of RFC 3629);
  // 0 when ill-formed.
  size_t sequence() const {
    // Past the end a byte reads as 0, which lies in no continuation range, so a sequence cut short
    // by the end of the body comes out as ill-formed.
    auto byte = [&](size_t k) -> unsigned { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0; };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    unsigned b0 = byte(0);
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xE0) return in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (in(b0, 0xE1, 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    // The narrower second byte keeps out encoded surrogates: ED A0 80 would be U+D800.
    if (b0 == 0xED) return in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xF0) return in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    if (in(b0, 0xF1, 0xF3)) {
      return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (b0 == 0xF4) return in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // A string value (null leaves `out` as it is).
  bool text(std::string& out) {
    if (null()) return true;
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      // Alternates between a plain run, appended in one piece, and one escape. For a\nb it appends
      // "a", then the line feed from escape(), then "b".
      size_t from = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
          continue;
        }
        size_t n = sequence();
        if (n == 0) return false;
        i_ += n;
      }
      out.append(s_.substr(from, i_ - from));
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '"') return true;
      // Also refuses raw control bytes: they end the run above but are neither a quote nor a
      // backslash.
      if (c != '\\' || !escape(out)) return false;
    }
  }

  bool time(base::Time& out) {
    if (null()) return true;
    // A time text is plain ASCII: read in place unless it holds an escape or anything else.
    size_t from = i_ + 1;
    size_t end = from;
    while (end < s_.size() && s_[end] >= 0x20 && s_[end] < 0x7F && s_[end] != '"' && s_[end] != '\\') ++end;
    // Declared outside the branch because `view` may point into it until the time is parsed.
    std::string t;
    std::string_view view;
    // The cursor still stands on the opening quote here, so if the quick look ahead met an escape
    // or a non-ASCII byte, text() can read the same string from its start.
    if (at('"') && end < s_.size() && s_[end] == '"') {
      view = s_.substr(from, end - from);
      i_ = end + 1;
    } else {
      if (!text(t)) return false;
      view = t;
    }
    auto parsed = base::parse_rfc3339(view);
    if (!parsed) return false;
    out = *parsed;
    return true;
  }

  // Digits of a non-negative integer that fits in 64 bits unsigned, with no fraction or exponent after it.
  bool digits(uint64_t& v) {
    size_t from = i_;
    v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Nineteen digits reach at most 9999999999999999999, below 2^64, so the multiplication
      // cannot overflow. A 20-digit value is given up even when it would fit.
      if (i_ - from == 19) return false;  // 20 digits and more: left to the document reader
      v = v * 10 + uint64_t(s_[i_] - '0');
      ++i_;
    }
    size_t n = i_ - from;
    // No digit at all covers a minus sign, a quote or a letter. "0" passes, "03" does not.
    if (n == 0 || (n > 1 && s_[from] == '0')) return false;
    return !(at('.') || at('e') || at('E'));
  }
  bool uint64(uint64_t& out) {
    if (null()) return true;
    return digits(out);
  }
  bool int64(int64_t& out) {
    if (null()) return true;
    uint64_t v = 0;
    // 9223372036854775807 passes; one more still has 19 digits, so digits() takes it and this
    // comparison has to refuse it.
    if (!digits(v) || v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(v);
    return true;
  }
  bool optionalInt64(std::optional<int64_t>& out) {
    // Must be tested before int64(), which accepts null as well: `out` would then be set to 0
    // instead of staying without a value.
    if (null()) return true;
    int64_t v = 0;
    if (!int64(v)) return false;
    out = v;
    return true;
  }

  // A list of objects, or null. Items are read by `item`, `{` already taken.
  template <typename T, typename F>
  bool list(std::vector<T>& out, F item) {
    if (null()) return true;
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    for (;;) {
      // Items have to be objects, so a null inside the list gives up, unlike null in place of the
      // list.
      if (!take('{')) return false;
      // A fresh item each round, so keys missing from one item cannot take values from the one
      // before.
      T value{};
      if (!item(value)) return false;
      out.push_back(std::move(value));
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Whether `k` is met for the first time (bit `bit` of `seen`).
  static bool once(uint32_t& seen, int bit) {
    // Tested before the value is read, so a repeated key stops the scan without overwriting the
    // first value. Bit numbers must differ within one reader; the record uses 0 to 18 of the 32.
    if (seen & (1u << bit)) return false;
    seen |= 1u << bit;
    return true;
  }

  bool candidate(Candidate& c);
  bool attempt(Attempt& a);
  bool outbound(OutboundEntry& e);

  // The body, and below it the index of the next unread byte, from 0 up to the body's size.
  std::string_view s_;
  size_t i_ = 0;
};

// Absent keys are no failure: {} gives a candidate with its initial values. Whether the values
// make sense is not tested here.
bool BodyScanner::candidate(Candidate& c) {
  uint32_t seen = 0;
  return members([&](std::string_view k) {
    if (k == "id") return once(seen, 0) && text(c.ID);
    if (k == "text") return once(seen, 1) && text(c.Text);
    if (k == "createdAt") return once(seen, 2) && time(c.CreatedAt);
    if (k == "expiresAt") return once(seen, 3) && time(c.ExpiresAt);
    if (k == "invalidReason") return once(seen, 4) && text(c.InvalidReason);
    return false;
  });
}

bool BodyScanner::attempt(Attempt& a) {
  uint32_t seen = 0;
  return members([&](std::string_view k) {
    if (k == "id") return once(seen, 0) && text(a.ID);
    if (k == "candidateId") return once(seen, 1) && text(a.CandidateID);
    if (k == "at") return once(seen, 2) && time(a.At);
    if (k == "state") return once(seen, 3) && text(a.State);
    return false;
  });
}

bool BodyScanner::outbound(OutboundEntry& e) {
  uint32_t seen = 0;
  return members([&](std::string_view k) {
    if (k == "at") return once(seen, 0) && time(e.At);
    if (k == "conversationId") return once(seen, 1) && text(e.ConversationID);
    if (k == "purpose") return once(seen, 2) && text(e.Purpose);
    if (k == "requestSeq") return once(seen, 3) && uint64(e.RequestSeq);
    if (k == "provider") return once(seen, 4) && text(e.Provider);
    if (k == "model") return once(seen, 5) && text(e.Model);
    if (k == "requestBytes") return once(seen, 6) && int64(e.RequestBytes);
    if (k == "responseBytes") return once(seen, 7) && int64(e.ResponseBytes);
    if (k == "result") return once(seen, 8) && text(e.Result);
    if (k == "toolCalls") return once(seen, 9) && int64(e.ToolCalls);
    if (k == "inputTokens") return once(seen, 10) && optionalInt64(e.InputTokens);
    if (k == "outputTokens") return once(seen, 11) && optionalInt64(e.OutputTokens);
    if (k == "crossPairs") return once(seen, 12) && int64(e.CrossPairs);
    return false;
  });
}

bool BodyScanner::record(Record& r) {
  // Taken here because members() expects it gone; for list items list() does this.
  if (!take('{')) return false;
  uint32_t seen = 0;
  bool ok = members([&](std::string_view k) {
    if (k == "id") return once(seen, 0) && text(r.ID);
    if (k == "order") return once(seen, 1) && uint64(r.Order);
    if (k == "revision") return once(seen, 2) && uint64(r.Revision);
    if (k == "scope") return once(seen, 3) && text(r.Scope);
    if (k == "conversationId") return once(seen, 4) && text(r.ConversationID);
    if (k == "conversationKind") return once(seen, 5) && text(r.ConversationKind);
    if (k == "name") return once(seen, 6) && text(r.Name);
    if (k == "nameSource") return once(seen, 7) && text(r.NameSource);
    if (k == "trigger") return once(seen, 8) && text(r.Trigger);
    if (k == "triggerSource") return once(seen, 9) && text(r.TriggerSource);
    if (k == "startedAt") return once(seen, 10) && time(r.StartedAt);
    if (k == "generatingAt") return once(seen, 11) && time(r.GeneratingAt);
    if (k == "finishedAt") return once(seen, 12) && time(r.FinishedAt);
    if (k == "messageAt") return once(seen, 13) && time(r.MessageAt);
    if (k == "state") return once(seen, 14) && text(r.State);
    if (k == "failureReason") return once(seen, 15) && text(r.FailureReason);
    if (k == "candidates") return once(seen, 16) && list(r.Candidates, [&](Candidate& c) { return candidate(c); });
    if (k == "attempts") return once(seen, 17) && list(r.Attempts, [&](Attempt& a) { return attempt(a); });
    if (k == "outbound") return once(seen, 18) && list(r.Outbound, [&](OutboundEntry& e) { return outbound(e); });
    return false;
  });
  // The closing brace must be the last byte; even a single space after it gives up.
  return ok && i_ == s_.size();
}

}  // namespace

bool scanRecord(std::string_view body, Record& out) {
  // `out` may hold an earlier record, and keys that are absent or null would leave its old values
  // standing.
  out = Record{};
  return BodyScanner(body).record(out);
}

}  // namespace quornell::history

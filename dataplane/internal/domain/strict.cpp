/*
 * Reads JSON in two passes over the same text. The first only sends tokenizer events to a checker,
 * which counts items, tracks the open containers with their keys and stops at the first broken
 * rule; the second builds the document. Size and UTF-8 are tested before either pass, so the
 * checker sees only bounded, well-formed text.
 */
#include "dataplane/internal/domain/strict.h"

#include <set>
#include <string>
#include <vector>

#include "shared/base/text.h"

namespace quornell::domain {

const base::Error kErrByteLimit = base::Error::sentinel("JSON byte limit exceeded");
const base::Error kErrNotUTF8 = base::Error::sentinel("JSON is not valid UTF-8");
const base::Error kErrResourceLimit = base::Error::sentinel("JSON resource limit exceeded");
const base::Error kErrKeyInvalid = base::Error::sentinel("JSON object key is invalid");
const base::Error kErrDuplicateKey = base::Error::sentinel("JSON contains duplicate key");
const base::Error kErrObjectOpen = base::Error::sentinel("JSON object is unterminated");
const base::Error kErrArrayOpen = base::Error::sentinel("JSON array is unterminated");
const base::Error kErrDelimiter = base::Error::sentinel("JSON delimiter is invalid");
const base::Error kErrTrailingData = base::Error::sentinel("JSON contains trailing data");

namespace {

// Checks the limits and keys while nlohmann tokenizes; the document itself is built afterwards.
class StrictChecker {
 public:
  using number_integer_t = base::Json::number_integer_t;
  using number_unsigned_t = base::Json::number_unsigned_t;
  using number_float_t = base::Json::number_float_t;
  using string_t = base::Json::string_t;
  using binary_t = base::Json::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  // JSON text never yields binary values; the SAX interface of nlohmann requires the method.
  bool binary(binary_t&) { return value(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (!count()) return false;
    if (!stack_.back().keys.insert(k).second) return stop(kErrDuplicateKey);
    return true;
  }

  // Sorts the tokenizer's message into the sentinels by its wording, so a change of that wording
  // in nlohmann changes which error comes back.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    // This test must come first: "unexpected end of input" also contains "expected end of input"
    // and would otherwise pass for trailing data. It also goes before the key test, so a lone "{"
    // reads as an unterminated object.
    if (has("unexpected end of input")) {
      if (!stack_.empty()) return stop(stack_.back().object ? kErrObjectOpen : kErrArrayOpen);
    } else if (has("expected end of input")) {
      return stop(kErrTrailingData);
    }
    if (has("while parsing object key")) return stop(kErrKeyInvalid);
    if (has("unexpected ']'") || has("unexpected '}'")) return stop(kErrDelimiter);
    return stop(base::Error(std::string(what)));
  }

  base::Error error;

 private:
  struct Level {
    bool object;
    std::set<std::string, std::less<>> keys;
  };

  bool stop(const base::Error& e) {
    // The first error wins. The false returned here makes the tokenizer stop.
    if (error.empty()) error = e;
    return false;
  }
  bool count() {
    if (++items_ > kStrictMaxItems) return stop(kErrResourceLimit);
    return true;
  }
  bool value() { return count(); }
  bool open(bool object) {
    if (!count()) return false;
    // Compared before the push: with 64 levels open, the next container is refused.
    if (stack_.size() >= static_cast<size_t>(kStrictMaxDepth)) return stop(kErrResourceLimit);
    stack_.push_back(Level{object, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t items_ = 0;
  std::vector<Level> stack_;
};

}  // namespace

base::Result<base::Json> decodeStrictJSON(std::string_view text) {
  if (text.size() > kStrictMaxBytes) return base::fail(kErrByteLimit);
  if (!base::valid_utf8(text)) return base::fail(kErrNotUTF8);
  StrictChecker checker;
  // The last argument makes the parser demand the end of input after the value.
  if (!base::Json::sax_parse(text, &checker, nlohmann::detail::input_format_t::json, true)) {
    if (checker.error.empty()) return base::fail("JSON syntax error");
    return base::fail(checker.error);
  }
  // `parse` throws on bad syntax, but this text has just gone through the same tokenizer. A
  // duplicate key would not fail here, which is why the checker has to find it.
  return base::Json::parse(text);
}

}  // namespace quornell::domain

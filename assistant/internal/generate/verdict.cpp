#include "assistant/internal/generate/verdict.h"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

std::unexpected<base::Error> verdictReject(std::string reason) { return base::fail(RejectError{std::move(reason)}.error()); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool onlyJsonSpace(std::string_view s) {
  for (char c : s) {
    if (!isJsonSpace(c)) return false;
  }
  return true;
}

// The byte just after the object that opens `text` ('{' at 0): the matching '}' found by bracket depth,
// outside strings. npos when the object is never closed. Exact for every well-formed object; for a
// malformed one the parse of the prefix fails anyway.
size_t objectEnd(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The three fields of an answer as decoded from the first object.
struct Fields {
  std::string verdict;
  std::string text;
  std::string missing;
};

// Reads the top-level "verdict", "text" and "missing" members (keys folded, later value wins) and ignores
// everything else. A member of the three that is neither a string nor null marks a type error; parsing goes
// on so that the document is still checked whole.
class FieldsSax {
 public:
  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(true); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(true); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(true); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar(true); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool string(std::string& v) {
    if (std::string* f = current()) *f = std::move(v);
    field_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    field_ = depth_ == 1 ? fieldFor(k) : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool rootIsObject() const { return rootIsObject_; }
  bool typeError() const { return typeError_; }
  Fields take() { return std::move(fields_); }

 private:
  std::string* fieldFor(std::string_view k) {
    if (base::equal_fold(k, "verdict")) return &fields_.verdict;
    if (base::equal_fold(k, "text")) return &fields_.text;
    if (base::equal_fold(k, "missing")) return &fields_.missing;
    return nullptr;
  }
  std::string* current() const { return depth_ == 1 ? field_ : nullptr; }
  bool scalar(bool wrongType) {
    if (current() != nullptr && wrongType) typeError_ = true;
    field_ = nullptr;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) rootIsObject_ = object;
    if (current() != nullptr) typeError_ = true;
    field_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Fields fields_;
  std::string* field_ = nullptr;
  int depth_ = 0;
  bool rootIsObject_ = false;
  bool typeError_ = false;
};

// The fields of the object that opens `text` and the byte where that object ends.
struct FirstObject {
  Fields fields;
  size_t end = 0;
};

std::optional<FirstObject> decodeFirst(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  size_t end = objectEnd(text);
  if (end == std::string_view::npos) return std::nullopt;
  FieldsSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + end, &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !sax.rootIsObject() || sax.typeError()) return std::nullopt;
  return FirstObject{sax.take(), end};
}

std::string decodeFailure(std::string_view text) {
  if (text.size() > 2 && text.starts_with("```")) return "fenced";
  if (text.starts_with("{")) return "bad_json";
  return "text_before_json";
}

// "no_reply" in its exact shape: two distinct keys, and under "text" (this spelling) the literal "".
bool exactNoReply(std::string_view text) {
  base::ReadOptions options;
  options.allow_duplicates = true;
  options.max_depth = 10000;
  auto doc = base::parse_strict(text, options);
  if (!doc || !doc->is_object() || doc->size() != 2) return false;
  const base::Json* value = base::find_member(*doc, "text");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>().empty();
}

base::Result<Result> judge(std::string_view text, const Fields& f) {
  if (f.verdict == "reply") {
    std::string reply = base::trim_space(f.text);
    if (reply.empty()) return verdictReject("empty_text");
    if (base::count_runes(reply) > kMaxReplyChars) return verdictReject("too_long");
    return Result{"reply", std::move(reply), ""};
  }
  if (f.verdict == "no_reply") {
    if (!exactNoReply(text)) return verdictReject("no_reply_shape");
    return Result{"no_reply", "", ""};
  }
  if (f.verdict == "need_info") {
    std::string missing = base::trim_space(f.missing);
    if (missing.empty() || base::count_runes(missing) > kMaxMissingChars) return Result{"needs_user", "", ""};
    return Result{"need_info", "", std::move(missing)};
  }
  if (f.verdict == "needs_user") return Result{"needs_user", "", ""};
  return verdictReject("verdict_unknown");
}

}  // namespace

base::Result<Result> ParseOutput(std::string_view answer) {
  std::string text = base::trim_space(answer);
  if (text.empty()) return verdictReject("empty_output");
  std::optional<FirstObject> first = decodeFirst(text);
  if (!first) return verdictReject(decodeFailure(text));
  if (!onlyJsonSpace(std::string_view(text).substr(first->end))) return verdictReject("trailing");
  return judge(text, first->fields);
}

}  // namespace quornell::generate

/*
 * Turns an answer that may be wrapped in prose or a code fence into a checked verdict and text.
 * ParseVerdict strips the fence, narrows the text to its outer braces and decodes it strictly,
 * then retries with raw line breaks escaped if that fails. The values are trimmed and matched only
 * after a successful decode, so broken JSON and an unknown verdict give different messages. No
 * state is kept between calls.
 */
#include "assistant/internal/groupchat/verdict.h"

#include "assistant/internal/config/util.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::groupchat {
namespace {

constexpr std::string_view kFence = "```";

// One string member; null or absent leaves `out` empty, any other kind of value fails.
base::Status readText(const base::Json& obj, std::string_view key, std::string& out) {
  // Folded to agree with the case-insensitive keys decode asks the parser for; otherwise "Verdict"
  // would parse but not be found.
  const base::Json* v = base::find_member(obj, key, /*folded=*/true);
  if (v == nullptr || v->is_null()) return base::ok();
  if (!v->is_string()) {
    return base::fail(base::Error("json: cannot read " + std::string(v->type_name()) + " into string field \"" +
                                  std::string(key) + "\""));
  }
  out = v->get<std::string>();
  return base::ok();
}

base::Result<VerdictResult> decode(std::string_view text) {
  base::ReadOptions options;
  options.case_insensitive_keys = true;
  options.max_depth = 10000;
  auto doc = base::parse_strict(text, options);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) {
    return base::fail(base::Error("json: cannot read " + std::string(doc->type_name()) + " into a verdict object"));
  }
  VerdictResult r;
  if (auto st = readText(*doc, "verdict", r.verdict); !st) return base::fail(st.error());
  if (auto st = readText(*doc, "text", r.text); !st) return base::fail(st.error());
  return r;
}

}  // namespace

std::string stripCodeFence(std::string_view text) {
  std::string t = base::trim_space(text);
  if (!t.starts_with(kFence)) return t;
  // Drops the opening fence with any language tag. A one-line ```{}``` has no line to drop and
  // ends as ```{}, whose leading fence ParseVerdict's brace search then removes.
  if (const size_t nl = t.find('\n'); nl != std::string::npos) t.erase(0, nl + 1);
  if (const size_t close = t.rfind(kFence); close != std::string::npos) t.erase(close);
  return base::trim_space(t);
}

std::string escapeLiteralNewlinesInJSONStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      out.push_back(c);
      if (c == '"') in_string = true;
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The escaped character is copied with its backslash, so \" does not end the string.
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        out.push_back(c);
        in_string = false;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\n";
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Result<VerdictResult> ParseVerdict(std::string_view answer) {
  std::string text = stripCodeFence(answer);
  if (const size_t open = text.find('{'); open != std::string::npos) {
    const size_t close = text.rfind('}');
    // Two objects stay in one slice and fail to decode. Without a usable pair of braces the whole
    // text goes to decode, which supplies the error.
    if (close != std::string::npos && close > open) text = text.substr(open, close - open + 1);
  }
  auto first = decode(text);
  // A copy, so the first error is still there to report when the retry fails too.
  base::Result<VerdictResult> parsed = first;
  if (!first) {
    parsed = decode(escapeLiteralNewlinesInJSONStrings(text));
    if (!parsed) return base::fail(base::Error("invalid verdict: " + first.error().message()));
  }
  VerdictResult r{base::trim_space(parsed->verdict), base::trim_space(parsed->text)};
  // Mapped before the checks, so a draft needs text as well.
  if (r.verdict == "draft") r.verdict = "reply";
  if (r.verdict == "reply") {
    if (r.text.empty()) return base::fail(base::Error("invalid verdict: empty reply text"));
    return r;
  }
  if (r.verdict == "no_reply") return r;
  return base::fail(base::Error("invalid verdict " + config::Quote(r.verdict)));
}

}  // namespace quornell::groupchat

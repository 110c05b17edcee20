// Conversation summary generation: the request and the reading of the model's summary.
#include <sstream>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/summary.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/envelope.h"
#include "assistant/internal/generate/transport.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

using base::Json;

constexpr int kSummaryMaxTokens = 1000;

base::Error reject(std::string reason) { return RejectError{std::move(reason)}.error(); }

// Gives nullopt for a provider kind other than the two handled here, which GenerateSummary reports
// as ErrUnsupportedKind without sending anything. The system text is the first message for OpenAI
// but a top-level field for Anthropic, and only the OpenAI body asks for a JSON object as the
// response format.
std::optional<Json> summaryBody(const config::Provider& provider, const SummaryPrompt& prompt) {
  Json user = Json{{"role", "user"}, {"content", prompt.User}};
  if (provider.kind == kKindOpenAI) {
    return Json{{"model", provider.model},
                {"max_tokens", kSummaryMaxTokens},
                {"stream", false},
                {"messages", Json::array({Json{{"role", "system"}, {"content", prompt.System}}, user})},
                {"response_format", Json{{"type", "json_object"}}}};
  }
  if (provider.kind == kKindAnthropic) {
    return Json{{"model", provider.model},
                {"max_tokens", kSummaryMaxTokens},
                {"stream", false},
                {"system", prompt.System},
                {"messages", Json::array({user})}};
  }
  return std::nullopt;
}

// Length of the first JSON value of `text` (nothing after it is read), or nullopt when it does not parse.
std::optional<size_t> firstValueLength(const std::string& text) {
  // Extraction from a stream stops after one value, where a whole-text parse would reject what
  // follows. For `{"a":1} more` the result is 7, so the caller can judge the rest by itself.
  std::istringstream in(text);
  Json value;
  try {
    in >> value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // Parsing may leave the end-of-file flag set, and tellg would then answer -1 instead of a
  // position, so the flags are cleared first.
  in.clear();
  auto pos = in.tellg();
  return pos < 0 ? text.size() : size_t(pos);
}

// The members of `obj` whose keys equal one of `keys` under case folding, renamed to that spelling.
Json canonicalKeys(const Json& obj, std::initializer_list<std::string_view> keys) {
  // Keys that match nothing in the list are dropped. If two keys of the object fold to the same
  // spelling, the one visited last wins.
  Json out = Json::object();
  for (const auto& [k, v] : obj.items()) {
    for (std::string_view want : keys) {
      if (base::equal_fold(k, want)) out[std::string(want)] = v;
    }
  }
  return out;
}

// Takes exactly one JSON value, already cut off from any trailing text. A bare null is read as an
// empty object; an array, string or number is refused as bad_json.
base::Result<contextpack::ConversationSummary> decodeModelSummary(std::string_view text) {
  base::ReadOptions options;
  options.case_insensitive_keys = true;
  auto parsed = base::parse_strict(text, options);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return base::fail(reject("bad_json"));
  Json obj = canonicalKeys(parsed->is_null() ? Json::object() : *parsed,
                           {"version", "anchorMsgId", "anchorCommitSeq", "anchorSentAt", "activeTopics",
                            "openCommitments", "userStyle", "keyFacts"});
  // The first pass renames top-level keys only, so the nested object needs its own, or
  // `{"UserStyle":{"Tone":"b"}}` would lose its tone.
  if (auto it = obj.find("userStyle"); it != obj.end() && it->is_object()) {
    *it = canonicalKeys(*it, {"tone", "typicalLength"});
  }
  auto summary = contextpack::SummaryFromJson(obj);
  if (!summary) return base::fail(reject("bad_json"));
  return summary;
}

// The answer text of a status-200 summary answer.
base::Result<std::string> answerText(const config::Provider& provider, std::string_view body) {
  if (provider.kind == kKindAnthropic) return anthropicText(body);
  auto answer = decodeOpenAI(body, /*full=*/false);
  if (!answer) return base::fail(answer.error());
  return answer->Content;
}

}  // namespace

// The order of the checks decides the reason. The first value is decoded before the text after it
// is looked at, so a list followed by prose is "bad_json", while a readable summary followed by
// prose is "trailing". A Markdown fence fails at once, since its backticks do not start a JSON
// value.
base::Result<contextpack::ConversationSummary> ParseSummaryOutput(std::string_view answer,
                                                                  const contextpack::Line& anchor) {
  std::string text = base::trim_space(answer);
  if (text.empty()) return base::fail(reject("empty_output"));
  std::optional<size_t> end = firstValueLength(text);
  if (!end) return base::fail(reject("bad_json"));
  auto summary = decodeModelSummary(std::string_view(text).substr(0, *end));
  if (!summary) return summary;
  if (!base::trim_space(std::string_view(text).substr(*end)).empty()) return base::fail(reject("trailing"));
  // The version, message id and time come from the caller's anchor, whatever the model wrote. They
  // are set before ValidateSummary so that it checks the values that will be returned.
  summary->Version = 1;
  summary->AnchorMsgID = anchor.ID;
  summary->AnchorSentAt = anchor.At.utc();
  if (!contextpack::ValidateSummary(*summary)) return base::fail(reject("invalid_summary"));
  return summary;
}

GeneratedSummary Client::GenerateSummary(const base::Context& ctx, const config::Provider& provider,
                                         const std::optional<contextpack::ConversationSummary>& previous,
                                         const std::vector<contextpack::Line>& lines,
                                         const contextpack::Line& anchor) const {
  // The result starts out as a failure, so the guard below can return it as it is. Without lines,
  // or with an anchor lacking an id or a time, no request is made.
  GeneratedSummary out{base::fail(contextpack::ErrInvalidSummary), {}};
  if (lines.empty() || anchor.ID.empty() || anchor.At.is_zero()) return out;
  std::optional<Json> body = summaryBody(provider, BuildSummaryPrompt(previous, lines));
  if (!body) {
    out.summary = base::fail(ErrUnsupportedKind);
    return out;
  }
  auto encoded = base::try_write_canonical(*body);
  if (!encoded) {
    out.summary = base::fail(encoded.error());
    return out;
  }
  base::Context deadline = ctx.with_timeout(kRequestDeadline);
  transport::Answer answer = transport::exchange(http_, deadline, provider, base::memory_body(*encoded));
  deadline.cancel();
  // Bytes are counted before the outcome is examined, so a request that ends in an error status
  // still shows up in the usage.
  transport::countBytes(out.usage, encoded->size(), answer);
  if (!answer.status) {
    out.summary = base::fail(answer.status.error());
  } else if (answer.code != 200) {
    out.summary = base::fail(HTTPError{answer.code, {}}.error());
  } else if (answer.body.size() > kMaxAnswerBytes) {
    // The size is checked before decoding, so an oversized body is never parsed.
    out.summary = base::fail(reject("response_too_large"));
  } else if (auto text = answerText(provider, answer.body); !text) {
    out.summary = base::fail(text.error());
  } else {
    out.summary = ParseSummaryOutput(*text, anchor);
  }
  return out;
}

}  // namespace quornell::generate

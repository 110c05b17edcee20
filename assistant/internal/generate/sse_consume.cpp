/*
 * Turns the lines of a provider's event stream into parser input and usage figures, and ends with
 * one reason word. consumeSSE pulls a line at a time, handleLine gathers its fields into one
 * SSEEvent, and a blank line makes dispatchSSE join the data, clear the event and pass it to the
 * reader for the provider's kind. Those readers check the whole envelope before they change the
 * usage or feed the parser, so a malformed one leaves both as they were.
 */
#include "assistant/internal/generate/sse_consume.h"

#include "assistant/internal/generate/transport.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

using base::Json;
using transport::member;
using transport::readInt;
using transport::readString;

// A member that must be an object when present (absent and null read as empty).
bool subObject(const Json& obj, std::string_view key, const Json*& out) {
  out = member(obj, key);
  if (out != nullptr && out->is_null()) out = nullptr;
  return out == nullptr || out->is_object();
}

// A JSON null counts as an object with no members, so it is no fault; an array, number or string
// gives nullopt, which the callers turn into "bad_envelope".
std::optional<Json> decodeObject(const std::string& data) {
  auto doc = transport::decodeEnvelope(data);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  if (doc->is_null()) return Json::object();
  return std::move(*doc);
}

// The runes are counted before the feed, so text that makes the parser fail is still in
// ContentRunes; the parser's cause then becomes the stop reason.
std::optional<std::string> feedContent(const std::string& text, ReplyJSONStreamParser& parser, Usage& usage) {
  if (text.empty()) return std::nullopt;
  usage.ContentRunes += int64_t(base::count_runes(text));
  parser.Feed(text);
  if (parser.failed()) return parser.failCause();
  return std::nullopt;
}

// The members of one OpenAI-compatible chunk that the stream reads (first choice only).
struct OpenAIChunk {
  int64_t completion = 0, reasoning = 0;
  bool has_choice = false;
  std::string finish, content, reasoning_text;
};

// Fills `c` and returns false at the first member of the wrong type. Fields read up to then stay
// in `c`, so a caller must drop it on false.
bool readOpenAIChunk(const Json& obj, OpenAIChunk& c) {
  const Json *u = nullptr, *details = nullptr, *delta = nullptr;
  if (!subObject(obj, "usage", u)) return false;
  if (u && !(readInt(*u, "completion_tokens", c.completion) && subObject(*u, "completion_tokens_details", details)))
    return false;
  if (details && !readInt(*details, "reasoning_tokens", c.reasoning)) return false;
  const Json* choices = member(obj, "choices");
  if (choices == nullptr || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (const Json& e : *choices) {
    if (!e.is_object() && !e.is_null()) return false;
  }
  // A chunk with usage and an empty choices array is valid: has_choice stays false, and the caller
  // takes its token counts and goes no further.
  if (choices->empty()) return true;
  c.has_choice = true;
  const Json& first = (*choices)[0];
  if (first.is_null()) return true;
  if (!readString(first, "finish_reason", c.finish) || !subObject(first, "delta", delta)) return false;
  return !delta || (readString(*delta, "content", c.content) && readString(*delta, "reasoning_content", c.reasoning_text));
}

std::optional<std::string> dispatchOpenAI(const std::string& data, SSEEvent& event, ReplyJSONStreamParser& parser,
                                          Usage& usage) {
  if (base::trim_space(data) == "[DONE]") {
    event.protocol_done = true;
    return std::string();
  }
  std::optional<Json> obj = decodeObject(data);
  OpenAIChunk c;
  if (!obj || !readOpenAIChunk(*obj, c)) return std::string("bad_envelope");
  // The counts replace earlier ones instead of adding up, and a chunk without a positive
  // completion count leaves both alone: counts of 40 and then 90 end as 90.
  if (c.completion > 0) {
    usage.CompletionTokens = c.completion;
    usage.ReasoningTokens = c.reasoning;
  }
  if (!c.has_choice) return std::nullopt;
  if (!c.finish.empty()) usage.FinishReason = c.finish;
  usage.ReasoningRunes += int64_t(base::count_runes(c.reasoning_text));
  return feedContent(c.content, parser, usage);
}

// The type member decides what the event means, with the SSE event name standing in when it is
// empty. Types not named here change nothing, but their delta and usage members must still have
// the right shape, because that check runs first.
std::optional<std::string> dispatchAnthropic(const std::string& data, const std::string& name,
                                             ReplyJSONStreamParser& parser, Usage& usage) {
  std::optional<Json> obj = decodeObject(data);
  std::string type, dtype, text, thinking, stop;
  int64_t output = 0;
  const Json *delta = nullptr, *u = nullptr;
  bool ok = obj && readString(*obj, "type", type) && subObject(*obj, "delta", delta) &&
            subObject(*obj, "usage", u) && (!u || readInt(*u, "output_tokens", output));
  ok = ok && (!delta || (readString(*delta, "type", dtype) && readString(*delta, "text", text) &&
                         readString(*delta, "thinking", thinking) && readString(*delta, "stop_reason", stop)));
  if (!ok) return std::string("bad_envelope");
  if (type.empty()) type = name;
  if (type == "error") return std::string("provider_error");
  if (type == "message_stop") return std::string();
  if (type == "message_delta") {
    if (!stop.empty()) usage.FinishReason = stop;
    if (output > 0) usage.CompletionTokens = output;
  } else if (type == "content_block_delta" && dtype == "text_delta") {
    return feedContent(text, parser, usage);
  } else if (type == "content_block_delta" && dtype == "thinking_delta") {
    usage.ReasoningRunes += int64_t(base::count_runes(thinking));
  }
  return std::nullopt;
}

std::string stickyClass(const streamgate::StrictUTF8Reader& reader, std::string fallback) {
  if (auto e = reader.StickyErr()) return classifyStreamGateError(*e);
  return fallback;
}

// Handles one line (its line end stripped); the stop reason when the stream stops here.
std::optional<std::string> handleLine(std::string_view line, std::string_view kind, SSEEvent& event,
                                      ReplyJSONStreamParser& parser, Usage& usage) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return dispatchSSE(kind, event, parser, usage);
  if (line.starts_with(':')) return std::nullopt;
  if (line.starts_with("event:")) {
    event.name = base::trim_space(line.substr(6));
  } else if (line.starts_with("data:")) {
    line.remove_prefix(5);
    // Only one space after the colon is dropped; a second one belongs to the data.
    if (line.starts_with(' ')) line.remove_prefix(1);
    event.data.emplace_back(line);
  }
  return std::nullopt;
}

// The end of input: pending data, the gate's fault, then whether the stream had ended properly.
std::string endOfInput(std::string_view kind, SSEEvent& event, streamgate::StrictUTF8Reader& reader,
                       ReplyJSONStreamParser& parser, Usage& usage) {
  // Input may end without the blank line that closes the last event, so what was gathered is
  // dispatched here. An empty stop falls through, so that a gate fault can still overrule a proper
  // end.
  if (!event.data.empty()) {
    auto stop = dispatchSSE(kind, event, parser, usage);
    if (stop && !stop->empty()) return *stop;
  }
  if (reader.StickyErr()) return stickyClass(reader, "");
  if (event.protocol_done || !usage.FinishReason.empty()) return "";
  return "stream_interrupted";
}

}  // namespace

std::string classifyStreamGateError(const base::Error& err) {
  if (base::is(err, streamgate::ErrInvalidUTF8)) return "invalid_utf8";
  if (base::is(err, streamgate::ErrTruncatedUTF8)) return "truncated_utf8";
  if (base::is(err, streamgate::ErrCanceled)) return "canceled";
  return "stream_interrupted";
}

std::optional<std::string> dispatchSSE(std::string_view kind, SSEEvent& event, ReplyJSONStreamParser& parser,
                                       Usage& usage) {
  // The name is taken even when the event has no data, so that it cannot pass to the next event.
  std::string name = std::move(event.name);
  event.name.clear();
  if (event.data.empty()) return std::nullopt;
  std::string data;
  for (size_t i = 0; i < event.data.size(); ++i) {
    if (i > 0) data.push_back('\n');
    data += event.data[i];
  }
  event.data.clear();
  if (kind == kKindOpenAI) return dispatchOpenAI(data, event, parser, usage);
  auto stop = dispatchAnthropic(data, name, parser, usage);
  if (stop && stop->empty()) event.protocol_done = true;
  return stop;
}

std::string consumeSSE(const base::Context& deadline, std::string_view kind, streamgate::StrictUTF8Reader& reader,
                       ReplyJSONStreamParser& parser, Usage& usage) {
  SSELineReader lines(reader);
  SSEEvent event;
  int64_t total = 0;
  for (;;) {
    if (deadline.done()) {
      reader.Cancel();
      return stickyClass(reader, "canceled");
    }
    SSELine got = readSSELine(lines, kMaxStreamBytes + 1 - total);
    if (base::is(got.err, ErrSSETooLarge)) return "response_too_large";
    if (got.any) {
      // A line end counts as one byte whether it was CRLF, LF or missing at the end of input:
      // "data: x" adds 8. A total of 1048576 passes, and one more blank line makes it too large.
      // The check comes before handleLine, so the line that crosses the limit never reaches the
      // parser.
      size_t content = got.line.size() - (got.line.ends_with('\n') ? 1 : 0);
      total += int64_t(content) + 1;
      usage.ResponseBytes = total;
      if (total > kMaxStreamBytes) return "response_too_large";
      if (auto stop = handleLine(got.line, kind, event, parser, usage)) return *stop;
    }
    if (got.eof) return endOfInput(kind, event, reader, parser, usage);
    if (!got.err.empty()) return stickyClass(reader, deadline.done() ? "canceled" : classifyStreamGateError(got.err));
  }
}

}  // namespace quornell::generate

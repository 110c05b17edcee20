/*
 * Sends commands to a service over a Unix socket, with a new connection, one request line and one
 * reply line for each call. The public calls build a request, run it through Command() and
 * Exchange(), and then take out the one section of the response they need; a reply without it is
 * an error even when the service said ok. Calls that need ids refuse empty ones before connecting.
 * No call changes the client, so they need no particular order.
 */
#include "assistant/internal/dataplanectl/client.h"

#include <algorithm>

#include "assistant/internal/dataplanectl/codec.h"
#include "assistant/internal/dataplanectl/wire.h"
#include "shared/base/digest.h"
#include "shared/base/linesock.h"

namespace quornell::dataplanectl {
namespace {

// 64 KiB, the most that one read asks for.
constexpr size_t kReadChunk = 64 * 1024;

// Reads up to and including the first line feed. Bytes that arrived before the stream ended (or a read
// failed) without a line feed are the reply line too.
base::Result<std::string> ReadReplyLine(int fd, const base::Context& ctx) {
  std::string buf;
  for (;;) {
    // Only the bytes of the coming read are searched for the line feed; the earlier ones are known
    // to have none.
    size_t scanned = buf.size();
    // Asks for up to one byte more than the limit, so that a reply that is too long shows up as
    // such instead of being cut. The size check at the end of the loop keeps `want` at 1 or more.
    size_t want = std::min(kReadChunk, kMaxReplyBytes + 1 - buf.size());
    auto n = detail::ReadSome(fd, buf, want, ctx);
    // A failed read or the end of the stream is an error only if nothing has arrived; otherwise
    // the bytes so far are taken as the line and decoding decides.
    if (!n || *n == 0) {
      if (buf.empty()) return base::fail(n ? base::kErrEOF : n.error());
      break;
    }
    if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
      // Drops whatever came after the line feed in the same read.
      buf.resize(nl + 1);
      break;
    }
    if (buf.size() > kMaxReplyBytes) break;
  }
  // The line feed counts towards the limit: a line of exactly kMaxReplyBytes passes, one byte more
  // is refused.
  if (buf.size() > kMaxReplyBytes) return base::fail(PlainError(kTextTooLarge));
  return buf;
}

// The same code for every missing id, given without contacting the service.
base::Error MissingIds() { return ControlError(kCodeInvalidRequest); }

}  // namespace

// The clock is kept by pointer and must outlive the client.
Client::Client(std::string socket, std::string source_id, std::function<bool()> allowed, base::Clock& clock)
    : socket_(std::move(socket)), source_id_(std::move(source_id)), allowed_(std::move(allowed)),
      clock_(&clock) {}

Request Client::NewRequest(std::string_view command) const {
  Request r;
  r.command = command;
  r.source_id = source_id_;
  return r;
}

// Separates two kinds of failure: a connection, time or decoding problem is the error of the
// result, while a reply that says not ok comes back as a normal Reply with `refused` set.
base::Result<Client::Reply> Client::Exchange(const base::Context& parent, const Request& request,
                                            std::chrono::nanoseconds timeout) const {
  // Asked again on each call, before connecting. Without an `allowed_` function there is no such
  // check.
  if (allowed_ && !allowed_()) return base::fail(ControlError(kCodeNotLoggedIn));
  // One deadline covers connecting, writing and reading together, so a slow connect leaves less
  // time for the reply.
  base::Context ctx = parent.with_timeout(*clock_, timeout);
  auto conn = base::unix_connect(socket_, ctx);
  if (!conn) return base::fail(conn.error());
  if (auto wrote = base::write_line(conn->get(), EncodeRequest(request), ctx); !wrote) {
    return base::fail(wrote.error());
  }
  auto line = ReadReplyLine(conn->get(), ctx);
  if (!line) return base::fail(line.error());
  auto decoded = DecodeResponse(*line);
  if (!decoded) return base::fail(base::Error::wrapping(std::string(kTextBadResponse), decoded.error()));
  Reply reply{std::move(*decoded), std::nullopt};
  if (!reply.response.ok) {
    const std::string& code = reply.response.error;
    // A refusal without a code still has to be an error, so it gets the unknown code.
    reply.refused = ControlError(code.empty() ? kCodeUnknown : std::string_view(code));
  }
  return reply;
}

// For callers that need no difference between the two kinds of failure: a refusal becomes an
// ordinary error here.
base::Result<Response> Client::Command(const base::Context& ctx, Request request,
                                       std::chrono::nanoseconds timeout) const {
  auto reply = Exchange(ctx, request, timeout);
  if (!reply) return base::fail(reply.error());
  if (reply->refused) return base::fail(*reply->refused);
  return std::move(reply->response);
}

// `after_seq` is passed on as an optional, so no value stays distinct from 0. The time limit of
// the whole exchange is fixed and does not grow with `wait_millis`.
base::Result<Events> Client::MessageEvents(const base::Context& ctx, std::optional<int64_t> after_seq,
                                           std::string_view store_id, int64_t limit,
                                           int64_t wait_millis) const {
  Request r = NewRequest("message_events");
  r.after_seq = after_seq;
  r.store_id = store_id;
  r.limit = limit;
  r.wait_millis = wait_millis;
  auto resp = Command(ctx, std::move(r), kEventsTimeout);
  if (!resp) return base::fail(resp.error());
  if (!resp->message_events) return base::fail(PlainError(kTextMissingEvents));
  return std::move(*resp->message_events);
}

// Looks up by title and returns the matches as they came. Their `ready` flag is not checked here,
// so the caller has to look at it.
base::Result<Matches> Client::ResolveConversation(const base::Context& ctx, std::string_view title,
                                                  int64_t limit) const {
  Request r = NewRequest("resolve_conversation");
  r.title = title;
  r.limit = limit;
  auto resp = Command(ctx, std::move(r), kResolveTimeout);
  if (!resp) return base::fail(resp.error());
  if (!resp->conversation_matches) return base::fail(PlainError(kTextMissingMatches));
  return std::move(*resp->conversation_matches);
}

// Uses the same command as the title lookup, but asks for one id.
base::Result<std::string> Client::ConversationName(const base::Context& ctx, std::string_view store_id,
                                                   std::string_view conversation_id) const {
  if (store_id.empty() || conversation_id.empty()) return base::fail(MissingIds());
  Request r = NewRequest("resolve_conversation");
  r.store_id = store_id;
  r.conversation_ids = {std::string(conversation_id)};
  auto resp = Command(ctx, std::move(r), kResolveTimeout);
  if (!resp) return base::fail(resp.error());
  const auto& m = resp->conversation_matches;
  // The name is accepted only from a ready answer for the same store with exactly one match, made
  // by id and for the id asked. Two matches, or a single one of another kind, count as name
  // unavailable rather than risk the name of another chat.
  if (!m || !m->ready || m->store_id != store_id || m->matches.size() != 1 ||
      m->matches[0].conversation_id != conversation_id || m->matches[0].match_kind != "id") {
    return base::fail(ControlError(kCodeNameUnavailable));
  }
  return m->matches[0].name;
}

base::Result<ConversationInput> Client::ConversationInput(const base::Context& ctx,
                                                          std::string_view store_id,
                                                          std::string_view conversation_id) const {
  if (store_id.empty() || conversation_id.empty()) return base::fail(MissingIds());
  Request r = NewRequest("conversation_input");
  r.store_id = store_id;
  r.conversation_id = conversation_id;
  auto resp = Command(ctx, std::move(r), kInputTimeout);
  if (!resp) {
    // A service that does not know this command answers with this text. It is turned into a code
    // of its own, so callers can tell a missing feature from a failed request; the text must match
    // what the service sends.
    if (IsControlError(resp.error(), R"(unknown Quornell sync control command "conversation_input")")) {
      return base::fail(ControlError(kCodeInputUnsupported));
    }
    return base::fail(resp.error());
  }
  if (!resp->conversation_input) return base::fail(PlainError(kTextMissingInput));
  return std::move(*resp->conversation_input);
}

base::Result<AudioPayload> Client::ReadAudio(const base::Context& ctx, std::string_view store_id,
                                             std::string_view conversation_id,
                                             std::string_view message_id) const {
  if (store_id.empty() || conversation_id.empty() || message_id.empty()) return base::fail(MissingIds());
  Request r = NewRequest("read_audio");
  r.store_id = store_id;
  r.conversation_id = conversation_id;
  r.message_id = message_id;
  auto resp = Command(ctx, std::move(r), kAudioTimeout);
  if (!resp) return base::fail(resp.error());
  // Absent or empty audio is reported as missing, while data that does not decode, or decodes to
  // nothing, is reported as bad.
  if (!resp->audio || resp->audio->wav_base64.empty()) return base::fail(PlainError(kTextMissingAudio));
  auto wav = base::base64_decode(resp->audio->wav_base64);
  if (!wav || wav->empty()) return base::fail(PlainError(kTextBadAudio));
  AudioPayload out = std::move(*resp->audio);
  // Set after the move, which fills the whole payload. The base64 text stays in the result beside
  // the decoded bytes.
  out.wav = std::move(*wav);
  return out;
}

namespace {

// Shared end of both transcript calls. An error of the command goes through unchanged; an empty
// text counts as no transcript and gives the caller's `missing` text.
base::Result<AudioTranscript> TakeTranscript(base::Result<Response> resp, std::string_view missing) {
  if (!resp) return base::fail(resp.error());
  if (!resp->audio_transcript || resp->audio_transcript->text.empty()) {
    return base::fail(PlainError(missing));
  }
  return std::move(*resp->audio_transcript);
}

}  // namespace

base::Result<AudioTranscript> Client::TranscribeAudio(const base::Context& ctx, std::string_view store_id,
                                                      std::string_view conversation_id,
                                                      std::string_view message_id) const {
  if (store_id.empty() || conversation_id.empty() || message_id.empty()) return base::fail(MissingIds());
  Request r = NewRequest("transcribe_audio");
  r.store_id = store_id;
  r.conversation_id = conversation_id;
  r.message_id = message_id;
  return TakeTranscript(Command(ctx, std::move(r), kAudioTimeout), kTextMissingTranscript);
}

// Takes the same ids and returns the same type as TranscribeAudio(), but sends another command
// with its own time limit and its own text for a missing result.
base::Result<AudioTranscript> Client::ReadVoiceTranscript(const base::Context& ctx,
                                                          std::string_view store_id,
                                                          std::string_view conversation_id,
                                                          std::string_view message_id) const {
  if (store_id.empty() || conversation_id.empty() || message_id.empty()) return base::fail(MissingIds());
  Request r = NewRequest("read_voice_transcript");
  r.store_id = store_id;
  r.conversation_id = conversation_id;
  r.message_id = message_id;
  return TakeTranscript(Command(ctx, std::move(r), kVoiceTranscriptTimeout), kTextMissingVoice);
}

}  // namespace quornell::dataplanectl

// The data-service control client.
//
// Every request is one exchange of one JSON line each way on a fresh connection to the data service's
// control socket (`control.sock` in the data root); one connection carries exactly one request and is
// closed on every way out. The client keeps no state between requests, retries nothing, and may be used
// from any number of threads at once (every member is const).
//
// Access: when `Allowed` is set and answers false, every control command fails at once with the control
// error "not_logged_in" and nothing is dialled. Image reads (ReadImageInput) are not gated.
//
// Time-outs: each command lays its own time-out over the caller's context (the earlier deadline wins) on
// the client's clock: 5 s for events, conversation lookups and certificates, 30 s for audio reads and
// transcriptions, 10 s for stored voice transcripts, 2 s for "status", 90 s for an image. A reply line is
// at most 8,388,608 bytes, its line feed included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/dataplanectl/errors.h"
#include "assistant/internal/dataplanectl/image.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::dataplanectl {

inline constexpr size_t kMaxReplyBytes = 8 * 1024 * 1024;  // newline included

inline constexpr std::chrono::seconds kEventsTimeout{5};
inline constexpr std::chrono::seconds kResolveTimeout{5};
inline constexpr std::chrono::seconds kInputTimeout{5};
inline constexpr std::chrono::seconds kAudioTimeout{30};
inline constexpr std::chrono::seconds kVoiceTranscriptTimeout{10};
inline constexpr std::chrono::seconds kStatusTimeout{2};
inline constexpr std::chrono::seconds kImageTimeout{90};

class Client {
 public:
  // `socket`: absolute path of control.sock (image.sock is looked for in the same folder).
  // `source_id`: the source asked for, "wechat" in the service. `allowed`: the access check, may be empty
  // (then everything is allowed). `clock` lays the time-outs and measures readiness age; it must outlive
  // the client.
  Client(std::string socket, std::string source_id, std::function<bool()> allowed,
         base::Clock& clock = base::system_clock());

  const std::string& Socket() const { return socket_; }
  const std::string& SourceID() const { return source_id_; }

  // "message_events": events after `after_seq` (absent: from the data service's default), of `store_id`.
  base::Result<Events> MessageEvents(const base::Context& ctx, std::optional<int64_t> after_seq,
                                     std::string_view store_id, int64_t limit, int64_t wait_millis) const;
  // "resolve_conversation" by title.
  base::Result<Matches> ResolveConversation(const base::Context& ctx, std::string_view title,
                                            int64_t limit) const;
  // "resolve_conversation" by id: the display name, or the control error "name_unavailable" unless the
  // data service answers with exactly this one conversation of this store, found by id, in a complete
  // directory. Empty ids: "invalid_request".
  base::Result<std::string> ConversationName(const base::Context& ctx, std::string_view store_id,
                                             std::string_view conversation_id) const;
  // "conversation_input": the certificate as sent (the input gate judges it). A data service that does
  // not know the command gives the control error "conversation_input_unsupported".
  base::Result<dataplanectl::ConversationInput> ConversationInput(const base::Context& ctx, std::string_view store_id,
                                                    std::string_view conversation_id) const;
  // "read_audio": the payload with `wav` holding the decoded bytes (never empty on success).
  base::Result<AudioPayload> ReadAudio(const base::Context& ctx, std::string_view store_id,
                                       std::string_view conversation_id, std::string_view message_id) const;
  base::Result<AudioTranscript> TranscribeAudio(const base::Context& ctx, std::string_view store_id,
                                                std::string_view conversation_id,
                                                std::string_view message_id) const;
  base::Result<AudioTranscript> ReadVoiceTranscript(const base::Context& ctx, std::string_view store_id,
                                                    std::string_view conversation_id,
                                                    std::string_view message_id) const;
  // "status": the validated generation coverage record of this source (store id filled in).
  base::Result<dataplanectl::GenerationCoverage> GenerationCoverage(const base::Context& ctx) const;
  // "status": the validated readiness of this source with its age brought up to now, or none when the
  // data service reports none (after an `ok` false reply that is the control error instead).
  base::Result<std::optional<dataplanectl::Readiness>> Readiness(const base::Context& ctx) const;
  // One image from image.sock; every failure is kErrImageInput. See image.h.
  base::Result<ImageInput> ReadImageInput(const base::Context& ctx, ImageInputRequest request) const;

 private:
  // A decoded reply; `refused` holds the control error of an `ok` false reply.
  struct Reply {
    Response response;
    std::optional<base::Error> refused;
  };
  base::Result<Reply> Exchange(const base::Context& ctx, const Request& request,
                               std::chrono::nanoseconds timeout) const;
  base::Result<Reply> Status(const base::Context& ctx) const;
  base::Result<Response> Command(const base::Context& ctx, Request request,
                                 std::chrono::nanoseconds timeout) const;
  Request NewRequest(std::string_view command) const;

  std::string socket_;
  std::string source_id_;
  std::function<bool()> allowed_;
  base::Clock* clock_;
};

}  // namespace quornell::dataplanectl

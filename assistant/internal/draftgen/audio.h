// The draft module's audio inputs, implemented by service adapters over the data-service client and the
// configuration store. Each call may block on the data service and honours `ctx`. `conversation_kind` is
// the conversation's kind ("group" for a group chat, "direct" or empty for a direct chat): the outbound
// rule for audio depends on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::draftgen {

struct AudioInput {
  std::string message_id;
  std::string wav;  // WAV bytes
  int64_t duration_ms = 0;
};

class AudioReader {
 public:
  virtual ~AudioReader() = default;
  virtual base::Result<AudioInput> ReadAudio(const base::Context& ctx, std::string_view store_id,
                                             std::string_view conversation_id, std::string_view conversation_kind,
                                             std::string_view message_id) = 0;
};

class AudioTranscriber {
 public:
  virtual ~AudioTranscriber() = default;
  virtual base::Result<std::string> TranscribeAudio(const base::Context& ctx, std::string_view store_id,
                                                    std::string_view conversation_id,
                                                    std::string_view conversation_kind,
                                                    std::string_view message_id) = 0;
};

class VoiceTranscriptReader {
 public:
  virtual ~VoiceTranscriptReader() = default;
  virtual base::Result<std::string> ReadVoiceTranscript(const base::Context& ctx, std::string_view store_id,
                                                        std::string_view conversation_id,
                                                        std::string_view conversation_kind,
                                                        std::string_view message_id) = 0;
};

}  // namespace quornell::draftgen

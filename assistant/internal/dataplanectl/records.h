// Records of the data-service control protocol, as the assistant reads and writes them.
//
// Every record is a plain value. Reply records follow the data service's JSON objects: a key that is
// absent or null leaves its member empty (0, false, "", the zero time), and keys the client does not know
// are ignored. Members are named after the JSON keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/time.h"

namespace quornell::dataplanectl {

// One request line. Keys are written in this order; empty members are left out, except `after_seq`,
// which is written whenever it is given (0 included).
struct Request {
  std::string command;
  std::string source_id;  // always written
  std::string store_id;
  std::optional<int64_t> after_seq;
  int64_t limit = 0;
  int64_t wait_millis = 0;
  std::string title;
  std::vector<std::string> conversation_ids;
  std::string conversation_id;
  std::string message_id;
};

// One change of one message, as the data service reports it.
struct Event {
  int64_t event_seq = 0;
  int64_t message_commit_seq = 0;
  std::string kind;
  std::string conversation_id;
  std::string conversation_kind;
  std::string message_kind;
  std::string display_kind;
  std::string refresh_reason;
  uint64_t evidence_revision = 0;
  base::Time sent_at;
  int64_t sort_seq = 0;
  std::optional<bool> from_self;  // none: unknown
  bool mentioned_self = false;
  bool mentioned_all = false;
  bool reply_to_self = false;
  std::string sender_key;
  std::string message_identity_id;
  std::string message_version_id;
  std::string content_hash;
};

// Reply of "message_events".
struct Events {
  int64_t media_contract_version = 0;
  std::string source_id;
  std::string store_id;
  bool ready = false;
  int64_t head_seq = 0;
  int64_t next_seq = 0;
  bool has_more = false;
  std::vector<Event> events;
};

// One conversation that matches a title or an id.
struct Match {
  std::string conversation_id;
  std::string conversation_kind;
  std::string name;
  bool alias_match = false;
  std::string match_kind;  // "exact", "id", or the data service's other kinds
  double score = 0;
};

// Reply of "resolve_conversation".
struct Matches {
  std::string store_id;
  bool ready = false;  // the data service's conversation directory is complete
  std::vector<Match> matches;  // best first
};

// Reply of "read_audio". `wav` holds the decoded WAV bytes; they are never written as JSON.
struct AudioPayload {
  std::string source_id;
  std::string store_id;
  std::string conversation_id;
  std::string message_id;
  std::string format;
  std::string wav_base64;
  int64_t duration_ms = 0;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  std::string wav;
};

// Reply of "transcribe_audio" and "read_voice_transcript".
struct AudioTranscript {
  std::string source_id;
  std::string store_id;
  std::string conversation_id;
  std::string message_id;
  std::string text;
  int64_t duration_ms = 0;
};

// The data service's readiness for one source ("status").
struct Readiness {
  std::string store_id;
  int64_t message_head = 0;
  std::optional<int64_t> age_millis;  // none when the reply carried null or nothing
  std::string read;
  std::string directory;
  std::string fts;
  std::string hybrid;
  std::vector<std::string> reason_codes;
};

// The conversation input certificate ("conversation_input"). Times: the zero time means no bound.
struct ConversationInput {
  int64_t version = 0;
  std::string source_id;
  std::string account_id;
  std::string store_id;
  std::string conversation_id;
  std::string state;   // "ready", "pending", "rejected"; anything else counts as pending
  std::string reason;
  base::Time lower_bound;
  base::Time verified_through;
  int64_t message_commit = 0;
  bool exhausted_before = false;
};

// The generation coverage record of one source ("status"). `store_id` is not part of the JSON object: the
// client copies the status entry's store id into it.
struct GenerationCoverage {
  int64_t version = 0;
  std::string instance_id;
  int64_t revision = 0;
  std::string state;
  std::string verified_through;  // RFC 3339 text, kept as sent
  int64_t message_commit = 0;
  int64_t indexed_through = 0;
  std::vector<std::string> blocked_conversation_ids;
  std::string reason;
  std::string store_id;

  friend bool operator==(const GenerationCoverage&, const GenerationCoverage&) = default;
};

// One entry of the "status" reply's `sources`.
struct SourceStatus {
  std::string store_id;
  std::optional<Readiness> readiness;
  std::optional<GenerationCoverage> coverage;  // status.generationCoverage
};

// One reply line.
struct Response {
  bool ok = false;
  std::string error;
  std::optional<Events> message_events;
  std::optional<Matches> conversation_matches;
  std::optional<ConversationInput> conversation_input;
  std::optional<AudioPayload> audio;
  std::optional<AudioTranscript> audio_transcript;
  std::map<std::string, SourceStatus> sources;
};

}  // namespace quornell::dataplanectl

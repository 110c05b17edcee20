// One message as the data service returns it over the data MCP link, in the `items` list of
// `search_messages`, `hybrid_search` and `get_message_context` results, with the media records it carries.
//
// Plain values, copied whole. Members are named after the JSON keys. A key that may be absent or null and
// whose absence means something of its own is a std::optional; every other absent key leaves its member
// empty (0, false, "", the zero time, an empty list). Decoding lives with the assembler, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/draftstate/records.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// `ref`: the message version an item stands for. Content hashes travel in wire form ("sha256:" + hex).
struct MessageRef {
  std::string messageIdentityId;
  std::string messageVersionId;
  std::string contentHash;
  bool operator==(const MessageRef&) const = default;
};

// `sender`.
struct Sender {
  std::string senderName;
  bool operator==(const Sender&) const = default;
};

// One stretch of audio the transcription left out.
struct OmittedRange {
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const OmittedRange&) const = default;
};

// `coverage` of a voice attachment (`audioCoverage`).
struct AudioCoverage {
  int64_t durationMs = 0;
  int64_t processedUnits = 0;
  int64_t totalUnits = 0;
  std::vector<OmittedRange> omittedRanges;
  bool operator==(const AudioCoverage&) const = default;
};

// `imageCoverage` of an image attachment.
struct ImageCoverage {
  int64_t processedUnits = 0;  // recognised text lines
  int64_t imageWidth = 0;      // pixels
  int64_t imageHeight = 0;     // pixels
  int64_t imageOrientation = 0;  // EXIF orientation, 1 to 8
  std::string ocrBackendId;
  bool operator==(const ImageCoverage&) const = default;
};

// One media summary of `media.items` (one per attachment of the message; the `voiceSummary` record, which
// also describes image attachments).
struct VoiceSummary {
  std::string attachmentRefId;
  std::string originKind;     // "voice", "image"
  std::string assetKind;      // "audio", "image"
  std::string sourceRole;     // "original" for a recording; image roles: "original", "preview", ...
  std::optional<std::string> extractionId;    // null when absent
  std::optional<std::string> definitionHash;  // wire digest; null when absent
  std::string contentState;   // "readable", "no_readable_content", "failed", "pending", ...
  std::string semanticScope;  // "transcript_only" (voice), "text_only" (image)
  std::string stateHash;      // wire digest of the attachment's evidence state
  bool usable = false;
  std::optional<AudioCoverage> coverage;       // voice; null when absent
  std::optional<ImageCoverage> imageCoverage;  // image; absent for voice
  std::optional<std::string> completeness;     // image: "complete", "partial", "empty_verified"
  std::optional<std::vector<std::string>> limitations;  // absent and empty differ
  bool operator==(const VoiceSummary&) const = default;
};

// `media` of an item (`messageMedia`).
struct MessageMedia {
  int64_t version = 0;  // only 1 is understood
  uint64_t evidenceRevision = 0;
  std::vector<VoiceSummary> items;
  bool itemsTruncated = false;
  bool operator==(const MessageMedia&) const = default;
};

// `audioLocator` of a media evidence record. An absent locator has an empty kind.
struct EvidenceAudioLocator {
  std::string kind;  // "whole_audio", "audio_segment"
  int64_t durationMs = 0;
  std::optional<int64_t> startMs;  // null when absent
  std::optional<int64_t> endMs;    // null when absent
  bool operator==(const EvidenceAudioLocator&) const = default;
};

// One media evidence record (`voiceEvidence`): an entry of `matchedEvidence`, or the `attachmentEvidence`
// of an anchored context reply. Describes one unit (or a byte slice of one unit) of recognised text.
struct VoiceEvidence {
  std::string kind;  // "voice_transcript", "image_ocr"
  std::string assetKind;
  std::string sourceRole;
  std::string originKind;
  std::string semanticScope;
  std::string contentState;
  std::string attachmentRefId;
  std::string extractionId;
  std::string extractionDefinitionHash;  // wire digest
  std::optional<int64_t> unitIndex;      // null when absent
  std::string unitKind;                  // "audio_transcript", "audio_segment", "ocr_line"
  std::string text;                      // the unit's text, or a byte slice of it
  std::string textHash;                  // wire digest of the whole unit text
  std::string releasedTextHash;          // wire digest of `text` as sent
  std::string stateHash;                 // wire digest; equals the summary's
  uint64_t evidenceRevision = 0;         // equals the item's media revision
  std::optional<int64_t> byteStart;      // byte range of `text` within the unit
  std::optional<int64_t> byteEnd;
  std::optional<int64_t> startByte;      // the same range under older names
  std::optional<int64_t> endByte;
  int64_t totalBytes = 0;                // byte length of the whole unit text
  bool textTruncated = false;
  EvidenceAudioLocator audioLocator;
  std::optional<draftstate::ImageLocatorV1> imageLocator;
  std::optional<AudioCoverage> coverage;
  std::optional<ImageCoverage> imageCoverage;
  std::optional<std::string> completeness;
  std::optional<std::vector<std::string>> limitations;
  bool selected = false;
  bool usable = false;
};

// One message item (`item`).
struct Item {
  std::string messageKind;  // "text", "voice", "image", "file", "unsupported", ...
  std::string displayKind;
  std::string title;
  std::string fileName;
  std::string voiceTranscript;  // the chat app's own voice-to-text; may be empty
  std::string conversationKind;
  bool recalled = false;
  std::optional<MessageMedia> media;
  bool mediaEvidenceTruncated = false;
  std::vector<VoiceEvidence> matchedEvidence;
  MessageRef ref;
  Sender sender;
  std::string conversationId;
  base::Time sentAt;
  int64_t sortSeq = 0;  // 0 when absent
  std::string text;
  std::optional<bool> fromSelf;  // may be absent
};

}  // namespace quornell::contextpack

// Persisted draft candidates and the media evidence they depend on.
//
// A Candidate is the stored form of a published direct-chat draft: its text, its life, the configuration it
// was made under, the messages it answers (Evidence, Ref) and the media it depends on (MediaDependencyV1).
// All records here are plain values with value semantics; copying a record copies everything it holds.
//
// Lists whose JSON form tells "absent" (null) from "empty" ([]) are std::optional<std::vector<...>>:
// std::nullopt is written as null, an engaged empty vector as []. Optional scalars (a missing attachment,
// a missing audio bound) are std::optional as well.
//
// Field names follow the stored JSON keys (see codec.h for the encoding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/time.h"

namespace quornell::draftstate {

// One message a draft answers or read.
struct Ref {
  std::string IdentityID;   // "identityId"
  std::string VersionID;    // "versionId"
  std::string ContentHash;  // "contentHash"
  base::Time At;            // "at"
  bool Self = false;        // "self": the user sent it
};

struct Evidence {
  Ref Anchor;                                  // "anchor": the message the draft answers
  std::optional<std::vector<Ref>> Messages;    // "messages": the window read, oldest first
  int64_t WindowBefore = 0;                    // "windowBefore": 0 to 100
};

// Where in the audio a recognised unit lies (voice fragments only).
struct AudioLocatorV1 {
  std::string Kind;                     // "kind": "whole_audio", "exact_audio_segment" or empty
  std::optional<int64_t> StartMillis;   // "startMillis", null when absent
  std::optional<int64_t> EndMillis;     // "endMillis", null when absent
};

// Where in the image a recognised unit lies (image fragments only).
struct ImageLocatorV1 {
  std::optional<std::vector<int64_t>> PolygonPPM;  // "polygonPpm": 4 corners as x,y in millionths
  int64_t ImageOrientation = 0;                    // "imageOrientation": EXIF 1..8
  std::optional<int64_t> ConfidencePPM;            // "confidencePpm", left out when absent
  std::string Language;                            // "language", left out when empty
};

// One released piece of recognised text.
struct MediaFragmentV1 {
  std::string ExtractionID;       // "extractionId"
  std::string DefinitionHash;     // "definitionHash"
  int64_t UnitIndex = 0;          // "unitIndex"
  std::string TextHash;           // "textHash"
  int64_t StartByte = 0;          // "startByte"
  int64_t EndByte = 0;            // "endByte" (exclusive)
  std::string ReleasedTextHash;   // "releasedTextHash"
  AudioLocatorV1 AudioLocator;    // "audioLocator": written only when there is no image locator
  std::optional<ImageLocatorV1> ImageLocator;  // "imageLocator", left out when absent
};

// Descriptor of an image handed to a model as an image.
struct NativeImageV1 {
  std::string Hash;                      // "hash"
  int64_t Bytes = 0;                     // "bytes"
  int64_t Width = 0;                     // "width"
  int64_t Height = 0;                    // "height"
  std::string Format;                    // "format": "png", "jpeg", "webp"
  std::string SourceHash;                // "sourceHash"
  std::string SourceReceiptHash;         // "sourceReceiptHash"
  std::string ParameterBindingHash;      // "parameterBindingHash"
  std::string PlanHash;                  // "planHash"
  std::string ConversionDefinitionHash;  // "conversionDefinitionHash"
  std::string ConversionID;              // "conversionId"
  std::string ParentDigest;              // "parentDigest": empty or 32 lower-case hex digits
  std::string ProviderID;                // "providerId"
  std::string Model;                     // "model"
  std::string Processing;                // "processing": "encoded-identity-v1"
};

// One piece of media evidence a draft depends on.
struct MediaDependencyV1 {
  std::string AssetKind;                      // "assetKind", left out when empty: "", "image", "image_input"
  std::optional<NativeImageV1> NativeImage;   // "nativeImage", left out when absent
  std::string SourceRole;                     // "sourceRole", left out when empty
  std::string Scope;                          // "scope"
  std::string SourceID;                       // "sourceId"
  std::string StoreID;                        // "storeId"
  std::string AccountID;                      // "accountId"
  std::string ConversationID;                 // "conversationId"
  std::string MessageIdentityID;              // "messageIdentityId"
  std::string MessageVersionID;               // "messageVersionId"
  std::string MessageContentHash;             // "messageContentHash"
  uint64_t EvidenceRevision = 0;              // "evidenceRevision"
  std::string StateHash;                      // "stateHash"
  std::optional<std::string> AttachmentRefID; // "attachmentRefId", null when absent
  std::string Disposition;                    // "disposition": VoiceDisposition
  std::optional<std::vector<MediaFragmentV1>> Fragments;  // "fragments"
  std::string Coverage;                       // "coverage": VoiceCoverage
  std::optional<std::vector<std::string>> Limitations;    // "limitations": VoiceLimitation values
};

using Dependencies = std::optional<std::vector<MediaDependencyV1>>;

// The persisted form of a published direct-chat draft.
struct Candidate {
  std::string Scope;             // "scope"
  std::string ConversationID;    // "conversationId"
  std::string HistoryID;         // "historyId"
  std::string CandidateID;       // "candidateId"
  std::string ConfigHash;        // "configHash": 64 hex digits
  std::string Text;              // "text"
  base::Time CreatedAt;          // "createdAt"
  base::Time ExpiresAt;          // "expiresAt"
  base::Time RepliedAt;          // "repliedAt": zero when none
  draftstate::Evidence Evidence;  // "evidence"
  std::string RecoverySaveToken;           // "recoverySaveToken", left out when empty
  int64_t MediaContractVersion = 0;        // "mediaContractVersion", left out when 0
  int64_t MediaDependencyCount = 0;        // "mediaDependencyCount", left out when 0
  std::string MediaDependencyDigest;       // "mediaDependencyDigest", left out when empty
  std::vector<MediaDependencyV1> MediaEvidence;  // "mediaEvidence", left out when empty
};

}  // namespace quornell::draftstate

// The evidence records a context pack carries: voice and image text of its lines, native images, the
// release budget of recognised text, and the certified input evidence.
//
// Plain values unless said otherwise. `VoiceRelease` holds a lock and is shared by pointer; a native
// image's body is shared by the copies of one image (see NativeImage).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/dataplanectl/records.h"
#include "assistant/internal/draftstate/records.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// The voice text of a pack line (`VoiceLine`). Serialised under the field names, `Source` left out when
// empty. An empty list stands for an absent one.
struct VoiceLine {
  // "wechat": the chat app's own voice-to-text; empty: transcript evidence of the data service;
  // "cloud_asr" and "local": set by voice resolution.
  std::string Source;
  std::vector<std::string> Texts;      // released transcript pieces, in evidence order
  std::vector<std::string> Quality;    // the summary's transcript-quality limitations
  std::vector<std::string> Citations;  // one citation link per released fragment
  std::vector<draftstate::AudioLocatorV1> AudioRanges;  // one per fragment, same order as Citations
  std::string Coverage;                  // "complete", "partial", "none"
  std::vector<std::string> Limitations;  // as in the dependency record
};

// The recognised image text of a pack line (`ImageLine`). Serialised under the field names, `Native` left
// out when false. An empty list stands for an absent one.
struct ImageLine {
  bool Native = false;                   // the message's picture rides along with the request
  std::vector<std::string> Texts;        // released text lines, in evidence order
  std::vector<std::string> Citations;    // one citation link per released line
  std::string Role;                      // the attachment's source role
  std::string Coverage;                  // "complete", "partial", "none"
  std::vector<std::string> Limitations;  // as in the dependency record
  std::vector<std::string> Quality;      // the summary's own limitations, all of them, in order
};

// The bytes of a picture. Private: never serialised or logged, and overwritten with zeros once no longer
// needed.
using ImageBytes = std::shared_ptr<std::string>;

// One picture handed to the model as an image (`NativeImage`). Copies of a NativeImage share the body;
// whoever zeroes it (ClearNativeImages and the failure paths) zeroes it for every copy. Neither member is
// ever serialised; both text forms are "[private native image]".
struct NativeImage {
  draftstate::MediaDependencyV1 Dependency;  // proof of what was sent
  ImageBytes Body;                           // the picture as the data service delivered it
};

inline constexpr const char* kPrivateNativeImage = "[private native image]";
inline std::string to_string(const NativeImage&) { return kPrivateNativeImage; }
inline std::ostream& operator<<(std::ostream& os, const NativeImage&) { return os << kPrivateNativeImage; }

// One fragment issued to the model or the agent (`issuedVoiceRef`).
struct IssuedVoiceRef {
  std::string MessageIdentityID;
  std::string MessageVersionID;
  std::string MessageContentHash;
  std::string Asset;  // asset kind, ":", source role, ":", attachment reference
  std::string ExtractionID;
  std::string TextHash;
  int64_t UnitIndex = 0;
  auto operator<=>(const IssuedVoiceRef&) const = default;
};

// The release budget of recognised text of one pack (`voiceRelease`). Shared by pointer between the pack
// and the agent's relayed reads; `mu` guards every other member.
struct VoiceRelease {
  std::mutex mu;
  int64_t left = 0;                       // characters (code points) still releasable
  std::map<std::string, int64_t> assets;  // attachment reference -> characters released for it
  std::set<IssuedVoiceRef> refs;          // fragments issued so far
  bool initialComplete = false;           // false while the initial assembly runs
};

// One recorded read of a certified input session (`inputQuery`).
struct InputQuery {
  base::Time ScopeLowerBound;  // the certificate's lower bound for a scoped context read, else zero
  std::string Name;            // tool name
  nlohmann::ordered_json Args;  // as sent, after bounding, without `snapshotToken`
  std::string Signature;        // signature of the result
  bool LatestOnly = false;      // only the newest message is signed
};

// One data read of the agent (`ToolRead`).
struct ToolRead {
  std::string Name;                     // tool name
  nlohmann::ordered_json Args;          // the tool arguments
  nlohmann::ordered_json Payload;       // the raw result envelope as the data service returned it
  nlohmann::ordered_json SafePayload;   // what the agent receives
  std::vector<draftstate::MediaDependencyV1> Voice;  // media dependencies of evidence released in the read
};

// The certified input evidence of a pack (`InputEvidence`), replayed before a draft built on it is used.
struct InputEvidence {
  std::string StoreID;
  std::string AccountID;
  std::string ConversationID;
  std::vector<ToolRead> Agent;                        // the agent's reads
  std::vector<draftstate::MediaDependencyV1> Voice;  // media dependency records
  std::string TargetKind;                             // the conversation's kind
  dataplanectl::ConversationInput voiceCertificate;   // the session's certificate; internal to assembly
  std::vector<InputQuery> Queries;                    // the certified reads
  std::vector<Item> References;                       // items whose content reached the pack
  base::Time LowerBound;                              // from when the conversation was read
  base::Time VerifiedThrough;                         // the certificate's verified-through time

  // Whether a new message event (its conversation, message identity and sentAt; zero when unknown) may
  // change this evidence. False only for a message the evidence never saw that lies before everything
  // the evidence read of that conversation (agent_reads.cpp).
  bool Affected(std::string_view conversation_id, std::string_view identity_id, base::Time sent_at) const;
};

}  // namespace quornell::contextpack

// The context pack: everything one reply draft is generated from, as the assembler builds it.
//
// A pack is a value owned by its caller; lists copied from the caches are copies. Two members are shared
// between copies: the release budget (`voiceBudget`) and the bodies of native images (see evidence.h).
// Nothing here is thread-safe beyond what a plain value offers, except the budget's own lock.
//
// Times: the zero time (base::Time{}) means "absent".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/config/profile.h"
#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/draftstate/records.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// One pending incoming message: the message reference and what kind of message it is.
struct Pending {
  int64_t EventSeq = 0;  // the message event's sequence number; 0 when derived from the data
  int64_t SortSeq = 0;
  bool IsText = false;
  bool IsVoice = false;
  bool IsImage = false;
  std::string IdentityID;
  std::string VersionID;
  std::string ContentHash;
  base::Time At;  // sent time
};

// One chat line of a pack. Stored as JSON (the prewarm record) under the field names; `Recalled`,
// `MetaLabel`, `Voice`, `VoicePending` and `Image` are left out when false or empty.
struct Line {
  std::string ID;  // the message identity id
  base::Time At;   // sent time; zero when absent
  bool Self = false;  // sent by the user
  std::string Text;   // trimmed text; empty for a non-text line
  bool NonText = false;
  bool Recalled = false;   // withdrawn
  std::string MetaLabel;   // label of a non-text line, possibly empty
  std::optional<VoiceLine> Voice;
  bool VoicePending = false;  // a voice line whose transcript is not available yet
  std::optional<ImageLine> Image;
};

// A cross-conversation example: someone else's message and the user's reply to it. Stored as JSON with
// the keys "Other" and "Self".
struct Pair {
  std::string Other;
  std::string Self;
};

// `userStyle` of a summary.
struct SummaryStyle {
  std::string Tone;           // "tone"
  std::string TypicalLength;  // "typicalLength"
};

// The rolling summary of a conversation (`ConversationSummary`). JSON keys in this order: "version",
// "anchorMsgId", "anchorCommitSeq" (left out when 0), "anchorSentAt", "activeTopics", "openCommitments",
// "userStyle", "keyFacts".
struct ConversationSummary {
  int64_t Version = 1;
  std::string AnchorMsgID;      // the newest message the summary covers
  int64_t AnchorCommitSeq = 0;  // commit sequence of that message
  base::Time AnchorSentAt;      // its sent time
  std::vector<std::string> ActiveTopics;     // at most 5
  std::vector<std::string> OpenCommitments;  // at most 5
  SummaryStyle UserStyle;
  std::vector<std::string> KeyFacts;         // at most 10
};

// One step of sending native image bytes, and the guard that runs it only while the generation is still
// current: the guard either runs the step and returns its result, or refuses with an error of its own.
using ReleaseStep = std::function<base::Status()>;
using ReleaseGuard = std::function<base::Status(const ReleaseStep&)>;

// The context of one draft.
struct Pack {
  std::optional<InputEvidence> Input;  // certified input evidence; set only on the certified path
  draftstate::Evidence Recovery;       // recovery evidence; empty unless the window proved itself
  std::vector<contextpack::Pending> Covered;  // pending messages a manual pack covers; empty otherwise
  base::Time RepliedAt;  // the user's latest own reply as a manual pack saw it; zero otherwise
  bool Manual = false;   // the user asked for this draft
  config::Profile Profile;
  std::optional<ConversationSummary> Summary;
  std::vector<std::string> Style;  // the user's own earlier replies, at most 10
  std::vector<Pair> Cross;         // examples from the user's other direct chats
  std::vector<Line> Related;       // the other party's earlier matching messages, at most 10
  std::vector<Line> Recent;        // lines before and around the pending ones, oldest first
  std::vector<Line> Pending;       // the lines the draft answers, in request order
  std::vector<NativeImage> Native;  // pictures that ride along with the request
  ReleaseGuard NativeReleaseGuard;  // empty when the pack carries no native images

  // Internal to assembly and the evidence relay; other code leaves them alone.
  std::vector<draftstate::MediaDependencyV1> voice;  // media dependency records
  std::shared_ptr<VoiceRelease> voiceBudget;         // release budget; null when none was made
};

}  // namespace quornell::contextpack

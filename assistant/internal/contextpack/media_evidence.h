// Voice and image evidence of a pack: which attachment of a message counts, whether one recognised text
// unit may be released (the fragment checks), the release budget, the media dependency records, and the
// filling of a pack's voice and image lines from the items a certified session returned.
//
// Pure functions except where a VoiceRelease is taken (its own lock) or a pack is changed in place.
// Digests travel in wire form ("sha256:" + 64 lower-case hex digits); records keep the bare hex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/records.h"
#include "assistant/internal/draftstate/records.h"

namespace quornell::config {
class Store;
}

namespace quornell::contextpack {

inline constexpr int64_t kVoiceReleaseTotal = 12000;     // characters of evidence text per pack
inline constexpr int64_t kVoiceReleasePerAsset = 4000;   // per attachment during the first assembly

// The 64 hex digits of a valid wire digest; "" otherwise.
std::string digestFromWire(std::string_view s);
// Lower-case hex SHA-256 of the text's bytes.
std::string hashVoiceText(std::string_view text);

// The single original voice recording of an item, when its media can be read.
std::optional<VoiceSummary> voiceSummary(const Item& it);
// The single image attachment of an item whose recognised text can be judged.
std::optional<VoiceSummary> imageSummary(const Item& it);
// "image": imageSummary; any other asset kind: voiceSummary.
std::optional<VoiceSummary> selectedMediaSummary(const Item& it, std::string_view asset_kind);
bool validImageCoverage(const ImageCoverage& c);

// The fragment an evidence record proves against the item's media revision and the summary; none when
// any rule fails. Image summaries are judged by imageFragment.
std::optional<draftstate::MediaFragmentV1> fragment(const VoiceEvidence& e, uint64_t revision,
                                                    const VoiceSummary& s);
std::optional<draftstate::MediaFragmentV1> imageFragment(const VoiceEvidence& e, uint64_t revision,
                                                         const VoiceSummary& s);

struct Taken {
  std::string text;
  bool limited = false;
};
// Charges the budget for `text` of one attachment (see the release budget's rules).
Taken take(VoiceRelease& budget, const std::string& attachment, std::string_view text);

struct Released {
  std::string text;
  bool limited = false;
  std::optional<draftstate::MediaFragmentV1> fragment;
};
// The fragment check, then take; a cut text gets its fragment's end byte and released digest anew.
Released releaseVoice(VoiceRelease& budget, uint64_t revision, const VoiceSummary& s, const VoiceEvidence& e);

// The record of one voice (or, with the asset kind and role set after, image) message.
draftstate::MediaDependencyV1 voiceDependency(const std::string& scope, const dataplanectl::ConversationInput& cert,
                                              const Item& it, const VoiceSummary& s);
// "quornell://message/<id>/version/<v>/attachment/<a>/extraction/<x>/unit/<n>?start=<s>&end=<e>&h=sha256:<t>"
// with the ids path-escaped.
std::string voiceCitation(std::string_view identity, std::string_view version, std::string_view content_hash,
                          std::string_view attachment, const draftstate::MediaFragmentV1& f);
// Records an issued fragment under the budget's lock; `issued` answers whether one was recorded.
void registerIssued(VoiceRelease& budget, const Item& it, const VoiceSummary& s, const draftstate::MediaFragmentV1& f);
bool issued(const VoiceRelease* budget, const Item& it, const VoiceSummary& s, const draftstate::MediaFragmentV1& f);

// Whether the configuration lets voice text (asset kind other than "image") or image text of this
// conversation go out; false without a store, with an empty kind or an unusable configuration.
bool mediaAllowed(config::Store* config, std::string_view asset_kind, std::string_view conversation_id,
                  std::string_view kind);

// What the media steps of an assembly read.
struct MediaInput {
  config::Store* config = nullptr;
  std::string scope;                             // the voice scope; empty: no media evidence at all
  const dataplanectl::ConversationInput* cert = nullptr;
  const std::vector<Item>* items = nullptr;      // every item the session returned, in call order
};
// Fills the voice and image lines of the pack's pending and recent lines and records their dependencies,
// under a budget of min(12000, max_chars - the pack's characters).
void assembleVoice(const MediaInput& in, Pack& pack, int64_t max_chars);
// The image text of one line (called by assembleVoice for image messages).
void assembleImageLine(const MediaInput& in, Pack& pack, Line& line, const Item& it);

}  // namespace quornell::contextpack

/*
 * Answers questions about a configuration record: which tier a conversation gets, whether its
 * content may go to a model, which voice or image settings apply, and how the record looks when
 * displayed. The media checks run through OutboundTier to Tier, which tests the lock first, so one
 * flag on the record closes them all. Several getters repeat the allowed ranges and so give usable
 * values even for a record that was not normalised. Lookups return pointers into the record's own
 * lists, which end with the record or with a change to the list.
 */
#include "assistant/internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "assistant/internal/config/util.h"
#include "assistant/internal/titlekey/titlekey.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::config {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kDefaultAudioProtocol = "chat-input-audio";

// The part the media checks share; the caller adds its own switch. A locked record fails here
// because its tier reads "off".
bool OutboundMedia(const Config& c, std::string_view id, std::string_view kind) {
  return c.outbound_enabled && c.OutboundTier(id, kind) && c.media.version == 1;
}

template <typename T, typename Key>
const T* FirstWith(const std::vector<T>& items, Key key, std::string_view wanted) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& item) { return item.*key == wanted; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

// Both 0 and 200 lie outside 1..168 and give 48 hours.
std::chrono::hours Generation::BackfillWindow() const {
  return std::chrono::hours(InRange(backfill_hours, 1, 168) ? backfill_hours : 48);
}

int64_t DraftDisplay::EffectivePageSize() const { return InRange(page_size, 1, 9) ? page_size : 5; }

int64_t DraftDisplay::EffectiveMaxAgeDays() const {
  // Presence is tested before the value is read. A stored 0 is in range and is returned as 0, so
  // only an absent or out-of-range value gives 7.
  return max_age_days && InRange(*max_age_days, 0, 365) ? *max_age_days : 7;
}

int LevelRank(std::string_view level) {
  if (level == "error") return 1;
  if (level == "warn") return 2;
  if (level == "debug") return 4;
  return 3;
}

std::string Logging::EffectiveLevel(bool release_build) const {
  std::string l = base::lower(Trim(level));
  if (OneOf(l, {"error", "warn", "info", "debug"})) return l;
  return release_build ? "info" : "debug";
}

bool Logging::ShouldLog(std::string_view event_level, bool release_build) const {
  if (!IsEnabled()) return false;
  // With the level at "warn" (2), "error" (1) and "warn" pass and "info" (3) does not. The event
  // level is ranked as given, without trimming or lower-casing, so "ERROR" would rank 3.
  return LevelRank(event_level) <= LevelRank(EffectiveLevel(release_build));
}

bool VoiceRecognition::Ready() const {
  return enabled && !Trim(base_url).empty() && !Trim(model).empty() && !Trim(api_key).empty();
}

base::Status RecoveryMetadata::Validate() const {
  // An empty table is accepted but an absent one is not. This test must come before the loop,
  // which reads the optional table without checking it again.
  bool valid = version == 1 && by_scope.has_value() &&
               (pending_unbound_save.empty() || base::valid_sha256_hex(pending_unbound_save));
  if (valid) {
    for (const auto& [scope, token] : *by_scope) {
      if (!base::valid_sha256_hex(scope) || !base::valid_sha256_hex(token)) valid = false;
    }
  }
  if (!valid) return base::fail("invalid active recovery metadata");
  return base::ok();
}

const Conversation* Config::FindConversation(std::string_view id) const {
  return FirstWith(conversations, &Conversation::conversation_id, id);
}

const Provider* Config::FindProvider(std::string_view id) const {
  return FirstWith(providers, &Provider::id, id);
}

const ExternalMCPServer* Config::ExternalMCP(std::string_view id) const {
  return FirstWith(external_mcps, &ExternalMCPServer::id, id);
}

std::vector<ExternalMCPServer> Config::EnabledExternalMCPs(const std::vector<std::string>& ids) const {
  std::vector<std::string> wanted = CleanList(ids);
  std::vector<ExternalMCPServer> out;
  for (const ExternalMCPServer& s : external_mcps) {
    bool named = std::find(wanted.begin(), wanted.end(), s.id) != wanted.end();
    // An enabled server with no allowed tools is left out. The result holds copies, so it does not
    // depend on the record's lifetime.
    if (named && s.enabled && !s.allowed_tools.empty()) out.push_back(s);
  }
  return out;
}

std::string Config::Tier(std::string_view id, std::string_view kind) const {
  if (assistant_locked) return std::string(kTierOff);
  // The conversation's own entry decides before its kind is looked at, so it also gives a tier to
  // a group or to the exempt chat, neither of which takes the default.
  if (const Conversation* c = FindConversation(id)) return c->tier;
  if (kind == kKindDirect && !ExemptFromDefault(id)) {
    return defaults.direct_tier.empty() ? std::string(kTierOff) : defaults.direct_tier;
  }
  return std::string(kTierOff);
}

bool Config::OutboundTier(std::string_view id, std::string_view kind) const {
  return IsOutboundTier(Tier(id, kind));
}

bool Config::AudioOutbound(std::string_view id, std::string_view kind) const {
  return OutboundMedia(*this, id, kind) && media.audio;
}

bool Config::ImageOCROutbound(std::string_view id, std::string_view kind) const {
  return OutboundMedia(*this, id, kind) && media.ImageEnabled();
}

bool Config::ImageInputOutbound(std::string_view id, std::string_view kind) const {
  return OutboundMedia(*this, id, kind) && media.ImageEnabled();
}

EffectiveVoice Config::EffectiveVoiceRecognition() const {
  // The user's settings are used whole or not at all: if one required part is blank, nothing of
  // them is mixed into the official provider's settings below.
  if (voice_recognition.Ready()) return {voice_recognition, false};
  const Provider* official = FindProvider(kOfficialProviderId);
  if (official && !Trim(official->base_url).empty() && !Trim(official->api_key).empty()) {
    VoiceRecognition v;
    v.enabled = true;
    std::string protocol = Trim(account.voice_protocol);
    v.protocol = protocol.empty() ? std::string(kDefaultAudioProtocol) : protocol;
    v.base_url = official->base_url;
    v.model = account.EffectiveVoiceModel();
    v.api_key = official->api_key;
    return {v, true};
  }
  return {};
}

Provider Config::ResolveImageProvider(const Provider& p) const {
  if (p.id != kOfficialProviderId) return p;
  Provider out = p;
  out.model = account.EffectiveImageModel();
  return out;
}

Config Config::Masked() const {
  // Masking works on a clone, so the real keys in this record stay intact. The result must not be
  // saved as the configuration, since its secrets are gone.
  Config m = clone();
  m.account.access_token.clear();
  m.account.refresh_token.clear();
  for (Provider& p : m.providers) {
    p.api_key = MaskKey(p.api_key);
    p.base_url = MaskUserInfo(p.base_url);
  }
  m.voice_recognition.api_key = MaskKey(m.voice_recognition.api_key);
  m.voice_recognition.base_url = MaskUserInfo(m.voice_recognition.base_url);
  for (ExternalMCPServer& s : m.external_mcps) s.auth_secret = MaskKey(s.auth_secret);
  return m;
}

Config Config::clone() const {
  Config copy = *this;
  copy.assistant_locked = false;
  return copy;
}

const PlanTarget* Config::FindPlan(std::string_view text) const {
  std::string wanted = Trim(text);
  if (wanted.empty()) return nullptr;
  // List order decides: an earlier plan that matches by conversation key wins over a later one
  // that matches by id.
  for (const PlanTarget& p : plans) {
    if (p.id == wanted || p.ConversationKey() == wanted) return &p;
  }
  return nullptr;
}

Config BuiltinConfig() {
  Config c;
  c.outbound_enabled = true;
  c.defaults.direct_tier = std::string(kTierAgent);
  c.media.version = 1;
  c.media.audio = true;
  // The built-in record is valid by construction; normalising fills in the defaults.
  (void)c.Normalize();
  return c;
}

std::string MaskKey(std::string_view value) {
  if (value.empty()) return "";
  size_t runes = base::count_runes(value);
  // Lengths are counted in characters, not bytes. Twelve characters "abcdefghijkl" become
  // "abc…ijkl"; at 11 or fewer, the seven shown would give away too much, so nothing is shown.
  if (runes <= 11) return std::string(kEllipsis);
  std::string_view head = base::cut_runes(value, 3);
  std::u32string all = base::to_u32(value);
  // Going through UTF-32 keeps the tail at four whole characters; cutting bytes could split one.
  std::string tail = base::from_u32(std::u32string_view(all).substr(all.size() - 4));
  return std::string(head) + std::string(kEllipsis) + tail;
}

std::string wechatConversationID(std::string_view user_name) { return "Msg_" + base::md5_hex(user_name); }

bool ExemptFromDefault(std::string_view conversation_id) {
  static const std::string kFileTransfer = wechatConversationID("filehelper");
  return conversation_id == kFileTransfer;
}

std::string TitleTag(std::string_view title) {
  std::vector<std::string> keys = titlekey::TitleKeys(title);
  std::string longest;
  for (const std::string& k : keys) {
    // The strict comparison keeps the first of equally long keys, so the tag depends on the order
    // TitleKeys returns.
    if (base::count_runes(k) > base::count_runes(longest)) longest = k;
  }
  auto digest = base::sha256(longest);
  return fmt::format("len={} h={:02x}{:02x}{:02x}", base::count_runes(title), digest[0], digest[1],
                     digest[2]);
}

}  // namespace quornell::config

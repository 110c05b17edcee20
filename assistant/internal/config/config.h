// The configuration record of quornell-assistant: the whole content of config.json.
//
// A Config is a plain value. Copying it copies everything (lists, tables, sub-records): a copy shares
// nothing with its source, so each reader can work on its own copy from the store (store.h) without locks.
// A record is valid only after Normalize() returned no error; the store never keeps or hands out one that
// failed it. The operations below read the record held by the caller and are safe on any thread as long as
// no one changes that same value at the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/account.h"
#include "assistant/internal/config/groups.h"
#include "assistant/internal/config/media.h"
#include "assistant/internal/config/plans.h"
#include "assistant/internal/config/profile.h"
#include "shared/base/error.h"

namespace quornell::config {

// Tiers of a conversation: how its drafts are made.
inline constexpr std::string_view kTierOff = "off";
inline constexpr std::string_view kTierAgent = "agent";
inline constexpr std::string_view kTierCloud = "cloud";
inline constexpr std::string_view kTierLocal = "local";  // accepted and kept; nothing drafts for it
// "cloud" or "agent": a tier that drafts, sending the conversation's content to a model.
inline bool IsOutboundTier(std::string_view tier) { return tier == kTierCloud || tier == kTierAgent; }

// Conversation kinds as the tier rules take them.
inline constexpr std::string_view kKindDirect = "direct";
inline constexpr std::string_view kKindGroup = "group";

// The provider that the cloud account writes and manages.
inline constexpr std::string_view kOfficialProviderId = "quornell-official";

inline constexpr size_t kMaxExternalMcps = 20;

struct Provider {
  std::string id;        // unique, compared exactly
  std::string kind;      // "openai-compatible" or "anthropic-compatible"
  std::string base_url;  // the `baseURL` key
  std::string model;
  std::string api_key;  // shown only masked
  bool operator==(const Provider&) const = default;
};

struct Conversation {
  std::string source_id;
  std::string conversation_id;  // unique, compared exactly
  std::string tier;             // "off", "agent", "cloud" or "local"
  Profile profile;
  std::vector<std::string> external_mcp_ids;
  std::vector<GroupSchedule> schedules;  // scheduled drafts of a direct conversation
  bool operator==(const Conversation&) const = default;
};

struct Defaults {
  std::string direct_tier;  // empty becomes "off"
  bool operator==(const Defaults&) const = default;
};

struct Generation {
  std::string provider_id;     // provider used for drafting; empty: none
  int64_t quiet_millis = 0;    // 0..60000
  int64_t backfill_hours = 0;  // 0 means 48; 1..168

  // backfill_hours hours when 1..168, else 48 hours.
  std::chrono::hours BackfillWindow() const;
  bool operator==(const Generation&) const = default;
};

struct DraftDisplay {
  int64_t page_size = 0;                // 0 means 5; 1..9
  std::optional<int64_t> max_age_days;  // absent means 7; 0..365 (0 is kept)

  int64_t EffectivePageSize() const;    // page_size when 1..9, else 5
  int64_t EffectiveMaxAgeDays() const;  // max_age_days when present and 0..365, else 7
  bool operator==(const DraftDisplay&) const = default;
};

// Levels ranked error 1, warn 2, info 3, debug 4; any other text ranks 3.
int LevelRank(std::string_view level);

struct Logging {
  std::optional<bool> enabled;  // absent means on
  std::string level;            // empty or "error", "warn", "info", "debug"

  bool IsEnabled() const { return enabled.value_or(true); }
  // The trimmed, lower-cased level when it is one of the four, else "info" in a release build and "debug"
  // in any other.
  std::string EffectiveLevel(bool release_build) const;
  // False when switched off; otherwise whether `event_level` ranks at most the effective level.
  bool ShouldLog(std::string_view event_level, bool release_build) const;
  bool operator==(const Logging&) const = default;
};

struct AsyncSummary {
  bool enabled = false;
  int64_t quiet_seconds = 0;     // 0 means 15; 5..300
  int64_t min_new_messages = 0;  // 0 means 6; 2..50
  int64_t cooldown_seconds = 0;  // 0 means 300; 30..3600
  int64_t daily_limit = 0;       // 0 means 50; 1..500
  bool operator==(const AsyncSummary&) const = default;
};

// The `context` block: limits of context assembly.
struct ContextSettings {
  int64_t recent_messages = 0;          // 0 means 20; 1..50
  int64_t max_chars = 0;                // 0 means 6000; 1000..20000
  std::optional<bool> related_history;  // absent: true
  std::optional<bool> cross_style;      // absent: true
  std::optional<bool> async_prewarm;    // absent: true
  AsyncSummary async_summary;

  bool PrewarmEnabled() const { return async_prewarm.value_or(true); }
  bool operator==(const ContextSettings&) const = default;
};

struct Agent {
  std::string node_path;        // empty or absolute, no NUL
  std::string dsh_path;         // empty or absolute, no NUL
  int64_t timeout_seconds = 0;  // 0 means 90; 30..300
  int64_t max_tool_calls = 0;   // 0 means 12; 1..30
  bool operator==(const Agent&) const = default;
};

struct VoiceRecognition {
  bool enabled = false;
  std::string protocol;  // empty, "audio-transcriptions" or "chat-input-audio"
  std::string base_url;  // the `baseURL` key
  std::string model;
  std::string api_key;

  // Enabled, with non-blank base URL, model and key.
  bool Ready() const;
  bool operator==(const VoiceRecognition&) const = default;
};

// Voice settings in use, and whether they come from the official provider.
struct EffectiveVoice {
  VoiceRecognition settings;
  bool official = false;
};

// The store's recovery tokens (`activeRecovery`). Written and read only by the store.
struct RecoveryMetadata {
  int64_t version = 0;                                         // exactly 1
  std::optional<std::map<std::string, std::string>> by_scope;  // required; scope -> token
  std::string pending_unbound_save;  // token of the last change made while no scope was bound

  // "invalid active recovery metadata" unless every rule holds.
  base::Status Validate() const;
  bool operator==(const RecoveryMetadata&) const = default;
};

struct Config {
  bool outbound_enabled = false;
  Account account;
  std::vector<Conversation> conversations;
  Defaults defaults;
  std::vector<Provider> providers;
  Generation generation;
  DraftDisplay draft_display;
  Logging logging;
  ContextSettings context;
  Agent agent;
  Media media;
  VoiceRecognition voice_recognition;
  std::vector<ExternalMCPServer> external_mcps;
  GroupDefaults group_defaults;
  std::vector<GroupRule> groups;
  std::vector<PlanTarget> plans;
  std::optional<RecoveryMetadata> active_recovery;

  // Never stored: set in the copies the store hands out while the account does not allow drafting. Every
  // tier then reads "off".
  bool assistant_locked = false;

  // Applies the defaults and checks every rule in a fixed order; the first broken rule is returned with its
  // exact text and the record must then be discarded.
  base::Status Normalize();

  // Lookups by exact id (the first match).
  const Conversation* FindConversation(std::string_view conversation_id) const;
  const Provider* FindProvider(std::string_view provider_id) const;
  const ExternalMCPServer* ExternalMCP(std::string_view server_id) const;
  // The servers, in list order, named among the trimmed non-blank `ids`, enabled, with allowed tools.
  std::vector<ExternalMCPServer> EnabledExternalMCPs(const std::vector<std::string>& ids) const;

  // The effective tier of a conversation of `kind` ("direct" or "group"): "off" while locked; the entry's
  // tier; else, for a direct conversation outside the exempt set, the default tier; else "off".
  std::string Tier(std::string_view conversation_id, std::string_view kind) const;
  // Tier is "cloud" or "agent": the conversation may be drafted and its content sent to a model.
  bool OutboundTier(std::string_view conversation_id, std::string_view kind) const;

  // Media rules: outbound on, an outbound tier, media version 1 and the switch on (either image switch
  // allows both image uses).
  bool AudioOutbound(std::string_view conversation_id, std::string_view kind) const;
  bool ImageOCROutbound(std::string_view conversation_id, std::string_view kind) const;
  bool ImageInputOutbound(std::string_view conversation_id, std::string_view kind) const;

  // The user's voice settings when ready; else those of the official provider when it has a base URL and a
  // key; else empty settings.
  EffectiveVoice EffectiveVoiceRecognition() const;
  // The official provider with the account's image model; any other provider unchanged.
  Provider ResolveImageProvider(const Provider& p) const;

  // A copy fit for display: account tokens emptied, keys and secrets masked with MaskKey, and the passwords
  // in model and voice addresses with MaskUserInfo.
  Config Masked() const;
  // An independent copy; assistant_locked is not copied.
  Config clone() const;

  // Group rules. ResolveGroup: none while outbound is off, for an unknown conversation or a disabled rule.
  std::optional<EffectiveGroupRule> ResolveGroup(std::string_view conversation_id) const;
  // The first rule of the conversation, enabled or not, or a bare rule with only the id.
  EffectiveGroupRule ResolveGroupAny(std::string_view conversation_id) const;
  EffectiveGroupRule ResolveGroupRule(const GroupRule& rule) const;

  // The first plan whose id or conversation key equals the trimmed `text`.
  const PlanTarget* FindPlan(std::string_view text) const;

  bool operator==(const Config&) const = default;
};

// The record of a missing file: outbound on, default tier "agent", media version 1 with audio on,
// normalised.
Config BuiltinConfig();

// "" stays ""; 1 to 11 characters become "…"; longer values keep their first 3 and last 4 characters
// around "…".
std::string MaskKey(std::string_view value);

// The conversation id of a WeChat user name: "Msg_" + the lower-case hex MD5 of the name.
std::string wechatConversationID(std::string_view user_name);
// True only for WeChat's file-transfer chat, which never takes the default tier.
bool ExemptFromDefault(std::string_view conversation_id);

// The form in which a chat title may appear in logs and errors: "len=<characters> h=<6 hex digits>", the
// hex being the first three bytes of the SHA-256 of the title's longest lookup key.
std::string TitleTag(std::string_view title);

}  // namespace quornell::config

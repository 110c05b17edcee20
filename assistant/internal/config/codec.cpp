/*
 * Turns JSON text into a Config and back, using the same table of keys and members for both
 * directions. DecodeConfig parses the text, has the media block checked for repeated keys and
 * hands the document to ConfigFromJson, which fills a fresh Config through the top table;
 * ConfigToJson and EncodeConfig go through that table to write. Each record type has its own
 * table, a function-local static built on first use and shared as const afterwards. The ReadValue
 * and WriteValue overloads handle plain values, and a dotted path travels with a read so that an
 * error can name the spot. Nothing here calls Normalize.
 */
#include "assistant/internal/config/codec.h"

#include <cstdint>

#include "assistant/internal/config/schema.h"

namespace quornell::config {
namespace codec {

using O = Omit;

// Extends a dotted path by one key: "account" and "email" give "account.email". An empty path
// stands for the document root, so a top-level key gets no leading dot.
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The root has an empty path; "config" takes its place so that the message does not start with a
// bare colon. Path "account.email" with "text" gives "account.email: expected text".
base::Error TypeError(const std::string& path, std::string_view expected) {
  std::string where = path.empty() ? "config" : path;
  return base::Error(fmt::format("{}: expected {}", where, expected));
}

// The overloads for single values check the JSON type first and leave `out` as it was on a
// mismatch. They convert nothing between types: a number where text belongs is refused, not turned
// into digits, and a null passed in here is refused too.
Status ReadValue(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return base::fail(TypeError(path, "text"));
  out = v.get<std::string>();
  return base::ok();
}

// Takes whole numbers only: 3 is accepted, while 3.0 is held as a floating-point value and
// refused, as is the text "3".
Status ReadValue(const Json& v, int64_t& out, const std::string& path) {
  if (!v.is_number_integer()) return base::fail(TypeError(path, "integer"));
  // A positive number may be stored unsigned, with a range up to 2^64 - 1. Without this test
  // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below. The
  // unsigned flag is tested first because -1 read as uint64_t would look huge and be refused.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::fail(TypeError(path, "integer within 64 bits"));
  }
  out = v.get<int64_t>();
  return base::ok();
}

// Nothing else passes for a boolean: 0, 1 and the text "true" each give "expected boolean".
Status ReadValue(const Json& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return base::fail(TypeError(path, "boolean"));
  out = v.get<bool>();
  return base::ok();
}

// Entries are added to what `out` already holds, overwriting equal keys; it is not cleared, so a
// caller that wants just the document's entries passes an empty map. A bad entry ends the loop
// with its own path, such as "a.b" for key "b" under "a", and the entries read before it stay in
// `out`.
Status ReadValue(const Json& v, std::map<std::string, std::string>& out, const std::string& path) {
  if (!v.is_object()) return base::fail(TypeError(path, "object"));
  for (const auto& [key, value] : v.items()) {
    std::string text;
    if (!value.is_null()) {
      // A null skips this read, so its key is kept with an empty text. Any other value that is not
      // text fails here.
      if (auto st = ReadValue(value, text, Join(path, key)); !st) return st;
    }
    out[key] = std::move(text);
  }
  return base::ok();
}

// Text is written as it stands, with nothing masked, so JSON built from a record that holds keys
// or tokens holds them too. Masking has to be done on the record before it is written.
Json WriteValue(const std::string& v) { return Json(v); }
Json WriteValue(int64_t v) { return Json(v); }
Json WriteValue(bool v) { return Json(v); }
// Starts from an explicit object so that an empty map becomes {}. A default Json is null, which
// the map overload of ReadValue refuses.
Json WriteValue(const std::map<std::string, std::string>& v) {
  Json obj = Json::object();
  for (const auto& [key, value] : v) obj[key] = value;
  return obj;
}

// The first of the tables that tie a JSON key to a member. The key texts are the file format:
// after a rename here, existing files no longer match, whereas a member can be renamed freely as
// long as its pointer follows. The static is initialised once even when several threads make the
// first call together, and callers may keep the returned reference while the program runs.
template <>
const Schema<Profile>& SchemaOf() {
  static const Schema<Profile> s = Schema<Profile>()
                                       .add("relation", &Profile::relation)
                                       .add("purpose", &Profile::purpose)
                                       .add("tone", &Profile::tone)
                                       .add("taboo", &Profile::taboo);
  return s;
}

// All five keys are added without O::kIfEmpty, the API key included. VoiceRecognition below
// differs: there an empty key, address or model is left out.
template <>
const Schema<Provider>& SchemaOf() {
  static const Schema<Provider> s = Schema<Provider>()
                                        .add("id", &Provider::id)
                                        .add("kind", &Provider::kind)
                                        .add("baseURL", &Provider::base_url)
                                        .add("model", &Provider::model)
                                        .add("apiKey", &Provider::api_key);
  return s;
}

// O::kIfEmpty marks a key that is left out of the JSON when its member is empty. A sender without
// a name is thus written with senderId alone.
template <>
const Schema<GroupVIPSender>& SchemaOf() {
  static const Schema<GroupVIPSender> s = Schema<GroupVIPSender>()
                                              .add("senderId", &GroupVIPSender::sender_id)
                                              .add("senderName", &GroupVIPSender::sender_name, O::kIfEmpty);
  return s;
}

// Here `enabled` is the one key without O::kIfEmpty, so a schedule that is switched off still
// states it. The key "template" maps to template_name because `template` is a reserved word in C++
// and cannot name a member.
template <>
const Schema<GroupSchedule>& SchemaOf() {
  using S = GroupSchedule;
  static const Schema<S> s = Schema<S>()
                                 .add("id", &S::id, O::kIfEmpty)
                                 .add("name", &S::name, O::kIfEmpty)
                                 .add("enabled", &S::enabled)
                                 .add("mode", &S::mode, O::kIfEmpty)
                                 .add("times", &S::times, O::kIfEmpty)
                                 .add("weekdays", &S::weekdays, O::kIfEmpty)
                                 .add("intervalMinutes", &S::interval_minutes, O::kIfEmpty)
                                 .add("range", &S::range, O::kIfEmpty)
                                 .add("summarySenders", &S::summary_senders, O::kIfEmpty)
                                 .add("quietStart", &S::quiet_start, O::kIfEmpty)
                                 .add("quietEnd", &S::quiet_end, O::kIfEmpty)
                                 .add("catchUpOnWake", &S::catch_up_on_wake, O::kIfEmpty)
                                 .add("template", &S::template_name, O::kIfEmpty)
                                 .add("customPrompt", &S::custom_prompt, O::kIfEmpty)
                                 .add("stylePreset", &S::style_preset, O::kIfEmpty)
                                 .add("stylePrompt", &S::style_prompt, O::kIfEmpty)
                                 .add("crossScope", &S::cross_scope, O::kIfEmpty)
                                 .add("allowedConversations", &S::allowed_conversations, O::kIfEmpty)
                                 .add("useWeChatHistory", &S::use_wechat_history, O::kIfEmpty)
                                 .add("allowWebSearch", &S::allow_web_search, O::kIfEmpty)
                                 .add("externalMcpIds", &S::external_mcp_ids, O::kIfEmpty)
                                 .add("referenceText", &S::reference_text, O::kIfEmpty);
  return s;
}

// The last two keys are left out when empty, so a conversation with no schedules and no MCP ids is
// written with its four other keys.
template <>
const Schema<Conversation>& SchemaOf() {
  using C = Conversation;
  static const Schema<C> s = Schema<C>()
                                 .add("sourceId", &C::source_id)
                                 .add("conversationId", &C::conversation_id)
                                 .add("tier", &C::tier)
                                 .add("profile", &C::profile)
                                 .add("externalMcpIds", &C::external_mcp_ids, O::kIfEmpty)
                                 .add("schedules", &C::schedules, O::kIfEmpty);
  return s;
}

template <>
const Schema<Defaults>& SchemaOf() {
  static const Schema<Defaults> s = Schema<Defaults>().add("directTier", &Defaults::direct_tier);
  return s;
}

template <>
const Schema<Generation>& SchemaOf() {
  static const Schema<Generation> s = Schema<Generation>()
                                          .add("providerId", &Generation::provider_id)
                                          .add("quietMillis", &Generation::quiet_millis)
                                          .add("backfillHours", &Generation::backfill_hours, O::kIfEmpty);
  return s;
}

// Both keys can be left out, so this block may be written as {}: the Config table adds
// "draftDisplay" itself without O::kIfEmpty. Logging below works the same way.
template <>
const Schema<DraftDisplay>& SchemaOf() {
  static const Schema<DraftDisplay> s = Schema<DraftDisplay>()
                                            .add("pageSize", &DraftDisplay::page_size, O::kIfEmpty)
                                            .add("maxAgeDays", &DraftDisplay::max_age_days, O::kIfEmpty);
  return s;
}

template <>
const Schema<Logging>& SchemaOf() {
  static const Schema<Logging> s = Schema<Logging>()
                                       .add("enabled", &Logging::enabled, O::kIfEmpty)
                                       .add("level", &Logging::level, O::kIfEmpty);
  return s;
}

template <>
const Schema<AsyncSummary>& SchemaOf() {
  using A = AsyncSummary;
  static const Schema<A> s = Schema<A>()
                                 .add("enabled", &A::enabled)
                                 .add("quietSeconds", &A::quiet_seconds, O::kIfEmpty)
                                 .add("minNewMessages", &A::min_new_messages, O::kIfEmpty)
                                 .add("cooldownSeconds", &A::cooldown_seconds, O::kIfEmpty)
                                 .add("dailyLimit", &A::daily_limit, O::kIfEmpty);
  return s;
}

template <>
const Schema<ContextSettings>& SchemaOf() {
  using C = ContextSettings;
  static const Schema<C> s = Schema<C>()
                                 .add("recentMessages", &C::recent_messages)
                                 .add("maxChars", &C::max_chars)
                                 .add("relatedHistory", &C::related_history, O::kIfEmpty)
                                 .add("crossStyle", &C::cross_style, O::kIfEmpty)
                                 .add("asyncPrewarm", &C::async_prewarm, O::kIfEmpty)
                                 .add("asyncSummary", &C::async_summary);
  return s;
}

template <>
const Schema<Agent>& SchemaOf() {
  static const Schema<Agent> s = Schema<Agent>()
                                     .add("nodePath", &Agent::node_path)
                                     .add("dshPath", &Agent::dsh_path)
                                     .add("timeoutSeconds", &Agent::timeout_seconds)
                                     .add("maxToolCalls", &Agent::max_tool_calls);
  return s;
}

template <>
const Schema<VoiceRecognition>& SchemaOf() {
  using V = VoiceRecognition;
  static const Schema<V> s = Schema<V>()
                                 .add("enabled", &V::enabled)
                                 .add("protocol", &V::protocol, O::kIfEmpty)
                                 .add("baseURL", &V::base_url, O::kIfEmpty)
                                 .add("model", &V::model, O::kIfEmpty)
                                 .add("apiKey", &V::api_key, O::kIfEmpty);
  return s;
}

// Every key is left out when empty, so an untouched record is written as {}. For the four time
// stamps 0 counts as empty, which is also their default in a fresh Account. Tokens that are
// present are written in clear.
template <>
const Schema<Account>& SchemaOf() {
  using A = Account;
  static const Schema<A> s = Schema<A>()
                                 .add("serverURL", &A::server_url, O::kIfEmpty)
                                 .add("deviceId", &A::device_id, O::kIfEmpty)
                                 .add("userId", &A::user_id, O::kIfEmpty)
                                 .add("email", &A::email, O::kIfEmpty)
                                 .add("status", &A::status, O::kIfEmpty)
                                 .add("accessToken", &A::access_token, O::kIfEmpty)
                                 .add("refreshToken", &A::refresh_token, O::kIfEmpty)
                                 .add("accessExpiresAt", &A::access_expires_at, O::kIfEmpty)
                                 .add("refreshExpiresAt", &A::refresh_expires_at, O::kIfEmpty)
                                 .add("keyExpiresAt", &A::key_expires_at, O::kIfEmpty)
                                 .add("keyRefreshAfter", &A::key_refresh_after, O::kIfEmpty)
                                 .add("models", &A::models, O::kIfEmpty)
                                 .add("defaultModel", &A::default_model, O::kIfEmpty)
                                 .add("voiceModel", &A::voice_model, O::kIfEmpty)
                                 .add("voiceProtocol", &A::voice_protocol, O::kIfEmpty)
                                 .add("imageModel", &A::image_model, O::kIfEmpty)
                                 .add("lastError", &A::last_error, O::kIfEmpty);
  return s;
}

// A limit of 0 is left out. For timeoutSeconds, maxCallsPerRun and maxResponseBytes 0 asks for the
// default, so a missing key and a 0 mean the same: no timeoutSeconds stands for 10. An empty
// allowedTools is left out as well, and its absence means that no tool is allowed, not that all
// are.
template <>
const Schema<ExternalMCPServer>& SchemaOf() {
  using E = ExternalMCPServer;
  static const Schema<E> s = Schema<E>()
                                 .add("id", &E::id)
                                 .add("name", &E::name)
                                 .add("enabled", &E::enabled)
                                 .add("transport", &E::transport)
                                 .add("url", &E::url)
                                 .add("authType", &E::auth_type, O::kIfEmpty)
                                 .add("authHeader", &E::auth_header, O::kIfEmpty)
                                 .add("authSecret", &E::auth_secret, O::kIfEmpty)
                                 .add("allowedTools", &E::allowed_tools, O::kIfEmpty)
                                 .add("timeoutSeconds", &E::timeout_seconds, O::kIfEmpty)
                                 .add("maxRetries", &E::max_retries, O::kIfEmpty)
                                 .add("maxCallsPerRun", &E::max_calls_per_run, O::kIfEmpty)
                                 .add("maxResponseBytes", &E::max_response_bytes, O::kIfEmpty);
  return s;
}

template <>
const Schema<GroupPromptTemplate>& SchemaOf() {
  using G = GroupPromptTemplate;
  static const Schema<G> s =
      Schema<G>().add("id", &G::id).add("name", &G::name).add("kind", &G::kind).add("prompt", &G::prompt);
  return s;
}

template <>
const Schema<GroupDefaults>& SchemaOf() {
  using G = GroupDefaults;
  static const Schema<G> s = Schema<G>()
                                 .add("draftTTLHours", &G::draft_ttl_hours, O::kIfEmpty)
                                 .add("maxDrafts", &G::max_drafts, O::kIfEmpty)
                                 .add("aggregateWaitSeconds", &G::aggregate_wait_seconds, O::kIfEmpty)
                                 .add("keywordCooldownSeconds", &G::keyword_cooldown_seconds, O::kIfEmpty)
                                 .add("keywordMaxPerHour", &G::keyword_max_per_hour, O::kIfEmpty)
                                 .add("replyMaxToolCalls", &G::reply_max_tool_calls, O::kIfEmpty)
                                 .add("replyTimeoutSeconds", &G::reply_timeout_seconds, O::kIfEmpty)
                                 .add("replyMaxMessages", &G::reply_max_messages, O::kIfEmpty)
                                 .add("summaryMaxToolCalls", &G::summary_max_tool_calls, O::kIfEmpty)
                                 .add("summaryTimeoutSeconds", &G::summary_timeout_seconds, O::kIfEmpty)
                                 .add("summaryMaxMessages", &G::summary_max_messages, O::kIfEmpty)
                                 .add("maxConcurrentTasks", &G::max_concurrent_tasks, O::kIfEmpty)
                                 .add("customTemplates", &G::custom_templates, O::kIfEmpty);
  return s;
}

// Unlike in GroupDefaults, the limits from draftTTLHours to summaryMaxMessages carry no
// O::kIfEmpty, so a 0 set for one group is not dropped on writing. The single `schedule` and the
// list `schedules` are separate keys, and nothing here copies one into the other.
template <>
const Schema<GroupRule>& SchemaOf() {
  using G = GroupRule;
  static const Schema<G> s = Schema<G>()
                                 .add("conversationId", &G::conversation_id)
                                 .add("displayName", &G::display_name, O::kIfEmpty)
                                 .add("enabled", &G::enabled)
                                 .add("mentionMe", &G::mention_me)
                                 .add("mentionAll", &G::mention_all)
                                 .add("replyToMe", &G::reply_to_me)
                                 .add("keywords", &G::keywords, O::kIfEmpty)
                                 .add("vipSenders", &G::vip_senders, O::kIfEmpty)
                                 .add("schedule", &G::schedule)
                                 .add("schedules", &G::schedules, O::kIfEmpty)
                                 .add("stylePreset", &G::style_preset, O::kIfEmpty)
                                 .add("stylePrompt", &G::style_prompt, O::kIfEmpty)
                                 .add("crossScope", &G::cross_scope, O::kIfEmpty)
                                 .add("allowedConversations", &G::allowed_conversations, O::kIfEmpty)
                                 .add("externalMcpIds", &G::external_mcp_ids, O::kIfEmpty)
                                 .add("draftTTLHours", &G::draft_ttl_hours)
                                 .add("aggregateWaitSeconds", &G::aggregate_wait_seconds)
                                 .add("keywordCooldownSeconds", &G::keyword_cooldown_seconds)
                                 .add("keywordMaxPerHour", &G::keyword_max_per_hour)
                                 .add("replyMaxToolCalls", &G::reply_max_tool_calls)
                                 .add("replyTimeoutSeconds", &G::reply_timeout_seconds)
                                 .add("replyMaxMessages", &G::reply_max_messages)
                                 .add("summaryMaxToolCalls", &G::summary_max_tool_calls)
                                 .add("summaryTimeoutSeconds", &G::summary_timeout_seconds)
                                 .add("summaryMaxMessages", &G::summary_max_messages);
  return s;
}

// Shares its keys with GroupSchedule, which has five more: range, summarySenders, crossScope,
// allowedConversations and useWeChatHistory. The two tables are independent, so a key meant for
// both kinds of schedule must be added to each.
template <>
const Schema<PlanSchedule>& SchemaOf() {
  using P = PlanSchedule;
  static const Schema<P> s = Schema<P>()
                                 .add("id", &P::id, O::kIfEmpty)
                                 .add("name", &P::name, O::kIfEmpty)
                                 .add("enabled", &P::enabled)
                                 .add("mode", &P::mode, O::kIfEmpty)
                                 .add("times", &P::times, O::kIfEmpty)
                                 .add("weekdays", &P::weekdays, O::kIfEmpty)
                                 .add("intervalMinutes", &P::interval_minutes, O::kIfEmpty)
                                 .add("quietStart", &P::quiet_start, O::kIfEmpty)
                                 .add("quietEnd", &P::quiet_end, O::kIfEmpty)
                                 .add("catchUpOnWake", &P::catch_up_on_wake, O::kIfEmpty)
                                 .add("template", &P::template_name, O::kIfEmpty)
                                 .add("customPrompt", &P::custom_prompt, O::kIfEmpty)
                                 .add("referenceText", &P::reference_text, O::kIfEmpty)
                                 .add("allowWebSearch", &P::allow_web_search, O::kIfEmpty)
                                 .add("externalMcpIds", &P::external_mcp_ids, O::kIfEmpty)
                                 .add("stylePreset", &P::style_preset, O::kIfEmpty)
                                 .add("stylePrompt", &P::style_prompt, O::kIfEmpty);
  return s;
}

// Here draftTTLHours is left out when empty, while GroupRule adds the same key without that mark.
// The omission rule belongs to the table, not to the key name, so check both before moving code
// between them.
template <>
const Schema<PlanTarget>& SchemaOf() {
  using P = PlanTarget;
  static const Schema<P> s = Schema<P>()
                                 .add("id", &P::id)
                                 .add("kind", &P::kind)
                                 .add("displayName", &P::display_name)
                                 .add("enabled", &P::enabled)
                                 .add("profile", &P::profile)
                                 .add("stylePreset", &P::style_preset, O::kIfEmpty)
                                 .add("stylePrompt", &P::style_prompt, O::kIfEmpty)
                                 .add("defaultScheduleId", &P::default_schedule_id, O::kIfEmpty)
                                 .add("externalMcpIds", &P::external_mcp_ids, O::kIfEmpty)
                                 .add("schedules", &P::schedules, O::kIfEmpty)
                                 .add("draftTTLHours", &P::draft_ttl_hours, O::kIfEmpty)
                                 .add("maxDrafts", &P::max_drafts, O::kIfEmpty);
  return s;
}

template <>
const Schema<RecoveryMetadata>& SchemaOf() {
  using R = RecoveryMetadata;
  static const Schema<R> s = Schema<R>()
                                 .add("version", &R::version)
                                 .add("byScope", &R::by_scope)
                                 .add("pendingUnboundSave", &R::pending_unbound_save, O::kIfEmpty);
  return s;
}

// Fits ReadMedia to the reader signature that `custom` is given. The path is unused, so a media
// error is passed on in ReadMedia's own words with no path added here. `out.media` is assigned
// only after success, so a refused block leaves it unchanged.
Status ReadMediaField(const Json& v, Config& out, const std::string&) {
  auto media = ReadMedia(v);
  if (!media) return base::fail(media.error());
  out.media = *media;
  return base::ok();
}

// The top table. "media" goes through its own pair of functions instead of `add`: reads_null is
// set so that a null is left to ReadMedia to judge, and the writer sets the key without testing
// for an empty value. Among the lists, groups, plans and externalMcps are left out when empty,
// while conversations and providers are not marked so.
template <>
const Schema<Config>& SchemaOf() {
  using C = Config;
  static const Schema<C> s =
      Schema<C>()
          .add("outboundEnabled", &C::outbound_enabled)
          .add("account", &C::account)
          .add("conversations", &C::conversations)
          .add("defaults", &C::defaults)
          .add("providers", &C::providers)
          .add("generation", &C::generation)
          .add("draftDisplay", &C::draft_display)
          .add("logging", &C::logging)
          .add("context", &C::context)
          .add("agent", &C::agent)
          .custom(
              "media", ReadMediaField, [](const C& c, Json& obj) { obj["media"] = WriteMedia(c.media); },
              /*reads_null=*/true)
          .add("voiceRecognition", &C::voice_recognition)
          .add("externalMcps", &C::external_mcps, O::kIfEmpty)
          .add("groupDefaults", &C::group_defaults)
          .add("groups", &C::groups, O::kIfEmpty)
          .add("plans", &C::plans, O::kIfEmpty)
          .add("activeRecovery", &C::active_recovery, O::kIfEmpty);
  return s;
}

}  // namespace codec

// Takes a document that is already parsed. A root that is not an object is refused with a text
// that has no path; otherwise reading starts with an empty path, so messages begin at the
// top-level key. On an error the partly filled `cfg` is dropped. Repeated media keys are not
// checked here, so a caller that holds text should go through DecodeConfig.
base::Result<Config> ConfigFromJson(const base::Json& doc) {
  Config cfg;
  if (!doc.is_object()) return base::fail("expected object");
  if (auto st = codec::SchemaOf<Config>().Read(doc, cfg, ""); !st) return base::fail(st.error());
  return cfg;
}

namespace {

// These four characters are the white space that JSON allows; std::isspace would also accept
// vertical tab and form feed.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value of a text that holds at least one complete value.
size_t FirstValueEnd(std::string_view text) {
  // Leading white space has to be passed first, because in the main loop a space at depth 0 ends a
  // bare value. For " 12 x" the main loop starts at 1 and returns 3.
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Braces and square brackets share one counter, and their kinds are not compared. That is enough
  // because the parser has already accepted the first value, so its brackets pair up.
  int depth = 0;
  // Brackets and commas inside a text must not count. Without this flag the object {"a":"}"} would
  // seem to end at the brace within the text.
  bool in_text = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
        // At depth 0 the text is the whole value and its closing quote belongs to it. Deeper down
        // it is just a key or an element, and the scan goes on.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // With nothing open, a closing bracket belongs to what follows the value and is left out:
      // "1}" gives 1.
      if (depth == 0) return i;
      // The bracket that brings the depth back to 0 is part of the value, hence i + 1: {"a":1}
      // followed by " x" gives 7.
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (IsJsonSpace(c) || c == ',' || c == ':')) {
      // Within an object or array these characters only separate elements, which is why the depth
      // is tested: "12,3" gives 2, but [12,3] runs on to its bracket.
      return i;  // the end of a bare number or literal
    }
  }
  // Reached when a bare number or literal runs up to the end of the text: "42" gives 2.
  return text.size();
}

}  // namespace

// Faults are reported in a fixed order: syntax, then repeated media keys, then the shape and types
// of the values. The media check is given the text and not `doc`, because repeats can no longer be
// seen once the document is parsed.
base::Result<Config> DecodeConfig(std::string_view text) {
  base::ReadOptions options;
  options.case_insensitive_keys = true;
  auto doc = base::parse_strict(text, options);
  if (!doc) {
    // What follows the object is judged only once the object itself has been read: a fault inside it is
    // reported first.
    if (base::is(doc.error(), base::kErrJsonTrailingData)) {
      // For {"account":{"email":5}} followed by " x" the end is 23. Decoding those 23 characters
      // fails with "account.email: expected text", and that is returned in place of the trailing
      // data error.
      const size_t end = FirstValueEnd(text);
      // The cut text is strictly shorter than this one, so the recursion must end. If the scan
      // runs to the end of the text there is nothing to cut, and the trailing data error stands.
      if (end < text.size()) {
        // Decoded for its error alone. When the first value is a valid Config it is dropped, and
        // the text as a whole still fails with the trailing data error below.
        if (auto first = DecodeConfig(text.substr(0, end)); !first) return first;
      }
    }
    return base::fail(doc.error());
  }
  // Repeats inside the media block are refused there, although the rest of the file keeps the last one.
  if (auto st = CheckMediaKeysRepeated(text); !st) return base::fail(st.error());
  // By now the text is one complete JSON value; what can still fail is a root that is not an
  // object or a member of the wrong type.
  return ConfigFromJson(*doc);
}

// Uses the same table as ConfigFromJson, so a key added there is both read and written with no
// change here.
base::Json ConfigToJson(const Config& cfg) { return codec::SchemaOf<Config>().Write(cfg); }

// The final newline is JSON white space, so it does not count as trailing data when the text is
// decoded again. Keys and tokens in `cfg` appear in the text unmasked.
std::string EncodeConfig(const Config& cfg) { return base::write_indented(ConfigToJson(cfg)) + "\n"; }

}  // namespace quornell::config

// The field tables of the socket records (records.h) and their JSON reading and writing.
#include "dataplane/ui/replyassistant/records.h"

#include <array>
#include <string_view>

#include "dataplane/ui/replyassistant/wire.h"

namespace quornell::replyassistant {

using wire::field;
using wire::Rule;

// A record's fields in the order they are written. Keys marked "opt." in the protocol are kOmitEmpty; an
// optional member without a rule is present whenever set.
static auto fields(wire::Tag<AgentStatus>) {
  using T = AgentStatus;
  // SummarizeReadiness reads only available from this record; managed is the one key that an empty
  // value removes.
  return std::tuple{field("available", &T::available), field("reason", &T::reason),
                    field("version", &T::version), field("managed", &T::managed, Rule::kOmitEmpty)};
}

// The Tag parameter only selects the overload, so each record has one such function, and the table
// is the full list of what is written. This record has a table but no line in the QUORNELL_RECORD
// list, so ToJSON, FromJSON and ShapeOf are not instantiated for it here.
static auto fields(wire::Tag<StateIssue>) {
  using T = StateIssue;
  return std::tuple{field("part", &T::part), field("path", &T::path), field("cause", &T::cause)};
}

// The two state keys at the end vanish when empty, while the switches and the agent part carry no
// rule. The Supported keys are spelled out one by one; a new one needs an entry here besides the
// member, or it never reaches the JSON.
static auto fields(wire::Tag<Status>) {
  using T = Status;
  return std::tuple{field("accountLoggedIn", &T::accountLoggedIn),
                    field("imeOnline", &T::imeOnline),
                    field("screenOnline", &T::screenOnline),
                    field("screenPermission", &T::screenPermission),
                    field("dataplaneReady", &T::dataplaneReady),
                    field("configUsable", &T::configUsable),
                    field("outboundEnabled", &T::outboundEnabled),
                    field("agentSupported", &T::agentSupported),
                    field("anthropicSupported", &T::anthropicSupported),
                    field("defaultsSupported", &T::defaultsSupported),
                    field("crossStyleSupported", &T::crossStyleSupported),
                    field("accountSupported", &T::accountSupported),
                    field("extMcpSupported", &T::extMcpSupported),
                    field("agent", &T::agent),
                    field("stateUnavailable", &T::stateUnavailable, Rule::kOmitEmpty),
                    field("stateIssue", &T::stateIssue, Rule::kOmitEmpty)};
}

// None of the four entries has kOmitEmpty, so an empty text is not dropped.
static auto fields(wire::Tag<Profile>) {
  using T = Profile;
  return std::tuple{field("relation", &T::relation), field("purpose", &T::purpose), field("tone", &T::tone),
                    field("taboo", &T::taboo)};
}

// senderName goes when empty, which leaves senderId as the one key a reader can count on.
static auto fields(wire::Tag<GroupVIPSender>) {
  using T = GroupVIPSender;
  return std::tuple{field("senderId", &T::senderId), field("senderName", &T::senderName, Rule::kOmitEmpty)};
}

// A key and its member may differ in name: template is a C++ keyword, so the member is template_
// while the JSON key stays template. enabled, catchUpOnWake and useWeChatHistory have no rule and
// are written when false; allowWebSearch has kOmitEmpty and does not follow them.
static auto fields(wire::Tag<GroupSchedule>) {
  using T = GroupSchedule;
  return std::tuple{field("id", &T::id, Rule::kOmitEmpty),
                    field("name", &T::name, Rule::kOmitEmpty),
                    field("enabled", &T::enabled),
                    field("mode", &T::mode, Rule::kOmitEmpty),
                    field("times", &T::times, Rule::kOmitEmpty),
                    field("weekdays", &T::weekdays, Rule::kOmitEmpty),
                    field("intervalMinutes", &T::intervalMinutes, Rule::kOmitEmpty),
                    field("range", &T::range, Rule::kOmitEmpty),
                    field("summarySenders", &T::summarySenders, Rule::kOmitEmpty),
                    field("quietStart", &T::quietStart, Rule::kOmitEmpty),
                    field("quietEnd", &T::quietEnd, Rule::kOmitEmpty),
                    field("catchUpOnWake", &T::catchUpOnWake),
                    field("template", &T::template_, Rule::kOmitEmpty),
                    field("customPrompt", &T::customPrompt, Rule::kOmitEmpty),
                    field("stylePreset", &T::stylePreset, Rule::kOmitEmpty),
                    field("stylePrompt", &T::stylePrompt, Rule::kOmitEmpty),
                    field("crossScope", &T::crossScope, Rule::kOmitEmpty),
                    field("allowedConversations", &T::allowedConversations, Rule::kOmitEmpty),
                    field("useWeChatHistory", &T::useWeChatHistory),
                    field("allowWebSearch", &T::allowWebSearch, Rule::kOmitEmpty),
                    field("externalMcpIds", &T::externalMcpIds, Rule::kOmitEmpty),
                    field("referenceText", &T::referenceText, Rule::kOmitEmpty)};
}

// externalMcpIds and schedules are left out when empty, so a reader has to take an absent key as
// an empty list. The source and conversation ids carry no rule.
static auto fields(wire::Tag<Conversation>) {
  using T = Conversation;
  return std::tuple{field("sourceId", &T::sourceId),
                    field("conversationId", &T::conversationId),
                    field("tier", &T::tier),
                    field("profile", &T::profile),
                    field("externalMcpIds", &T::externalMcpIds, Rule::kOmitEmpty),
                    field("schedules", &T::schedules, Rule::kOmitEmpty)};
}

static auto fields(wire::Tag<Defaults>) {
  using T = Defaults;
  return std::tuple{field("directTier", &T::directTier)};
}

// Unlike VoiceRecognition, which shares baseURL, model and apiKey, this record keeps these keys
// when they are empty.
static auto fields(wire::Tag<Provider>) {
  using T = Provider;
  return std::tuple{field("id", &T::id), field("kind", &T::kind), field("baseURL", &T::baseURL),
                    field("model", &T::model), field("apiKey", &T::apiKey)};
}

// An empty backfillHours is dropped, whereas quietMillis has no rule, so a quiet time of 0 remains
// visible to the reader.
static auto fields(wire::Tag<Generation>) {
  using T = Generation;
  return std::tuple{field("providerId", &T::providerId), field("quietMillis", &T::quietMillis),
                    field("backfillHours", &T::backfillHours, Rule::kOmitEmpty)};
}

// pageSize goes when empty but maxAgeDays stays, so a 0 there reaches the reader as a real value.
static auto fields(wire::Tag<DraftDisplay>) {
  using T = DraftDisplay;
  return std::tuple{field("pageSize", &T::pageSize, Rule::kOmitEmpty), field("maxAgeDays", &T::maxAgeDays)};
}

// enabled stays even when false; only level can be dropped.
static auto fields(wire::Tag<LoggingOptions>) {
  using T = LoggingOptions;
  return std::tuple{field("enabled", &T::enabled), field("level", &T::level, Rule::kOmitEmpty)};
}

// Besides the switch each value drops out when empty, so a record with nothing set comes out as
// enabled alone. A reader cannot tell an unset limit from an empty one.
static auto fields(wire::Tag<AsyncSummary>) {
  using T = AsyncSummary;
  return std::tuple{field("enabled", &T::enabled), field("quietSeconds", &T::quietSeconds, Rule::kOmitEmpty),
                    field("minNewMessages", &T::minNewMessages, Rule::kOmitEmpty),
                    field("cooldownSeconds", &T::cooldownSeconds, Rule::kOmitEmpty),
                    field("dailyLimit", &T::dailyLimit, Rule::kOmitEmpty)};
}

// No entry has a rule, so false switches and zero limits are written too. asyncSummary is one key
// with its own object and is not flattened into its parts.
static auto fields(wire::Tag<ContextOptions>) {
  using T = ContextOptions;
  return std::tuple{field("recentMessages", &T::recentMessages), field("maxChars", &T::maxChars),
                    field("relatedHistory", &T::relatedHistory), field("crossStyle", &T::crossStyle),
                    field("asyncPrewarm", &T::asyncPrewarm),     field("asyncSummary", &T::asyncSummary)};
}

// No entry has a rule: an empty nodePath or dshPath is written as such and not dropped.
static auto fields(wire::Tag<AgentOptions>) {
  using T = AgentOptions;
  return std::tuple{field("nodePath", &T::nodePath), field("dshPath", &T::dshPath),
                    field("timeoutSeconds", &T::timeoutSeconds), field("maxToolCalls", &T::maxToolCalls)};
}

// Only enabled is without a rule. With the feature off and nothing filled in, protocol, baseURL,
// model and apiKey all drop out.
static auto fields(wire::Tag<VoiceRecognition>) {
  using T = VoiceRecognition;
  return std::tuple{field("enabled", &T::enabled), field("protocol", &T::protocol, Rule::kOmitEmpty),
                    field("baseURL", &T::baseURL, Rule::kOmitEmpty),
                    field("model", &T::model, Rule::kOmitEmpty),
                    field("apiKey", &T::apiKey, Rule::kOmitEmpty)};
}

// The first five entries stay; the eight after them are dropped when empty. authSecret is among
// these, so a server without one shows no such key, and a limit such as maxRetries that is empty
// looks the same as one never set.
static auto fields(wire::Tag<ExternalMCPServer>) {
  using T = ExternalMCPServer;
  return std::tuple{field("id", &T::id),
                    field("name", &T::name),
                    field("enabled", &T::enabled),
                    field("transport", &T::transport),
                    field("url", &T::url),
                    field("authType", &T::authType, Rule::kOmitEmpty),
                    field("authHeader", &T::authHeader, Rule::kOmitEmpty),
                    field("authSecret", &T::authSecret, Rule::kOmitEmpty),
                    field("allowedTools", &T::allowedTools, Rule::kOmitEmpty),
                    field("timeoutSeconds", &T::timeoutSeconds, Rule::kOmitEmpty),
                    field("maxRetries", &T::maxRetries, Rule::kOmitEmpty),
                    field("maxCallsPerRun", &T::maxCallsPerRun, Rule::kOmitEmpty),
                    field("maxResponseBytes", &T::maxResponseBytes, Rule::kOmitEmpty)};
}

// No entry has a rule, so a template with an empty prompt keeps the key.
static auto fields(wire::Tag<GroupPromptTemplate>) {
  using T = GroupPromptTemplate;
  return std::tuple{field("id", &T::id), field("name", &T::name), field("kind", &T::kind),
                    field("prompt", &T::prompt)};
}

// Every entry has kOmitEmpty, so a record with nothing set becomes an empty object. Ten of these
// names appear again in GroupRule without a rule; a renamed key in one table has to be weighed
// against the other.
static auto fields(wire::Tag<GroupDefaults>) {
  using T = GroupDefaults;
  return std::tuple{field("draftTTLHours", &T::draftTTLHours, Rule::kOmitEmpty),
                    field("maxDrafts", &T::maxDrafts, Rule::kOmitEmpty),
                    field("aggregateWaitSeconds", &T::aggregateWaitSeconds, Rule::kOmitEmpty),
                    field("keywordCooldownSeconds", &T::keywordCooldownSeconds, Rule::kOmitEmpty),
                    field("keywordMaxPerHour", &T::keywordMaxPerHour, Rule::kOmitEmpty),
                    field("replyMaxToolCalls", &T::replyMaxToolCalls, Rule::kOmitEmpty),
                    field("replyTimeoutSeconds", &T::replyTimeoutSeconds, Rule::kOmitEmpty),
                    field("replyMaxMessages", &T::replyMaxMessages, Rule::kOmitEmpty),
                    field("summaryMaxToolCalls", &T::summaryMaxToolCalls, Rule::kOmitEmpty),
                    field("summaryTimeoutSeconds", &T::summaryTimeoutSeconds, Rule::kOmitEmpty),
                    field("summaryMaxMessages", &T::summaryMaxMessages, Rule::kOmitEmpty),
                    field("maxConcurrentTasks", &T::maxConcurrentTasks, Rule::kOmitEmpty),
                    field("customTemplates", &T::customTemplates, Rule::kOmitEmpty)};
}

// The ten limits at the end have no rule, in contrast to the same keys in GroupDefaults, so a
// value set here, zero included, is not dropped. schedule and schedules are two separate keys: the
// first has no rule, the second goes when empty.
static auto fields(wire::Tag<GroupRule>) {
  using T = GroupRule;
  return std::tuple{field("conversationId", &T::conversationId),
                    field("displayName", &T::displayName, Rule::kOmitEmpty),
                    field("enabled", &T::enabled),
                    field("mentionMe", &T::mentionMe),
                    field("mentionAll", &T::mentionAll),
                    field("replyToMe", &T::replyToMe),
                    field("keywords", &T::keywords, Rule::kOmitEmpty),
                    field("vipSenders", &T::vipSenders, Rule::kOmitEmpty),
                    field("schedule", &T::schedule),
                    field("schedules", &T::schedules, Rule::kOmitEmpty),
                    field("stylePreset", &T::stylePreset, Rule::kOmitEmpty),
                    field("stylePrompt", &T::stylePrompt, Rule::kOmitEmpty),
                    field("crossScope", &T::crossScope, Rule::kOmitEmpty),
                    field("allowedConversations", &T::allowedConversations, Rule::kOmitEmpty),
                    field("externalMcpIds", &T::externalMcpIds, Rule::kOmitEmpty),
                    field("draftTTLHours", &T::draftTTLHours),
                    field("aggregateWaitSeconds", &T::aggregateWaitSeconds),
                    field("keywordCooldownSeconds", &T::keywordCooldownSeconds),
                    field("keywordMaxPerHour", &T::keywordMaxPerHour),
                    field("replyMaxToolCalls", &T::replyMaxToolCalls),
                    field("replyTimeoutSeconds", &T::replyTimeoutSeconds),
                    field("replyMaxMessages", &T::replyMaxMessages),
                    field("summaryMaxToolCalls", &T::summaryMaxToolCalls),
                    field("summaryTimeoutSeconds", &T::summaryTimeoutSeconds),
                    field("summaryMaxMessages", &T::summaryMaxMessages)};
}

// Close to GroupSchedule but not a copy: range, summarySenders, crossScope, allowedConversations
// and useWeChatHistory are not in it, and the reference, web search and external entries come
// before the style ones. Entries are written in table order, so the two tables cannot share one
// list without changing the output. As there, the key template maps to template_.
static auto fields(wire::Tag<PlanSchedule>) {
  using T = PlanSchedule;
  return std::tuple{field("id", &T::id, Rule::kOmitEmpty),
                    field("name", &T::name, Rule::kOmitEmpty),
                    field("enabled", &T::enabled),
                    field("mode", &T::mode, Rule::kOmitEmpty),
                    field("times", &T::times, Rule::kOmitEmpty),
                    field("weekdays", &T::weekdays, Rule::kOmitEmpty),
                    field("intervalMinutes", &T::intervalMinutes, Rule::kOmitEmpty),
                    field("quietStart", &T::quietStart, Rule::kOmitEmpty),
                    field("quietEnd", &T::quietEnd, Rule::kOmitEmpty),
                    field("catchUpOnWake", &T::catchUpOnWake),
                    field("template", &T::template_, Rule::kOmitEmpty),
                    field("customPrompt", &T::customPrompt, Rule::kOmitEmpty),
                    field("referenceText", &T::referenceText, Rule::kOmitEmpty),
                    field("allowWebSearch", &T::allowWebSearch, Rule::kOmitEmpty),
                    field("externalMcpIds", &T::externalMcpIds, Rule::kOmitEmpty),
                    field("stylePreset", &T::stylePreset, Rule::kOmitEmpty),
                    field("stylePrompt", &T::stylePrompt, Rule::kOmitEmpty)};
}

// draftTTLHours is dropped when empty here but not in GroupRule. Only id, kind, displayName,
// enabled and profile carry no rule, so those five keys are what a bare target shows.
static auto fields(wire::Tag<PlanTarget>) {
  using T = PlanTarget;
  return std::tuple{field("id", &T::id),
                    field("kind", &T::kind),
                    field("displayName", &T::displayName),
                    field("enabled", &T::enabled),
                    field("profile", &T::profile),
                    field("stylePreset", &T::stylePreset, Rule::kOmitEmpty),
                    field("stylePrompt", &T::stylePrompt, Rule::kOmitEmpty),
                    field("defaultScheduleId", &T::defaultScheduleId, Rule::kOmitEmpty),
                    field("externalMcpIds", &T::externalMcpIds, Rule::kOmitEmpty),
                    field("schedules", &T::schedules, Rule::kOmitEmpty),
                    field("draftTTLHours", &T::draftTTLHours, Rule::kOmitEmpty),
                    field("maxDrafts", &T::maxDrafts, Rule::kOmitEmpty)};
}

// externalMcps, groups and plans go when empty, while conversations and providers have no rule, so
// a reader has to accept both an absent key and an empty list as nothing. outboundEnabled is found
// here but not in Patch.
static auto fields(wire::Tag<Config>) {
  using T = Config;
  return std::tuple{field("outboundEnabled", &T::outboundEnabled),
                    field("conversations", &T::conversations),
                    field("defaults", &T::defaults),
                    field("providers", &T::providers),
                    field("generation", &T::generation),
                    field("draftDisplay", &T::draftDisplay),
                    field("logging", &T::logging),
                    field("context", &T::context),
                    field("agent", &T::agent),
                    field("voiceRecognition", &T::voiceRecognition),
                    field("externalMcps", &T::externalMcps, Rule::kOmitEmpty),
                    field("groupDefaults", &T::groupDefaults),
                    field("groups", &T::groups, Rule::kOmitEmpty),
                    field("plans", &T::plans, Rule::kOmitEmpty)};
}

// Has the parts of Config but not outboundEnabled, so this record cannot carry the outbound
// switch. No entry has kOmitEmpty: with it a set but empty externalMcps, groups or plans would
// vanish and look like a part that was not touched. Keep that difference from Config when adding a
// key to both.
static auto fields(wire::Tag<Patch>) {
  using T = Patch;
  return std::tuple{field("conversations", &T::conversations),
                    field("defaults", &T::defaults),
                    field("providers", &T::providers),
                    field("generation", &T::generation),
                    field("draftDisplay", &T::draftDisplay),
                    field("logging", &T::logging),
                    field("context", &T::context),
                    field("agent", &T::agent),
                    field("voiceRecognition", &T::voiceRecognition),
                    field("externalMcps", &T::externalMcps),
                    field("groupDefaults", &T::groupDefaults),
                    field("groups", &T::groups),
                    field("plans", &T::plans)};
}

// provider, model, toolCalls and crossPairs drop out when empty. The byte and token counts have no
// rule, so a 0 in them is written.
static auto fields(wire::Tag<OutboundEntry>) {
  using T = OutboundEntry;
  return std::tuple{field("at", &T::at),
                    field("conversationId", &T::conversationId),
                    field("purpose", &T::purpose),
                    field("requestSeq", &T::requestSeq),
                    field("provider", &T::provider, Rule::kOmitEmpty),
                    field("model", &T::model, Rule::kOmitEmpty),
                    field("requestBytes", &T::requestBytes),
                    field("responseBytes", &T::responseBytes),
                    field("result", &T::result),
                    field("toolCalls", &T::toolCalls, Rule::kOmitEmpty),
                    field("inputTokens", &T::inputTokens),
                    field("outputTokens", &T::outputTokens),
                    field("crossPairs", &T::crossPairs, Rule::kOmitEmpty)};
}

// total is a value of its own and is not derived from the length of entries here. Both stay when
// empty, unlike the keys of the same names in AdminResponse.
static auto fields(wire::Tag<OutboundPage>) {
  using T = OutboundPage;
  return std::tuple{field("entries", &T::entries), field("total", &T::total)};
}

// latencyMs has no rule, so a 0 is written; httpStatus and reason appear only with a value.
static auto fields(wire::Tag<ProviderProbe>) {
  using T = ProviderProbe;
  return std::tuple{field("ok", &T::ok), field("latencyMs", &T::latencyMs),
                    field("httpStatus", &T::httpStatus, Rule::kOmitEmpty),
                    field("reason", &T::reason, Rule::kOmitEmpty)};
}

// Follows ProviderProbe but has models in place of latencyMs. An empty model list is dropped, so
// an answer without a models key is possible and means the same as an empty list.
static auto fields(wire::Tag<ProviderModels>) {
  using T = ProviderModels;
  return std::tuple{field("ok", &T::ok), field("models", &T::models, Rule::kOmitEmpty),
                    field("httpStatus", &T::httpStatus, Rule::kOmitEmpty),
                    field("reason", &T::reason, Rule::kOmitEmpty)};
}

// No entry has a rule, so an empty text and a count of 0 are both written.
static auto fields(wire::Tag<GroupTestResult>) {
  using T = GroupTestResult;
  return std::tuple{field("verdict", &T::verdict), field("text", &T::text), field("elapsedMs", &T::elapsedMs),
                    field("messageCount", &T::messageCount)};
}

// The server's name and version are dropped when empty; toolCount and latencyMs are not, so a
// server with no tools shows 0 rather than no key.
static auto fields(wire::Tag<ExtMCPProbe>) {
  using T = ExtMCPProbe;
  return std::tuple{field("serverName", &T::serverName, Rule::kOmitEmpty),
                    field("serverVersion", &T::serverVersion, Rule::kOmitEmpty),
                    field("latencyMs", &T::latencyMs), field("toolCount", &T::toolCount)};
}

// The three flags have no rule and stay when false, so a reader gets an explicit answer for each
// tool; description and inputSchema go when empty.
static auto fields(wire::Tag<ExtMCPToolInfo>) {
  using T = ExtMCPToolInfo;
  return std::tuple{field("name", &T::name),
                    field("description", &T::description, Rule::kOmitEmpty),
                    field("inputSchema", &T::inputSchema, Rule::kOmitEmpty),
                    field("readOnlyHint", &T::readOnlyHint),
                    field("destructiveHint", &T::destructiveHint),
                    field("blocked", &T::blocked)};
}

// title stays when empty, observedAt does not.
static auto fields(wire::Tag<WeChatTitleInfo>) {
  using T = WeChatTitleInfo;
  return std::tuple{field("title", &T::title), field("observedAt", &T::observedAt, Rule::kOmitEmpty)};
}

// serverURL and inviteCode go when empty; email and password stay, even as empty texts. password
// is an ordinary entry and is written as it stands.
static auto fields(wire::Tag<AccountAuthInput>) {
  using T = AccountAuthInput;
  return std::tuple{field("serverURL", &T::serverURL, Rule::kOmitEmpty), field("email", &T::email),
                    field("password", &T::password), field("inviteCode", &T::inviteCode, Rule::kOmitEmpty)};
}

// loggedIn, officialActive and serverURL are the keys without a rule; the nine that follow appear
// only with a value. A logged-out account can therefore come out as just those three.
static auto fields(wire::Tag<AccountStatus>) {
  using T = AccountStatus;
  return std::tuple{field("loggedIn", &T::loggedIn),
                    field("officialActive", &T::officialActive),
                    field("serverURL", &T::serverURL),
                    field("userId", &T::userId, Rule::kOmitEmpty),
                    field("email", &T::email, Rule::kOmitEmpty),
                    field("accountStatus", &T::accountStatus, Rule::kOmitEmpty),
                    field("models", &T::models, Rule::kOmitEmpty),
                    field("selectedModel", &T::selectedModel, Rule::kOmitEmpty),
                    field("keyExpiresAt", &T::keyExpiresAt, Rule::kOmitEmpty),
                    field("keyRefreshAfter", &T::keyRefreshAfter, Rule::kOmitEmpty),
                    field("keyMasked", &T::keyMasked, Rule::kOmitEmpty),
                    field("lastError", &T::lastError, Rule::kOmitEmpty)};
}

// One record has room for the parts of many requests, from config to accountAuth. Ten entries drop
// out when empty; the other nine have no rule. enabled must not get kOmitEmpty, since a request
// that sets it to false could then lose the value.
static auto fields(wire::Tag<AdminRequest>) {
  using T = AdminRequest;
  return std::tuple{field("t", &T::t),
                    field("id", &T::id, Rule::kOmitEmpty),
                    field("caps", &T::caps, Rule::kOmitEmpty),
                    field("config", &T::config),
                    field("enabled", &T::enabled),
                    field("offset", &T::offset, Rule::kOmitEmpty),
                    field("limit", &T::limit, Rule::kOmitEmpty),
                    field("provider", &T::provider),
                    field("voiceRecognition", &T::voiceRecognition),
                    field("conversation", &T::conversation, Rule::kOmitEmpty),
                    field("mode", &T::mode, Rule::kOmitEmpty),
                    field("scheduleId", &T::scheduleId, Rule::kOmitEmpty),
                    field("groupRule", &T::groupRule),
                    field("planTarget", &T::planTarget),
                    field("saveDraft", &T::saveDraft, Rule::kOmitEmpty),
                    field("externalMcp", &T::externalMcp),
                    field("accountAuth", &T::accountAuth),
                    field("forceRotate", &T::forceRotate, Rule::kOmitEmpty),
                    field("model", &T::model, Rule::kOmitEmpty)};
}

// The parts that hold a result, such as status, probe or account, have no rule; error, caps,
// entries, total and extMcpTools drop out when empty. An empty page can therefore leave neither
// entries nor total in the answer, and a reader has to take that as zero entries.
static auto fields(wire::Tag<AdminResponse>) {
  using T = AdminResponse;
  return std::tuple{field("t", &T::t),
                    field("re", &T::re),
                    field("ok", &T::ok),
                    field("error", &T::error, Rule::kOmitEmpty),
                    field("caps", &T::caps, Rule::kOmitEmpty),
                    field("status", &T::status),
                    field("config", &T::config),
                    field("entries", &T::entries, Rule::kOmitEmpty),
                    field("total", &T::total, Rule::kOmitEmpty),
                    field("probe", &T::probe),
                    field("models", &T::models),
                    field("groupTest", &T::groupTest),
                    field("account", &T::account),
                    field("extMcpProbe", &T::extMcpProbe),
                    field("extMcpTools", &T::extMcpTools, Rule::kOmitEmpty),
                    field("wechatTitle", &T::wechatTitle)};
}

// No entry has a rule, so an empty conversation or state is written too, unless the member is an
// optional that is not set.
static auto fields(wire::Tag<HistoryQuery>) {
  using T = HistoryQuery;
  return std::tuple{field("before", &T::before), field("limit", &T::limit),
                    field("conversation", &T::conversation), field("state", &T::state)};
}

// invalidReason is dropped when empty, so its presence alone marks a candidate that has a reason.
// The two times have no rule.
static auto fields(wire::Tag<HistoryCandidate>) {
  using T = HistoryCandidate;
  return std::tuple{field("id", &T::id), field("text", &T::text), field("createdAt", &T::createdAt),
                    field("expiresAt", &T::expiresAt),
                    field("invalidReason", &T::invalidReason, Rule::kOmitEmpty)};
}

// An attempt names its candidate by candidateId, as HistoryRecord keeps candidates and attempts
// under two separate keys.
static auto fields(wire::Tag<HistoryAttempt>) {
  using T = HistoryAttempt;
  return std::tuple{field("id", &T::id), field("candidateId", &T::candidateId), field("at", &T::at),
                    field("state", &T::state)};
}

// conversationKind, name, nameSource, triggerSource and failureReason go when empty. The four
// times and the candidates, attempts and outbound parts have no rule: an unset optional among them
// would be absent, another value is written.
static auto fields(wire::Tag<HistoryRecord>) {
  using T = HistoryRecord;
  return std::tuple{field("id", &T::id),
                    field("order", &T::order),
                    field("revision", &T::revision),
                    field("scope", &T::scope),
                    field("conversationId", &T::conversationId),
                    field("conversationKind", &T::conversationKind, Rule::kOmitEmpty),
                    field("name", &T::name, Rule::kOmitEmpty),
                    field("nameSource", &T::nameSource, Rule::kOmitEmpty),
                    field("trigger", &T::trigger),
                    field("triggerSource", &T::triggerSource, Rule::kOmitEmpty),
                    field("startedAt", &T::startedAt),
                    field("generatingAt", &T::generatingAt),
                    field("finishedAt", &T::finishedAt),
                    field("messageAt", &T::messageAt),
                    field("state", &T::state),
                    field("failureReason", &T::failureReason, Rule::kOmitEmpty),
                    field("candidates", &T::candidates),
                    field("attempts", &T::attempts),
                    field("outbound", &T::outbound)};
}

// No entry has a rule, so an empty page still shows records and deleted, and hasMore, reset and
// incomplete are written when false. nextBefore and nextSince are two separate positions.
static auto fields(wire::Tag<HistoryPage>) {
  using T = HistoryPage;
  return std::tuple{field("records", &T::records),       field("deleted", &T::deleted),
                    field("revision", &T::revision),     field("highWater", &T::highWater),
                    field("nextBefore", &T::nextBefore), field("nextSince", &T::nextSince),
                    field("hasMore", &T::hasMore),       field("reset", &T::reset),
                    field("incomplete", &T::incomplete)};
}

// The table says nothing about which values are allowed. DecodeHistoryHealth at the end of this
// file adds those rules; FromJSON<HistoryHealth> applies only what wire::decode checks.
static auto fields(wire::Tag<HistoryHealth>) {
  using T = HistoryHealth;
  return std::tuple{field("state", &T::state),
                    field("gapGeneration", &T::gapGeneration),
                    field("acknowledgedGeneration", &T::acknowledgedGeneration),
                    field("reason", &T::reason),
                    field("firstFailureAt", &T::firstFailureAt),
                    field("lastFailureAt", &T::lastFailureAt),
                    field("lastVerifiedAt", &T::lastVerifiedAt)};
}

// The single switch has no rule, so false is written out.
static auto fields(wire::Tag<MediaPermission>) {
  using T = MediaPermission;
  return std::tuple{field("enabled", &T::enabled)};
}

// audio, imageOCR and imageInput have no rule, so a permission that is off still has its key.
static auto fields(wire::Tag<MediaConfig>) {
  using T = MediaConfig;
  return std::tuple{field("version", &T::version), field("audio", &T::audio), field("imageOCR", &T::imageOCR),
                    field("imageInput", &T::imageInput)};
}

// MediaChange shares only instanceId and media with this record; the revision goes by
// configRevision here and by expectedRevision there.
static auto fields(wire::Tag<MediaSnapshot>) {
  using T = MediaSnapshot;
  return std::tuple{field("instanceId", &T::instanceId), field("configRevision", &T::configRevision),
                    field("imageInputSupported", &T::imageInputSupported), field("media", &T::media)};
}

// No entry has a rule, so an expectedRevision of 0 is written and not mistaken for a change
// without one.
static auto fields(wire::Tag<MediaChange>) {
  using T = MediaChange;
  return std::tuple{field("instanceId", &T::instanceId), field("requestId", &T::requestId),
                    field("expectedRevision", &T::expectedRevision), field("media", &T::media)};
}

// Both keys stay, whereas LocalReply drops its own saved and configRevision when they are empty.
static auto fields(wire::Tag<MediaSaved>) {
  using T = MediaSaved;
  return std::tuple{field("saved", &T::saved), field("configRevision", &T::configRevision)};
}

// saved and effective are the two entries under kNullable, targetToken and reason the two under
// kOmitEmpty. The rules are not interchangeable: with kOmitEmpty on the first pair, their keys
// could vanish.
static auto fields(wire::Tag<IMEField>) {
  using T = IMEField;
  return std::tuple{field("editable", &T::editable),
                    field("saved", &T::saved, Rule::kNullable),
                    field("effective", &T::effective, Rule::kNullable),
                    field("source", &T::source),
                    field("revision", &T::revision),
                    field("targetToken", &T::targetToken, Rule::kOmitEmpty),
                    field("reason", &T::reason, Rule::kOmitEmpty)};
}

// The six keys have no rule; a setting added to the record reaches the JSON only with an entry
// here.
static auto fields(wire::Tag<IMEFields>) {
  using T = IMEFields;
  return std::tuple{field("fontPoint", &T::fontPoint),
                    field("pageSize", &T::pageSize),
                    field("candidateMode", &T::candidateMode),
                    field("candidateTab", &T::candidateTab),
                    field("candidateAutoExpand", &T::candidateAutoExpand),
                    field("generateShortcut", &T::generateShortcut)};
}

// sourceEnabled and maintenanceBusy have no rule and are written when false.
static auto fields(wire::Tag<IMERuntime>) {
  using T = IMERuntime;
  return std::tuple{field("engine", &T::engine), field("sourceEnabled", &T::sourceEnabled),
                    field("maintenanceBusy", &T::maintenanceBusy)};
}

// savedRevision and error are present only with a value; state has no rule.
static auto fields(wire::Tag<IMEOperation>) {
  using T = IMEOperation;
  return std::tuple{field("id", &T::id), field("state", &T::state),
                    field("savedRevision", &T::savedRevision, Rule::kOmitEmpty),
                    field("error", &T::error, Rule::kOmitEmpty)};
}

// Navigation::Accept uses page, issuedAtMillis and remainingMillis of this record. remainingMillis
// has no rule, so a 0 is written, and Accept refuses it since it asks for more than 0.
static auto fields(wire::Tag<SettingsIntent>) {
  using T = SettingsIntent;
  return std::tuple{field("seq", &T::seq), field("page", &T::page),
                    field("issuedAtMillis", &T::issuedAtMillis),
                    field("remainingMillis", &T::remainingMillis)};
}

// Each flag is an entry of its own with no rule, so a step that is not completed shows as false
// and not as an absent key.
static auto fields(wire::Tag<SetupProgress>) {
  using T = SetupProgress;
  return std::tuple{field("schema", &T::schema),
                    field("inputCompleted", &T::inputCompleted),
                    field("assistantCompleted", &T::assistantCompleted),
                    field("assistantDeferred", &T::assistantDeferred),
                    field("legacyCompleted", &T::legacyCompleted),
                    field("revision", &T::revision)};
}

// value is a single key for whichever setting field names. targetToken has no rule here, unlike in
// IMEField, so an empty token is sent along.
static auto fields(wire::Tag<IMEChange>) {
  using T = IMEChange;
  return std::tuple{field("instanceId", &T::instanceId),
                    field("requestId", &T::requestId),
                    field("field", &T::field),
                    field("value", &T::value),
                    field("expectedRevision", &T::expectedRevision),
                    field("targetToken", &T::targetToken)};
}

// decide in readiness.cpp reads these three: it goes on to the later conditions only with cloud or
// agent set, and unsupported matters only when both are false. All three stay in the JSON when
// false.
static auto fields(wire::Tag<ReadinessScope>) {
  using T = ReadinessScope;
  return std::tuple{field("cloud", &T::cloud), field("agent", &T::agent),
                    field("unsupported", &T::unsupported)};
}

// Either flag makes decide ask for a working search. An unset record makes the summary fall back,
// so a report that leaves out optional is not the same as one with two false flags.
static auto fields(wire::Tag<ReadinessOptional>) {
  using T = ReadinessOptional;
  return std::tuple{field("relatedHistory", &T::relatedHistory), field("crossStyle", &T::crossStyle)};
}

// ageMillis has no rule, so an unset age is absent and a set 0 is written; the summary takes the
// first as stale, while the second can still count as fresh.
static auto fields(wire::Tag<DataReadiness>) {
  using T = DataReadiness;
  return std::tuple{field("storeId", &T::storeId),     field("messageHead", &T::messageHead),
                    field("ageMillis", &T::ageMillis), field("read", &T::read),
                    field("directory", &T::directory), field("fts", &T::fts),
                    field("hybrid", &T::hybrid),       field("reasonCodes", &T::reasonCodes)};
}

// blockedConversationIds must stay without kOmitEmpty. A ready view has an empty list, and if the
// key were dropped the list would read as unset on the other side, for which
// generationCoverageState answers "unknown". As it is, an empty list and no list remain two
// different things.
static auto fields(wire::Tag<CoverageView>) {
  using T = CoverageView;
  return std::tuple{field("version", &T::version),
                    field("instanceId", &T::instanceId),
                    field("revision", &T::revision),
                    field("state", &T::state),
                    field("verifiedThrough", &T::verifiedThrough),
                    field("messageCommit", &T::messageCommit),
                    field("indexedThrough", &T::indexedThrough),
                    field("blockedConversationIds", &T::blockedConversationIds),
                    field("reason", &T::reason, Rule::kOmitEmpty)};
}

// ages maps the name of a part, such as "eventStream" or "connections", to its age in
// milliseconds; the summary treats a part without an entry as unknown. None of the entries has a
// rule. configRevision, outboundEnabled, scope and optional are optionals whose absence leads to
// the fallback summary.
static auto fields(wire::Tag<Readiness>) {
  using T = Readiness;
  return std::tuple{field("instanceId", &T::instanceId),
                    field("configState", &T::configState),
                    field("configRevision", &T::configRevision),
                    field("outboundEnabled", &T::outboundEnabled),
                    field("scope", &T::scope),
                    field("optional", &T::optional),
                    field("provider", &T::provider),
                    field("eventStream", &T::eventStream),
                    field("mcp", &T::mcp),
                    field("imeOnline", &T::imeOnline),
                    field("screenOnline", &T::screenOnline),
                    field("screenPermission", &T::screenPermission),
                    field("agent", &T::agent),
                    field("data", &T::data),
                    field("generationCoverage", &T::generationCoverage),
                    field("ages", &T::ages),
                    field("reasonCodes", &T::reasonCodes)};
}

// intent is the only entry under kNullable, and eight others drop out when empty, among them
// configRevision and saved, which MediaSaved keeps. Parts such as settings, history and readiness
// have no rule.
static auto fields(wire::Tag<LocalReply>) {
  using T = LocalReply;
  return std::tuple{field("t", &T::t),
                    field("re", &T::re),
                    field("ok", &T::ok),
                    field("error", &T::error, Rule::kOmitEmpty),
                    field("caps", &T::caps, Rule::kOmitEmpty),
                    field("instanceId", &T::instanceId),
                    field("accepted", &T::accepted),
                    field("settings", &T::settings),
                    field("runtime", &T::runtime),
                    field("operation", &T::operation),
                    field("operationId", &T::operationId, Rule::kOmitEmpty),
                    field("readiness", &T::readiness),
                    field("history", &T::history),
                    field("health", &T::health),
                    field("media", &T::media),
                    field("configRevision", &T::configRevision, Rule::kOmitEmpty),
                    field("saved", &T::saved, Rule::kOmitEmpty),
                    field("intent", &T::intent, Rule::kNullable),
                    field("progress", &T::progress),
                    field("inputCheck", &T::inputCheck, Rule::kOmitEmpty),
                    field("assistantCheck", &T::assistantCheck, Rule::kOmitEmpty),
                    field("autoPrompt", &T::autoPrompt),
                    field("issues", &T::issues, Rule::kOmitEmpty)};
}

// action goes when empty, so a step with no action has no such key; the other four entries have no
// rule.
static auto fields(wire::Tag<HostStep>) {
  using T = HostStep;
  return std::tuple{field("id", &T::id), field("title", &T::title), field("level", &T::level),
                    field("detail", &T::detail), field("action", &T::action, Rule::kOmitEmpty)};
}

// state has no rule, so it is there even when error and includesInputMethod drop out.
static auto fields(wire::Tag<HostRestart>) {
  using T = HostRestart;
  return std::tuple{field("state", &T::state), field("error", &T::error, Rule::kOmitEmpty),
                    field("includesInputMethod", &T::includesInputMethod, Rule::kOmitEmpty)};
}

// dataPhase and givenUp drop out when empty, but dataStartedAgo and givenUpRetryIn next to them
// have no rule. Neighbouring keys can thus be present one without the other.
static auto fields(wire::Tag<HostStatus>) {
  using T = HostStatus;
  return std::tuple{field("steps", &T::steps),
                    field("setupDone", &T::setupDone),
                    field("dataService", &T::dataService),
                    field("dataPhase", &T::dataPhase, Rule::kOmitEmpty),
                    field("dataStartedAgo", &T::dataStartedAgo),
                    field("givenUp", &T::givenUp, Rule::kOmitEmpty),
                    field("givenUpRetryIn", &T::givenUpRetryIn),
                    field("restart", &T::restart),
                    field("restartSupported", &T::restartSupported),
                    field("screenRecovery", &T::screenRecovery),
                    field("screenRecoverySupported", &T::screenRecoverySupported)};
}

// accepted comes before error and caps here, while LocalReply has it after them; each table fixes
// its own key order.
static auto fields(wire::Tag<HostResponse>) {
  using T = HostResponse;
  return std::tuple{field("t", &T::t),
                    field("re", &T::re),
                    field("ok", &T::ok),
                    field("accepted", &T::accepted),
                    field("error", &T::error, Rule::kOmitEmpty),
                    field("caps", &T::caps, Rule::kOmitEmpty),
                    field("status", &T::status)};
}
// The body stays in this file because the field tables it needs are static and cannot be seen
// elsewhere. Other files link against the instantiations listed below.
template <typename T>
base::Json ToJSON(const T& record) {
  return wire::to_json(record);
}

// A failure comes back as the error of wire::decode. No rule on the values is added, so ranges and
// known words are checked afterwards, as generationCoverageState and DecodeHistoryHealth do.
template <typename T>
base::Result<T> FromJSON(const base::Json& value) {
  return wire::decode<T>(value);
}

// Takes no record: the shape follows from the type's table alone and does not depend on values.
template <typename T>
base::Json ShapeOf() {
  return wire::describe<T>();
}

// Instantiates the three templates for one record. All three need the same table, so a record gets
// either each of them or none. A type left out here compiles for a caller in another file but
// fails at link time.
#define QUORNELL_RECORD(T)                                 \
  template base::Json ToJSON<T>(const T&);                 \
  template base::Result<T> FromJSON<T>(const base::Json&); \
  template base::Json ShapeOf<T>();
// The list stands below all tables, since a table's deduced return type has to be known when the
// templates are instantiated. The macro brings its own semicolons, so the lines end without one.
QUORNELL_RECORD(AgentStatus)
QUORNELL_RECORD(Status)
QUORNELL_RECORD(Profile)
QUORNELL_RECORD(GroupVIPSender)
QUORNELL_RECORD(GroupSchedule)
QUORNELL_RECORD(Conversation)
QUORNELL_RECORD(Defaults)
QUORNELL_RECORD(Provider)
QUORNELL_RECORD(Generation)
QUORNELL_RECORD(DraftDisplay)
QUORNELL_RECORD(LoggingOptions)
QUORNELL_RECORD(AsyncSummary)
QUORNELL_RECORD(ContextOptions)
QUORNELL_RECORD(AgentOptions)
QUORNELL_RECORD(VoiceRecognition)
QUORNELL_RECORD(ExternalMCPServer)
QUORNELL_RECORD(GroupPromptTemplate)
QUORNELL_RECORD(GroupDefaults)
QUORNELL_RECORD(GroupRule)
QUORNELL_RECORD(PlanSchedule)
QUORNELL_RECORD(PlanTarget)
QUORNELL_RECORD(Config)
QUORNELL_RECORD(Patch)
QUORNELL_RECORD(OutboundEntry)
QUORNELL_RECORD(OutboundPage)
QUORNELL_RECORD(ProviderProbe)
QUORNELL_RECORD(ProviderModels)
QUORNELL_RECORD(GroupTestResult)
QUORNELL_RECORD(ExtMCPProbe)
QUORNELL_RECORD(ExtMCPToolInfo)
QUORNELL_RECORD(WeChatTitleInfo)
QUORNELL_RECORD(AccountAuthInput)
QUORNELL_RECORD(AccountStatus)
QUORNELL_RECORD(AdminRequest)
QUORNELL_RECORD(AdminResponse)
QUORNELL_RECORD(HistoryQuery)
QUORNELL_RECORD(HistoryCandidate)
QUORNELL_RECORD(HistoryAttempt)
QUORNELL_RECORD(HistoryRecord)
QUORNELL_RECORD(HistoryPage)
QUORNELL_RECORD(HistoryHealth)
QUORNELL_RECORD(MediaPermission)
QUORNELL_RECORD(MediaConfig)
QUORNELL_RECORD(MediaSnapshot)
QUORNELL_RECORD(MediaChange)
QUORNELL_RECORD(MediaSaved)
QUORNELL_RECORD(IMEField)
QUORNELL_RECORD(IMEFields)
QUORNELL_RECORD(IMERuntime)
QUORNELL_RECORD(IMEOperation)
QUORNELL_RECORD(SettingsIntent)
QUORNELL_RECORD(SetupProgress)
QUORNELL_RECORD(IMEChange)
QUORNELL_RECORD(ReadinessScope)
QUORNELL_RECORD(ReadinessOptional)
QUORNELL_RECORD(DataReadiness)
QUORNELL_RECORD(CoverageView)
QUORNELL_RECORD(Readiness)
QUORNELL_RECORD(LocalReply)
QUORNELL_RECORD(HostStep)
QUORNELL_RECORD(HostRestart)
QUORNELL_RECORD(HostStatus)
QUORNELL_RECORD(HostResponse)
#undef QUORNELL_RECORD

namespace {

// 2^53 - 1, up to which a double holds every integer, so a reader that parses JSON numbers as
// doubles gets the generation exactly.
constexpr uint64_t kMaxSafeInteger = (uint64_t(1) << 53) - 1;

// Compares with each of the few words given; the match is exact, case included.
bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

// Works in two passes: first the raw JSON for keys that must be there, then the decoded record for
// words and ranges. The first rule broken ends the call with its own message, so a returned record
// has met them all. The three times are not among the required keys.
base::Result<HistoryHealth> DecodeHistoryHealth(const base::Json& value) {
  if (!value.is_object()) return base::fail("history health is no object");
  // An empty reason is allowed, but the key itself has to be present.
  for (const char* key : {"state", "gapGeneration", "acknowledgedGeneration", "reason"}) {
    auto it = value.find(key);
    // Asked of the raw JSON, where an absent key or a null can still be told from a real value;
    // after decoding, a default could hide it.
    if (it == value.end() || it->is_null()) return base::fail(std::string("history health lacks ") + key);
  }
  auto health = wire::decode<HistoryHealth>(value);
  // The decode error is passed on unchanged.
  if (!health) return health;
  if (!one_of(health->state, {"unknown", "healthy", "degraded", "unavailable"}))
    return base::fail("history health state unknown");
  // Empty means no reason and skips the list. A word outside the list is an error and is not
  // mapped to a default, unlike the check states of the readiness summary.
  if (!health->reason.empty() &&
      !one_of(health->reason,
              {"legacy_gap", "invalid_event", "queue_full", "storage_write", "store_unavailable",
               "record_expired", "record_limit", "scope_unknown", "active_recovery"}))
    return base::fail("history health reason unknown");
  // Only gapGeneration needs the upper bound: acknowledgedGeneration may not exceed it and is
  // thereby bounded too. With a gap of 5, an acknowledged 5 passes and a 6 fails.
  if (health->gapGeneration > kMaxSafeInteger || health->gapGeneration < health->acknowledgedGeneration)
    return base::fail("history health generations out of range");
  return health;
}

}  // namespace quornell::replyassistant

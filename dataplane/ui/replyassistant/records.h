// The records that cross the settings app's sockets: the admin protocol of admin.sock, the host protocol
// of host.sock and the local settings envelope shared by the three run-folder sockets.
//
// Members carry the wire keys unchanged, so a record reaches the pages as the server wrote it. Times are
// kept as their RFC 3339 texts. `std::optional` marks a key that may be absent (or, for a record, is left
// out when not set); see wire.h for how each key is written. ToJSON, FromJSON and ShapeOf exist for every
// record declared here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::replyassistant {

using Timestamp = std::string;  // an RFC 3339 text

template <typename T>
base::Json ToJSON(const T& record);
template <typename T>
base::Result<T> FromJSON(const base::Json& value);
// The shape of ToJSON's output for a T (wire::describe), so that the pages' tests know every key it writes.
template <typename T>
base::Json ShapeOf();

// ---- Admin protocol: status, configuration ---------------------------------------------------------

struct AgentStatus {
  bool available = false;
  std::string reason{};
  std::string version{};
  bool managed = false;
};

// Which part of the assistant's own state cannot be used, where, and why: "refused" (damaged), "held" (by
// another process), "unwritable" or "unopenable".
struct StateIssue {
  std::string part{}, path{}, cause{};
};

struct Status {
  bool accountLoggedIn = false;
  bool imeOnline = false;
  bool screenOnline = false;
  std::string screenPermission{};
  bool dataplaneReady = false;
  bool configUsable = false;
  bool outboundEnabled = false;
  // Set by the client from the grants of the hello_ack.
  bool agentSupported = false;
  bool anthropicSupported = false;
  bool defaultsSupported = false;
  bool crossStyleSupported = false;
  bool accountSupported = false;
  bool extMcpSupported = false;
  std::optional<AgentStatus> agent{};
  // Present only while automatic drafting waits because the assistant's own state cannot be used.
  bool stateUnavailable = false;
  std::optional<StateIssue> stateIssue{};
};

struct Profile {
  std::string relation{}, purpose{}, tone{}, taboo{};
};

struct GroupVIPSender {
  std::string senderId{};
  std::string senderName{};
};

struct GroupSchedule {
  std::string id{}, name{};
  bool enabled = false;
  std::string mode{};
  std::vector<std::string> times{};
  std::vector<int64_t> weekdays{};
  int64_t intervalMinutes = 0;
  std::string range{};
  std::vector<GroupVIPSender> summarySenders{};
  std::string quietStart{}, quietEnd{};
  std::optional<bool> catchUpOnWake{};
  std::string template_{};  // key "template"
  std::string customPrompt{}, stylePreset{}, stylePrompt{}, crossScope{};
  std::vector<std::string> allowedConversations{};
  std::optional<bool> useWeChatHistory{};
  bool allowWebSearch = false;
  std::vector<std::string> externalMcpIds{};
  std::string referenceText{};
};

struct Conversation {
  std::string sourceId{}, conversationId{}, tier{};
  Profile profile{};
  std::vector<std::string> externalMcpIds{};
  std::vector<GroupSchedule> schedules{};
};

struct Defaults {
  std::string directTier{};
};

struct Provider {
  std::string id{}, kind{}, baseURL{}, model{}, apiKey{};
};

struct Generation {
  std::string providerId{};
  int64_t quietMillis = 0;
  int64_t backfillHours = 0;
};

struct DraftDisplay {
  int64_t pageSize = 0;
  std::optional<int64_t> maxAgeDays{};
};

struct LoggingOptions {
  std::optional<bool> enabled{};
  std::string level{};
};

// Background summaries of a conversation, as the assistant's configuration stores them.
struct AsyncSummary {
  bool enabled = false;
  int64_t quietSeconds = 0;
  int64_t minNewMessages = 0;
  int64_t cooldownSeconds = 0;
  int64_t dailyLimit = 0;
};

struct ContextOptions {
  int64_t recentMessages = 0;
  int64_t maxChars = 0;
  std::optional<bool> relatedHistory{};
  std::optional<bool> crossStyle{};
  // Carried so that the page can show and keep them; a patch without them leaves the stored ones.
  std::optional<bool> asyncPrewarm{};
  std::optional<AsyncSummary> asyncSummary{};
};

struct AgentOptions {
  std::string nodePath{}, dshPath{};
  int64_t timeoutSeconds = 0;
  int64_t maxToolCalls = 0;
};

struct VoiceRecognition {
  bool enabled = false;
  std::string protocol{}, baseURL{}, model{}, apiKey{};
};

struct ExternalMCPServer {
  std::string id{}, name{};
  bool enabled = false;
  std::string transport{}, url{};
  std::string authType{}, authHeader{}, authSecret{};
  std::vector<std::string> allowedTools{};
  int64_t timeoutSeconds = 0, maxRetries = 0, maxCallsPerRun = 0, maxResponseBytes = 0;
};

struct GroupPromptTemplate {
  std::string id{}, name{}, kind{}, prompt{};
};

struct GroupDefaults {
  int64_t draftTTLHours = 0, maxDrafts = 0, aggregateWaitSeconds = 0, keywordCooldownSeconds = 0,
          keywordMaxPerHour = 0, replyMaxToolCalls = 0, replyTimeoutSeconds = 0, replyMaxMessages = 0,
          summaryMaxToolCalls = 0, summaryTimeoutSeconds = 0, summaryMaxMessages = 0, maxConcurrentTasks = 0;
  std::vector<GroupPromptTemplate> customTemplates{};
};

struct GroupRule {
  std::string conversationId{};
  std::string displayName{};  // kept so that saving the list does not drop a stored name
  bool enabled = false, mentionMe = false, mentionAll = false, replyToMe = false;
  std::vector<std::string> keywords{};
  std::vector<GroupVIPSender> vipSenders{};
  GroupSchedule schedule{};
  std::vector<GroupSchedule> schedules{};
  std::string stylePreset{}, stylePrompt{}, crossScope{};
  std::vector<std::string> allowedConversations{}, externalMcpIds{};
  std::optional<int64_t> draftTTLHours{}, aggregateWaitSeconds{}, keywordCooldownSeconds{},
      keywordMaxPerHour{}, replyMaxToolCalls{}, replyTimeoutSeconds{}, replyMaxMessages{},
      summaryMaxToolCalls{}, summaryTimeoutSeconds{}, summaryMaxMessages{};
};

struct PlanSchedule {
  std::string id{}, name{};
  bool enabled = false;
  std::string mode{};
  std::vector<std::string> times{};
  std::vector<int64_t> weekdays{};
  int64_t intervalMinutes = 0;
  std::string quietStart{}, quietEnd{};
  std::optional<bool> catchUpOnWake{};
  std::string template_{};  // key "template"
  std::string customPrompt{}, referenceText{};
  bool allowWebSearch = false;
  std::vector<std::string> externalMcpIds{};
  std::string stylePreset{}, stylePrompt{};
};

struct PlanTarget {
  std::string id{}, kind{}, displayName{};
  bool enabled = false;
  Profile profile{};
  std::string stylePreset{}, stylePrompt{}, defaultScheduleId{};
  std::vector<std::string> externalMcpIds{};
  std::vector<PlanSchedule> schedules{};
  int64_t draftTTLHours = 0, maxDrafts = 0;
};

struct Config {
  bool outboundEnabled = false;
  std::vector<Conversation> conversations{};
  std::optional<Defaults> defaults{};
  std::vector<Provider> providers{};
  Generation generation{};
  std::optional<DraftDisplay> draftDisplay{};
  std::optional<LoggingOptions> logging{};
  ContextOptions context{};
  std::optional<AgentOptions> agent{};
  std::optional<VoiceRecognition> voiceRecognition{};
  std::vector<ExternalMCPServer> externalMcps{};
  std::optional<GroupDefaults> groupDefaults{};
  std::vector<GroupRule> groups{};
  std::vector<PlanTarget> plans{};
};

// A configuration change: only the parts that are set are sent, and each replaces its stored part.
struct Patch {
  std::optional<std::vector<Conversation>> conversations{};
  std::optional<Defaults> defaults{};
  std::optional<std::vector<Provider>> providers{};
  std::optional<Generation> generation{};
  std::optional<DraftDisplay> draftDisplay{};
  std::optional<LoggingOptions> logging{};
  std::optional<ContextOptions> context{};
  std::optional<AgentOptions> agent{};
  std::optional<VoiceRecognition> voiceRecognition{};
  std::optional<std::vector<ExternalMCPServer>> externalMcps{};
  std::optional<GroupDefaults> groupDefaults{};
  std::optional<std::vector<GroupRule>> groups{};
  std::optional<std::vector<PlanTarget>> plans{};
};

// ---- Admin protocol: logs, probes, tests, account ---------------------------------------------------

struct OutboundEntry {
  Timestamp at{};
  std::string conversationId{}, purpose{};
  uint64_t requestSeq = 0;
  std::string provider{}, model{};
  int64_t requestBytes = 0, responseBytes = 0;
  std::string result{};
  int64_t toolCalls = 0;
  std::optional<int64_t> inputTokens{}, outputTokens{};
  int64_t crossPairs = 0;
};

struct OutboundPage {
  std::vector<OutboundEntry> entries{};
  int64_t total = 0;
};

struct ProviderProbe {
  bool ok = false;
  int64_t latencyMs = 0;
  int64_t httpStatus = 0;
  std::string reason{};
};

struct ProviderModels {
  bool ok = false;
  std::vector<std::string> models{};
  int64_t httpStatus = 0;
  std::string reason{};
};

struct GroupTestResult {
  std::string verdict{}, text{};
  int64_t elapsedMs = 0, messageCount = 0;
};

struct ExtMCPProbe {
  std::string serverName{}, serverVersion{};
  int64_t latencyMs = 0, toolCount = 0;
};

struct ExtMCPToolInfo {
  std::string name{}, description{};
  base::Json inputSchema{};  // null when absent
  std::optional<bool> readOnlyHint{}, destructiveHint{};
  bool blocked = false;
};

struct WeChatTitleInfo {
  std::string title{};
  int64_t observedAt = 0;
};

struct AccountAuthInput {
  std::string serverURL{}, email{}, password{}, inviteCode{};
};

struct AccountStatus {
  bool loggedIn = false, officialActive = false;
  std::string serverURL{};
  std::string userId{}, email{}, accountStatus{};
  std::vector<std::string> models{};
  std::string selectedModel{};
  int64_t keyExpiresAt = 0, keyRefreshAfter = 0;
  std::string keyMasked{}, lastError{};
};

// The request line of the admin protocol. `enabled` is written whenever set; every other key but `t`
// only when not empty.
struct AdminRequest {
  std::string t{};
  int64_t id = 0;
  std::vector<std::string> caps{};
  std::optional<Patch> config{};
  std::optional<bool> enabled{};
  int64_t offset = 0, limit = 0;
  std::optional<Provider> provider{};
  std::optional<VoiceRecognition> voiceRecognition{};
  std::string conversation{}, mode{}, scheduleId{};
  std::optional<GroupRule> groupRule{};
  std::optional<PlanTarget> planTarget{};
  bool saveDraft = false;
  std::optional<ExternalMCPServer> externalMcp{};
  std::optional<AccountAuthInput> accountAuth{};
  bool forceRotate = false;
  std::string model{};
};

struct AdminResponse {
  std::string t{};
  int64_t re = 0;
  bool ok = false;
  std::string error{};
  std::vector<std::string> caps{};
  std::optional<Status> status{};
  std::optional<Config> config{};
  std::vector<OutboundEntry> entries{};
  int64_t total = 0;
  std::optional<ProviderProbe> probe{};
  std::optional<ProviderModels> models{};
  std::optional<GroupTestResult> groupTest{};
  std::optional<AccountStatus> account{};
  std::optional<ExtMCPProbe> extMcpProbe{};
  std::vector<ExtMCPToolInfo> extMcpTools{};
  std::optional<WeChatTitleInfo> wechatTitle{};
};

// ---- History, health, media ------------------------------------------------------------------------

struct HistoryQuery {
  uint64_t before = 0;
  int64_t limit = 0;
  std::string conversation{}, state{};
};

struct HistoryCandidate {
  std::string id{}, text{};
  Timestamp createdAt{}, expiresAt{};
  std::string invalidReason{};
};

struct HistoryAttempt {
  std::string id{}, candidateId{};
  Timestamp at{};
  std::string state{};
};

struct HistoryRecord {
  std::string id{};
  uint64_t order = 0, revision = 0;
  std::string scope{}, conversationId{}, conversationKind{};
  std::string name{}, nameSource{};
  std::string trigger{}, triggerSource{};
  Timestamp startedAt{}, generatingAt{}, finishedAt{}, messageAt{};
  std::string state{}, failureReason{};
  std::vector<HistoryCandidate> candidates{};
  std::vector<HistoryAttempt> attempts{};
  std::vector<OutboundEntry> outbound{};
};

struct HistoryPage {
  std::vector<HistoryRecord> records{};
  std::vector<std::string> deleted{};
  uint64_t revision = 0, highWater = 0, nextBefore = 0, nextSince = 0;
  bool hasMore = false, reset = false, incomplete = false;
};

struct HistoryHealth {
  std::string state{};
  uint64_t gapGeneration = 0, acknowledgedGeneration = 0;
  std::string reason{};
  std::optional<Timestamp> firstFailureAt{}, lastFailureAt{}, lastVerifiedAt{};
};

// The strict reading of a health answer: all four of state, gapGeneration, acknowledgedGeneration and
// reason present and not null, known state and reason, and the gap not below the acknowledged generation.
base::Result<HistoryHealth> DecodeHistoryHealth(const base::Json& value);

struct MediaPermission {
  bool enabled = false;
};

struct MediaConfig {
  int64_t version = 0;  // the only version is 1
  MediaPermission audio{};
  std::optional<MediaPermission> imageOCR{}, imageInput{};
};

struct MediaSnapshot {
  std::string instanceId{}, configRevision{};
  bool imageInputSupported = false;
  MediaConfig media{};
};

struct MediaChange {
  std::string instanceId{}, requestId{}, expectedRevision{};
  MediaConfig media{};
};

struct MediaSaved {
  bool saved = false;
  std::string configRevision{};
};

// ---- Local settings envelope -----------------------------------------------------------------------

struct IMEField {
  bool editable = false;
  std::optional<int64_t> saved{}, effective{};  // written as null when unknown
  std::string source{}, revision{};
  std::string targetToken{}, reason{};
};

struct IMEFields {
  IMEField fontPoint{}, pageSize{};
  std::optional<IMEField> candidateMode{}, candidateTab{}, candidateAutoExpand{}, generateShortcut{};
};

struct IMERuntime {
  std::string engine{}, sourceEnabled{};
  bool maintenanceBusy = false;
};

struct IMEOperation {
  std::string id{}, state{};
  std::string savedRevision{}, error{};
};

struct SettingsIntent {
  uint64_t seq = 0;
  std::string page{};
  int64_t issuedAtMillis = 0, remainingMillis = 0;
};

struct SetupProgress {
  int64_t schema = 0;
  bool inputCompleted = false, assistantCompleted = false, assistantDeferred = false, legacyCompleted = false;
  uint64_t revision = 0;
};

// What the page hands in for an input-method save or apply.
struct IMEChange {
  std::string instanceId{}, requestId{}, field{};
  int64_t value = 0;
  std::string expectedRevision{}, targetToken{};
};

struct ReadinessScope {
  bool cloud = false, agent = false, unsupported = false;
};

struct ReadinessOptional {
  bool relatedHistory = false, crossStyle = false;
};

struct DataReadiness {
  std::string storeId{};
  int64_t messageHead = 0;
  std::optional<int64_t> ageMillis{};
  std::string read{}, directory{}, fts{}, hybrid{};
  std::vector<std::string> reasonCodes{};
};

// The data service's generation coverage.
struct CoverageView {
  int64_t version = 0;
  std::string instanceId{};
  int64_t revision = 0;
  std::string state{};
  std::string verifiedThrough{};
  int64_t messageCommit = 0, indexedThrough = 0;
  std::optional<std::vector<std::string>> blockedConversationIds{};  // absent or null: not set
  std::string reason{};
};

// The assistant's readiness report; a key left out of the answer counts as absent.
struct Readiness {
  std::string instanceId{}, configState{};
  std::optional<uint64_t> configRevision{};
  std::optional<bool> outboundEnabled{};
  std::optional<ReadinessScope> scope{};
  std::optional<ReadinessOptional> optional{};
  std::string provider{}, eventStream{}, mcp{};
  std::optional<bool> imeOnline{}, screenOnline{};
  std::string screenPermission{};
  std::optional<AgentStatus> agent{};
  std::optional<DataReadiness> data{};
  std::optional<CoverageView> generationCoverage{};
  std::map<std::string, int64_t> ages{};
  std::vector<std::string> reasonCodes{};
};

struct LocalReply {
  std::string t{};
  int64_t re = 0;
  bool ok = false;
  std::string error{};
  std::vector<std::string> caps{};
  std::string instanceId{};
  bool accepted = false;
  std::optional<IMEFields> settings{};
  std::optional<IMERuntime> runtime{};
  std::optional<IMEOperation> operation{};
  std::string operationId{};
  std::optional<Readiness> readiness{};
  std::optional<HistoryPage> history{};
  std::optional<base::Json> health{};  // read strictly by DecodeHistoryHealth
  std::optional<MediaConfig> media{};
  std::string configRevision{};
  bool saved = false;
  std::optional<SettingsIntent> intent{};  // written as null when none
  std::optional<SetupProgress> progress{};
  std::string inputCheck{}, assistantCheck{};
  bool autoPrompt = false;
  std::vector<std::string> issues{};
};

// ---- Host protocol ---------------------------------------------------------------------------------

struct HostStep {
  std::string id{}, title{}, level{}, detail{};
  std::string action{};
};

struct HostRestart {
  std::string state{};
  std::string error{};
  bool includesInputMethod = false;
};

struct HostStatus {
  std::vector<HostStep> steps{};
  bool setupDone = false;
  std::string dataService{};
  std::string dataPhase{};
  std::optional<double> dataStartedAgo{};
  std::vector<std::string> givenUp{};
  std::optional<double> givenUpRetryIn{};  // seconds until a given-up component is tried again
  std::optional<HostRestart> restart{};
  bool restartSupported = false;  // set by the client
  std::optional<HostRestart> screenRecovery{};
  bool screenRecoverySupported = false;  // set by the client
};

struct HostResponse {
  std::string t{};
  int64_t re = 0;
  bool ok = false;
  bool accepted = false;
  std::string error{};
  std::vector<std::string> caps{};
  std::optional<HostStatus> status{};
};

}  // namespace quornell::replyassistant

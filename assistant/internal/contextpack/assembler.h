// The context assembler: builds the context pack of one reply draft from the synced chat data, and
// answers the trigger engine's lookups (unanswered messages, recently active direct chats).
//
// Every assembly and lookup reads inside one data snapshot of its own, opened first and closed on every
// way out with "close_snapshot" under a fresh context (2 s) that does not depend on the caller's, so a
// cancelled request still releases its snapshot. Reads go through the ToolCaller only.
//
// Wiring: construct with the options below, then, during start-up and before the assembler is shared,
// call SetCache (when the context cache opened), SetPrewarmMiss and SetConfig. Everything else may be
// called from any thread at once; each call works on its own snapshot. The assembler's lock guards only the
// slow-layer memory and is never held across a data call.
//
// Errors: data caller errors (including cancelled and expired contexts) come back unchanged; the values of
// errors.h and the fixed texts below are matched with base::is, also when wrapped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/input_session.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/draftstate/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::config {
class Store;
}
namespace quornell::dataplanectl {
class InputGate;
}

namespace quornell::contextpack {

class CacheStore;

extern const base::Error kErrNoSnapshotToken;      // "contextpack: no snapshot token"
extern const base::Error kErrBadContextResult;     // "contextpack: bad context result"
extern const base::Error kErrBadSearchResult;      // "contextpack: bad search result"
extern const base::Error kErrBadConversationList;  // "contextpack: bad conversation list"

// The earliest time a manual request reads from: 2000-01-01T00:00:00Z.
base::Time manualTailEpoch();

// One request, as the three entry points pass it on.
struct AssemblyRequest {
  std::string conversation_id;
  config::Profile profile;
  config::ContextSettings settings;
  bool manual = false;
  base::Time replied_at;   // manual: the user's latest own reply the caller knows of (zero: none)
  int64_t min_before = 0;  // manual: the least number of earlier lines the window must hold
  std::vector<contextpack::Pending> pending;  // automatic: in message order, newest last
};

// The certified path (CertifiedInput of certified.h). Without `opener` assembly, the lookups and the
// recovery check take their plain path; when it reports a supported conversation, `assemble`, `unanswered`
// and `recovery` take over (absent: ErrInputPending). `candidate_recovery` checks a stored media candidate
// (absent: ErrInputPending).
struct CertifiedHooks {
  CertifiedAssembler* opener = nullptr;
  std::function<base::Result<Pack>(const base::Context&, InputSession&, const AssemblyRequest&)> assemble;
  std::function<base::Result<std::vector<contextpack::Pending>>(const base::Context&, InputSession&,
                                                                std::string_view, std::chrono::nanoseconds)>
      unanswered;
  std::function<base::Result<bool>(const base::Context&, InputSession&, std::string_view,
                                   const draftstate::Evidence&)>
      recovery;
  std::function<base::Result<bool>(const base::Context&, std::string_view, const draftstate::Candidate&)>
      candidate_recovery;
};

struct AssemblerOptions {
  ToolCaller* caller = nullptr;         // required; borrowed. May also be an EnvelopeCaller.
  base::Clock* clock = nullptr;         // wall clock for times sent in arguments; system clock when null
  base::Clock* timer_clock = nullptr;   // time-outs and budgets; system clock when null
  dataplanectl::InputGate* input = nullptr;  // the conversation-input gate; null: never certified
  CertifiedHooks certified;
  // True for an assembler whose caller is a certified input session (the certified path's inner one).
  bool session_caller = false;
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(2);
};

// What MessagesSince reads.
struct MessagesSinceResult {
  std::vector<Line> lines;
  bool truncated = false;
};

// What one item's evidence release gave the agent.
struct AgentVoice {
  std::vector<nlohmann::ordered_json> Records;          // the released evidence records
  bool PolicyDenied = false;                            // evidence was withheld by policy
  bool BudgetLimited = false;                           // a release was cut or refused by the budget
  std::optional<draftstate::MediaDependencyV1> Dependency;  // the message's record, when text was released
};

class Assembler {
 public:
  explicit Assembler(AssemblerOptions options);
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Start-up wiring (see the file comment). `scope` gives the cache scope ("default" when empty).
  void SetCache(CacheStore* cache, std::function<std::string()> scope);
  void SetPrewarmMiss(std::function<void(std::string_view)> on_miss);
  void SetConfig(config::Store* config);
  // The certified path (see certified.h); replaces the hooks given in the options.
  void SetCertified(CertifiedHooks hooks);

  // Automatic request: `pending` in message order, newest last.
  base::Result<Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                              const config::Profile& profile, const config::ContextSettings& settings,
                              const std::vector<contextpack::Pending>& pending);
  // Manual request; the same as AssembleManualWithMinBefore with a minimum of 0.
  base::Result<Pack> AssembleManual(const base::Context& ctx, std::string_view conversation_id,
                                    const config::Profile& profile, const config::ContextSettings& settings,
                                    base::Time replied_at);
  base::Result<Pack> AssembleManualWithMinBefore(const base::Context& ctx, std::string_view conversation_id,
                                                 const config::Profile& profile,
                                                 const config::ContextSettings& settings, base::Time replied_at,
                                                 int64_t min_before);

  // One data read of the agent proved against the draft's input evidence through the input gate
  // (agent_reads.h).
  base::Status CertifyAgentRead(const base::Context& ctx, const InputEvidence& evidence, const ToolRead& read) const;
  // One agent read certified against the pack's evidence and given its safe projection (`SafePayload`)
  // and the media dependencies of the evidence released in it (`Voice`). Certification errors come back
  // as they are; a malformed or oversized result is ErrInputPending; a tool outside the eight data tools
  // is ErrInputRejected; an upstream error becomes a fixed error envelope without error.
  base::Result<ToolRead> RelayAgentRead(const base::Context& ctx, const Pack& pack, const ToolRead& read) const;
  // The release of one item's evidence units to the agent, under the pack's budget.
  AgentVoice agentVoice(const std::vector<VoiceEvidence>& units, const Pack& pack, const Item& item) const;
  // Start-up wiring: the voice scope of a certificate's source and store ("" when it has none).
  void SetVoiceScope(std::function<std::string(std::string_view source_id, std::string_view store_id)> scope);

  // The replay of the evidence's agent reads inside a fresh input session (agent_reads.h).
  base::Result<bool> validateAgentReads(const base::Context& ctx, InputSession& session,
                                        const InputEvidence& evidence) const;

  // Drops the slow-layer memory and the cached prewarm record of one conversation (empty: of all).
  void Forget(std::string_view conversation_id);

  // The unanswered incoming messages at the end of a conversation, oldest first (window <= 0: 48 h).
  base::Result<std::vector<contextpack::Pending>> Unanswered(const base::Context& ctx, std::string_view conversation_id);
  base::Result<std::vector<contextpack::Pending>> UnansweredWindow(const base::Context& ctx,
                                                                   std::string_view conversation_id,
                                                                   std::chrono::nanoseconds window);
  // Direct conversations with messages within the window, latest first, no repeats (window <= 0: 48 h;
  // page size <= 0: 20, above 100: 100; at most 25 pages).
  base::Result<std::vector<std::string>> RecentDirect(const base::Context& ctx);
  base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context& ctx, std::chrono::nanoseconds window,
                                                            int page_size);

  // Up to `limit` lines of a conversation from `since` on, oldest first, for the summary worker.
  base::Result<MessagesSinceResult> MessagesSince(const base::Context& ctx, std::string_view conversation_id,
                                                  base::Time since, int limit);
  // Computes the slow layer of a conversation ahead of time and stores it as its prewarm record (with the
  // epoch check). Nothing without a cache, with an empty id or with asyncPrewarm off; an unreadable
  // snapshot or read, or a conversation without lines, ends it without error. Snapshot and read errors
  // come back; a failed related or cross search only leaves those parts empty.
  base::Status PrewarmConversation(const base::Context& ctx, std::string_view conversation_id,
                                   const config::ContextSettings& settings);
  // Stores the slow layer of a pack as the conversation's prewarm record (no epoch check).
  void savePrewarmFromPack(const std::string& scope, const std::string& conversation_id, const std::string& hash,
                           const Pack& pack, const std::vector<std::string>& cross_sources, base::Time at);

  // The cache scope ("default" when none is set or it gives the empty text).
  std::string CacheScope() const;

  // Whether stored recovery evidence still describes the conversation: its anchor is still the newest
  // message and the window before it is unchanged. Answers the data service leaves unsure give
  // errRecoveryIncomplete (defer, never delete). A conversation under the conversation-input protocol is
  // read inside a certified input session whose certificate must cover the evidence (ErrInputPending
  // otherwise, or the session's own error).
  base::Result<bool> ValidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                      const draftstate::Evidence& evidence);
  // Whether a stored media candidate may be published again: its text evidence and its media records,
  // both re-proved in one certified input session. A legacy store, or a candidate without media records,
  // gives ErrInputPending; a record that moved on answers false; a refused record is ErrInputRejected.
  base::Result<bool> ValidateCandidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                               const draftstate::Candidate& candidate);
  // The newest message of the conversation from `anchor_at` on (up to now + 60 s), read in the snapshot
  // `token`; nullopt when there is none.
  base::Result<std::optional<draftstate::Ref>> recoveryLatest(const base::Context& ctx, const std::string& token,
                                                              std::string_view conversation_id, base::Time anchor_at);

 private:
  friend class Assembly;
  friend class SlowLayer;
  friend class CrossSearch;
  friend class PrewarmWorkerImpl;
  friend class CertifiedInput;

  struct Layer3 {
    base::Time at;
    std::vector<Line> related;
    std::vector<std::string> style;
    std::vector<Pair> cross;
    std::vector<std::string> cross_sources;
  };

  base::Result<Pack> Run(const base::Context& ctx, const AssemblyRequest& req);
  // The recovery check through this assembler's caller, in a snapshot of its own.
  base::Result<bool> RecoveryThroughCaller(const base::Context& ctx, std::string_view conversation_id,
                                           const draftstate::Evidence& evidence);
  base::Time Now() const { return clock_.now(); }
  std::optional<Layer3> Remembered(const std::string& conversation_id) const;
  void Remember(const std::string& conversation_id, Layer3 entry);
  // filterCross: the pairs whose source conversation may still be drafted.
  std::vector<Pair> FilterCross(const std::vector<Pair>& pairs, const std::vector<std::string>& sources) const;
  // The configuration for tier checks; none without a store or when it is not usable.
  std::optional<config::Config> UsableConfig() const;
  bool Modern(const base::Context& ctx, std::string_view conversation_id) const;

  AssemblerOptions opt_;
  base::Clock& clock_;
  base::Clock& timer_clock_;
  CacheStore* cache_ = nullptr;
  std::function<std::string()> scope_;
  std::function<void(std::string_view)> on_prewarm_miss_;
  config::Store* config_ = nullptr;
  std::function<std::string(std::string_view, std::string_view)> voice_scope_;

  mutable std::mutex mu_;
  std::map<std::string, Layer3> layer3_;  // guarded by mu_
};

}  // namespace quornell::contextpack

// Internal to the draft module: one run of Module::Run and its steps. Not for use outside this folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/outbound/entry.h"

namespace quornell::draftgen {

// Overwrites the bytes of every native image with zeros and empties the list.
void wipeNativeImages(contextpack::Pack& pack);

// Whether a manual pack covers the known pending messages (the newest ones, by sent time).
bool manualCaughtUp(const contextpack::Pack& pack, const std::vector<contextpack::Pending>& known);

// What a pack line carries for the model.
inline bool textLine(const contextpack::Line& l) { return !l.NonText; }
inline bool voiceText(const contextpack::Line& l) { return l.Voice && !l.Voice->Texts.empty(); }
inline bool imageText(const contextpack::Line& l) { return l.Image && !l.Image->Texts.empty(); }

class DraftRun {
 public:
  DraftRun(const ModuleDeps& deps, const base::Context& ctx, Request req, agentState* agent);
  ~DraftRun();
  DraftRun(const DraftRun&) = delete;
  DraftRun& operator=(const DraftRun&) = delete;

  Result Go();
  Result GoStream();  // stream.cpp

 private:
  enum class Step { kGo, kLeave, kEnd };  // go on; leave the loop (pack taken); end the run now

  // Admission and the assembly loop.
  bool Admit();
  Step AssemblyLoop();
  Step Pass(int i);
  base::Result<contextpack::Pack> Obtain();
  Step StopOn(const base::Error& err);
  Step Accepted(bool retry);
  // sub-steps of an accepted pass; kGo with `again` set starts the next pass
  Step Validated(bool retry, bool& again);
  Step Permitted();
  Step Answerable(bool log = true);

  // Model attempts.
  void Attempts();
  bool Recheck();
  bool Attempt(int attempt);
  bool Outcome(int attempt, std::string_view result, const generate::Generated& g);
  generate::Generated GenerateOnce(const config::Provider& provider);
  generate::Generated GenerateWithTools(const config::Provider& provider,
                                        const std::vector<config::ExternalMCPServer>& servers, bool& used);
  std::string EntryResult(const generate::Generated& g, bool stale) const;
  // The "generate" outbound entry of one request started at `start`, its result not yet set.
  outbound::Entry GenerateEntry(base::Time start, const config::Provider& provider,
                                const generate::Usage& usage) const;
  void LogAttempt(const outbound::Entry& entry, const generate::Generated& g, std::string_view verdict,
                  base::MonoTime started) const;
  // The first attempt's error: true to go on to the second attempt.
  bool AfterError(const generate::Generated& g);
  void NeedsUser(const generate::Generated& g);

  // The agent upgrade of a "needs_user" outcome (upgrade.cpp).
  void Upgrade(std::string_view missing);
  void AgentRun(std::string_view missing, const std::string& key);

  // Steps of the module.
  std::string coverageFailure();
  std::string validateInput();
  std::vector<AudioInput> loadCloudAudios();
  config::Provider resolveImageProvider(const config::Provider& p) const;
  std::vector<config::ExternalMCPServer> enabledExtMCPs() const;
  void recordExtMCPAudits(base::Time start, const std::vector<ToolAudit>& audits);

  // The streamed run (stream.cpp).
  bool StreamAssembly();
  bool StreamChecks();
  void StreamAttempt(StreamGenerator& gen);

  bool Superseded() const;
  bool Latest() const;
  bool Wait(std::chrono::nanoseconds d) const;
  void Fail(std::string_view reason);
  void Log(std::string_view result) const;
  void Deny();
  void TakeFromPack();
  void ClearPack();
  base::Time Now() const;

  const ModuleDeps& d_;
  const base::Clock& clock_;
  base::Context ctx_;
  Request req_;
  Result res_;
  contextpack::Pack pack_;
  bool protocol_ = false;
  std::string store_id_;
  config::Provider provider_;
  std::vector<AudioInput> clips_;
  agentState* agent_ = nullptr;
};

std::shared_ptr<agentState> newAgentState();

// The kind word of an agent runner error for the log line; empty for none of the listed errors.
std::string agentErrorKind(const base::Status& status);

}  // namespace quornell::draftgen

// One configured agent runtime: the Node executable, the agent command line's entry file, quornell-mcp,
// the data root, the folder that holds the private tree, the run time-out and the cap on tool calls.
//
// A runner starts "not_checked". Check() proves, within 60 s, that Node is 24.9 or newer, that the
// command line is "0.2.2-rc.5", that it loads this runner's profile and nothing else, that the private
// tree is sound, and that the three executables stayed the same files throughout; the runner is then
// available for that provider. One operation (a check or a run) is admitted at a time; a second one is
// refused with ErrBusy, never queued. Close() is final and waits for the admitted operation.
//
// Lock order: profileMu before mu; neither is held while a command runs. Status() never waits for an
// operation. All members are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "assistant/agentprofile/profile.h"
#include "assistant/internal/agentrun/layout.h"
#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/agentrun/result.h"
#include "assistant/internal/agentrun/stamps.h"
#include "assistant/internal/agentrun/task.h"
#include "assistant/internal/config/config.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::agentrun {

inline constexpr std::string_view kAgentVersion = "0.2.2-rc.5";

struct Status {
  bool Available = false;
  std::string Reason;   // empty when available
  std::string Version;  // the command line's version when available
  std::string Path;     // the entry the user must remove, when an isolation failure names one
  bool operator==(const Status&) const = default;
};

// Node's "--version" text is v<major>.<minor>.<patch> of 24.9 or newer.
bool nodeSupported(std::string_view text);

// The status reason of a failed check: "version_mismatch", "profile_mismatch", "isolation_failed",
// "canceled", "timeout" or "check_failed".
std::string checkReason(const base::Error& err);
// The status after a check that failed with `err`: its reason, and the entry it names (StrayEntry).
agentrun::Status checkFailure(const base::Error& err);

// SHA-256 of the provider's JSON form (id, kind, baseURL, model, apiKey): a run is admitted only for the
// provider that was checked.
std::array<uint8_t, 32> providerFingerprint(const config::Provider& provider);

// What the agent manager needs of a runner; the default factory builds a Runner.
class managedRunner {
 public:
  virtual ~managedRunner() = default;
  virtual agentrun::Status Status() const = 0;
  virtual base::Status Check(const base::Context& ctx, const config::Provider& provider) = 0;
  virtual RunOutcome Run(const base::Context& ctx, const config::Provider& provider, const Request& req) = 0;
  virtual void Close() = 0;
};
// Offered by runners that take group runs.
class groupRunner {
 public:
  virtual ~groupRunner() = default;
  virtual base::Result<std::string> RunGroupTask(const base::Context& ctx, const config::Provider& provider,
                                                 std::string_view prompt, std::chrono::nanoseconds timeout,
                                                 int toolCallLimit, const std::vector<std::string>& allowed) = 0;
};
// Offered by runners that can be observed for drift.
class readinessObserver {
 public:
  virtual ~readinessObserver() = default;
  virtual agentrun::Status ObserveReadiness() = 0;
};

class Runner : public managedRunner, public groupRunner, public readinessObserver {
 public:
  // Timeout 0 becomes 90 s and tool_call_limit 0 becomes 12; the time-out must lie in 30 s to 300 s,
  // the cap in 1 to 30, and the five paths must be absolute without NUL bytes. ErrConfig otherwise.
  static base::Result<std::unique_ptr<Runner>> New(Options opts);

  agentrun::Status Status() const override;
  base::Status Check(const base::Context& ctx, const config::Provider& provider) override;
  void Close() override;

  // One draft run for the provider of the last check: the agent with the task on its standard input,
  // with an evidence socket when the pack carries certified input evidence. A failed run's result keeps
  // only ToolCalls.
  RunOutcome Run(const base::Context& ctx, const config::Provider& provider, const Request& req) override;
  // One group run: the prompt as the task and the final text unparsed. A time-out below 1 ns and a cap
  // below 1 take the runner's own; allowed conversations restrict the tool server through an evidence
  // socket that accepts every read.
  base::Result<std::string> RunGroupTask(const base::Context& ctx, const config::Provider& provider,
                                         std::string_view prompt, std::chrono::nanoseconds timeout, int toolCallLimit,
                                         const std::vector<std::string>& allowed) override;
  // Drift of the executables or of the profile folder turns an available runner "isolation_failed" for
  // good; the status afterwards.
  agentrun::Status ObserveReadiness() override;

  const Options& options() const { return opts_; }
  // The bound of a whole check (60 s); tests shorten it.
  void setCheckBound(std::chrono::milliseconds bound) { checkBound_ = bound; }

  // The operation gate. Admitted: a child context of `ctx` and the end function, which must be called
  // once (the gate's destructor does).
  class Admission {
   public:
    Admission(Runner* r, base::Context ctx) : runner_(r), ctx_(std::move(ctx)) {}
    Admission(Admission&& o) noexcept : runner_(std::exchange(o.runner_, nullptr)), ctx_(o.ctx_) {}
    Admission(const Admission&) = delete;
    ~Admission() { end(); }
    const base::Context& ctx() const { return ctx_; }
    void end();

   private:
    Runner* runner_;
    base::Context ctx_;
  };
  base::Result<Admission> begin(const base::Context& ctx);
  // The status becomes {false, reason, "", path}; "tool_violation" also blocks the runner for good.
  void unavailable(std::string reason, std::string path = {});

  explicit Runner(Options opts) : opts_(std::move(opts)) {}

 private:
  base::Status check(const base::Context& ctx, const config::Provider& provider);
  base::Result<std::string> command(const base::Context& ctx, const Layout& layout, std::vector<std::string> args);

  // What a run takes under the state lock once admitted.
  struct runState {
    Layout layout;
    agentprofile::FileSet files;
  };
  base::Result<runState> runnable(const config::Provider& provider);
  // Takes the tree's lock for a run, clears what a killed predecessor left and proves the static
  // profile; a failure of the last two turns the status "isolation_failed".
  base::Result<LayoutLock> lockStatic(const runState& st);
  // Switches the profile to the evidence variant for `endpoint` and proves the command line loads it;
  // `swapped` tells whether the static set must be written back.
  base::Status useEvidence(const base::Context& ctx, const runState& st, const config::Provider& provider,
                           const agentprofile::EvidenceEndpoint& endpoint, bool& swapped);
  base::Status restoreStatic(const runState& st);
  // Runs the agent command within `timeout` and returns the stream's result; failures set the status
  // as a run's table says and keep ToolCalls.
  struct imageRun;  // the frame's pipe and the permit lease of a run with native images
  RunOutcome agent(const base::Context& ctx, const Layout& layout, const config::Provider& provider,
                   const std::string& input, std::chrono::nanoseconds timeout, int maxCalls, bool rawFinal,
                   const imageRun* images = nullptr);

  const Options opts_;
  std::chrono::milliseconds checkBound_{60000};

  mutable std::mutex profileMu_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  agentrun::Status status_{false, "not_checked", ""};
  bool busy_ = false, closed_ = false, blocked_ = false;
  base::Context op_;  // the admitted operation's context while busy_
  std::array<uint8_t, 32> fingerprint_{};
  agentprofile::FileSet files_, activeFiles_;
  Layout layout_;
  resourceStamps resources_;
};

}  // namespace quornell::agentrun

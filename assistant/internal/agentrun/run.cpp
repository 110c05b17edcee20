// Draft runs, group runs and the readiness observation of one runner.
#include <algorithm>
#include <memory>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/evidence.h"
#include "assistant/internal/agentrun/images.h"
#include "assistant/internal/agentrun/launcher.h"
#include "assistant/internal/agentrun/runner.h"
#include "assistant/internal/agentrun/stream.h"
#include "shared/base/clock.h"

namespace quornell::agentrun {

namespace {

// agent() puts dsh_path in front of these. The profile name is the one useEvidence passes to its
// dump, so the configuration that was compared is the one that runs; change both together.
const std::vector<std::string> kRunArgs = {"--profile", "quornell-agent", "--json", "--approval-policy", "never", "-"};

// The command's error as the run reports it, with the result reduced to its tool calls.
RunOutcome failed(const base::Error& err, int toolCalls = 0) {
  RunOutcome out;
  out.Result.ToolCalls = toolCalls;
  out.Status = base::fail(err);
  return out;
}

}  // namespace

// Borrowed pointers: Run owns the pipe and the lease and passes this struct only when the pipe is
// open. The lease is opened first in the same branch, so agent() may use both without a null
// check.
struct Runner::imageRun {
  imagePipe* pipe;
  imageLease* lease;
};

// Tells whether a run may start: the runner must be available and the provider must have the
// fingerprint on record. A provider that differs only in its key, such as "sk-2" for "sk-1", gets
// ErrUnavailable.
base::Result<Runner::runState> Runner::runnable(const config::Provider& provider) {
  std::lock_guard lock(mu_);
  if (!status_.Available || provider.api_key.empty() || providerFingerprint(provider) != fingerprint_) {
    return base::fail(ErrUnavailable);
  }
  return runState{layout_, files_};
}

// Leftovers are cleared before the profile check because a leftover in the profile folder would
// itself count as a stray entry. The caller keeps the returned lock for the whole run. A failed
// clearing or check also makes the runner unavailable, so later runs stop in runnable(); a failed
// lock leaves the status alone.
base::Result<LayoutLock> Runner::lockStatic(const runState& st) {
  auto held = st.layout.lock();
  if (!held) return base::fail(held.error());
  std::lock_guard profile(profileMu_);
  base::Status proven = st.layout.clearLeftovers(opts_.log);
  if (proven) proven = st.layout.checkProfile(st.files);
  if (!proven) {
    unavailable("isolation_failed", StrayEntry(proven.error()));
    return base::fail(proven.error());
  }
  return std::move(*held);
}

// Replaces the static profile with one that names the evidence endpoint, then proves it twice: by
// the configuration the command dumps and by the files on disk. Once `swapped` is true the caller
// must call restoreStatic, whatever this returns.
base::Status Runner::useEvidence(const base::Context& ctx, const runState& st, const config::Provider& provider,
                                 const agentprofile::EvidenceEndpoint& endpoint, bool& swapped) {
  auto files = agentprofile::Files(provider, opts_.mcp_path, opts_.data_root, {endpoint});
  if (!files) return base::fail(because(ErrConfig, files.error()));
  {
    // The inner block lets go of both mutexes before the dump command starts, so ObserveReadiness
    // need not wait for a child process.
    std::lock_guard profile(profileMu_);
    // Set before the write: a write that fails halfway may already have changed files, and the
    // caller must put those back too.
    swapped = true;
    if (auto written = st.layout.writeProfile(*files); !written) return base::fail(because(ErrIsolation, written.error()));
    std::lock_guard lock(mu_);
    activeFiles_ = *files;
  }
  auto dump = command(ctx, st.layout, {opts_.dsh_path, "--profile", "quornell-agent", "--dump-config"});
  if (!dump) return base::fail(because(ErrConfig, dump.error()));
  if (auto same = agentprofile::CheckDumpAgainstProfile(*dump, provider, opts_.mcp_path, opts_.data_root,
                                                        st.layout.profile, {endpoint});
      !same) {
    return base::fail(because(ErrConfig, same.error()));
  }
  // Checked again after the dump, since the profile lay unlocked while the command ran.
  std::lock_guard profile(profileMu_);
  if (auto checked = st.layout.checkProfile(*files); !checked) return base::fail(because(ErrIsolation, checked.error()));
  return base::ok();
}

base::Status Runner::restoreStatic(const runState& st) {
  std::lock_guard profile(profileMu_);
  base::Status written = st.layout.writeProfile(st.files);
  std::lock_guard lock(mu_);
  // Set even when the write failed, so that the next ObserveReadiness measures the disk against
  // the static files and not against the finished run's evidence profile.
  activeFiles_ = st.files;
  if (!written) return base::fail(because(ErrIsolation, written.error()));
  return base::ok();
}

RunOutcome Runner::agent(const base::Context& ctx, const Layout& layout, const config::Provider& provider,
                         const std::string& input, std::chrono::nanoseconds timeout, int maxCalls, bool rawFinal,
                         const imageRun* images) {
  // Both contexts stay in use: `bounded` ends at the run's own timeout, while `ctx` tells further
  // down whether the caller's side ended.
  base::Context bounded = ctx.with_timeout(timeout);
  imageHandOff handOff;
  if (images != nullptr) {
    handOff = {images->pipe->readFd(), images->lease->childFd(), images->lease->nonce(), provider.base_url, provider.model};
  }
  streamState stream(maxCalls, rawFinal);
  agentrun::command c;
  c.executable = opts_.node_path;
  c.args = {opts_.dsh_path};
  c.args.insert(c.args.end(), kRunArgs.begin(), kRunArgs.end());
  c.input = input;
  c.key = provider.api_key;
  c.onLine = [&stream](std::string_view line) { return stream.line(line); };
  if (images != nullptr) c.images = &handOff;
  auto ran = runCommand(bounded, layout, c);
  // Read before any branch so that every failure below still reports the calls made so far.
  const int calls = stream.result().ToolCalls;
  if (!ran) {
    const base::Error& err = ran.error();
    // A rejected lease explains most command errors better than the error itself, so it is
    // reported as ErrNativeImage. Tool violations, isolation errors and a live process group keep
    // their own error because they must also block the runner below; a caller's cancellation stays
    // visible as well.
    const bool kept = base::is(err, ErrToolViolation) || base::is(err, ErrIsolation) || base::is(err, errGroupAlive);
    if (images != nullptr && images->lease->rejected() && !ctx.done() && !kept) return failed(ErrNativeImage, calls);
    if (base::is(err, ErrToolViolation)) {
      unavailable("tool_violation");
    } else if (base::is(err, ErrIsolation) || base::is(err, errGroupAlive)) {
      unavailable("isolation_failed");
    }
    return failed(err, calls);
  }
  // A command may end well just as its time runs out; the deadline then wins over the answer.
  if (bounded.done()) return failed(bounded.cause(), calls);
  if (!stream.final()) return failed(ErrProtocol, calls);
  return {stream.takeResult(), base::ok()};
}

// Gate, provider and task are settled before the layout lock, so a refused request leaves the
// folders untouched. The lambda gives every later failure one way out, through the profile's
// restoration and the receiver's close. The gate is declared before the lock and so is released
// after it.
RunOutcome Runner::Run(const base::Context& ctx, const config::Provider& provider, const Request& req) {
  auto gate = begin(ctx);
  if (!gate) return failed(gate.error());
  auto st = runnable(provider);
  if (!st) return failed(st.error());
  auto task = BuildTask(req, base::system_clock().now());
  if (!task) return failed(task.error());
  auto held = lockStatic(*st);
  if (!held) return failed(held.error());

  std::unique_ptr<evidenceReceiver> rx;
  bool swapped = false;
  RunOutcome out = [&]() -> RunOutcome {
    const base::Context& run = gate->ctx();
    if (req.Context.Input) {
      auto started = evidenceReceiver::start(st->layout.tmp);
      if (!started) return failed(started.error());
      rx = std::move(*started);
      evidenceHandlers handlers;
      handlers.guard = req.ReleaseGuard;
      // RelayRead wins when both callbacks are set. With neither, reads could not be proven, so
      // the run ends here, before the profile is swapped.
      if (req.RelayRead) {
        handlers.relay = [&req, run](const contextpack::ToolRead& r) { return req.RelayRead(run, r); };
      } else if (req.CertifyRead) {
        handlers.verify = [&req, run](const contextpack::ToolRead& r) { return req.CertifyRead(run, r); };
      } else {
        return failed(ErrProtocol);
      }
      rx->setHandlers(std::move(handlers));
      if (auto used = useEvidence(run, *st, provider, {rx->path(), rx->nonce(), {}}, swapped); !used) {
        return failed(used.error());
      }
    }
    // The frame outlives its pipe and is zeroed once both are gone.
    auto frame = nativeImageFrame(provider, req.Context.Native);
    if (!frame) return failed(frame.error());
    // Destructors run in reverse order of declaration: lease, pipe, then this one, on early
    // returns too. Keep it between the frame and the pipe.
    struct zeroed {
      std::string& bytes;
      ~zeroed() { std::fill(bytes.begin(), bytes.end(), '\0'); }
    } zero{*frame};
    std::unique_ptr<imagePipe> pipe;
    std::unique_ptr<imageLease> lease;
    if (!frame->empty()) {
      auto leased = imageLease::open(run, req.ReleaseGuard);
      if (!leased) return failed(leased.error());
      lease = std::move(*leased);
      auto opened = imagePipe::open(*frame);
      if (!opened) return failed(opened.error());
      pipe = std::move(*opened);
    }
    const imageRun images{pipe.get(), lease.get()};
    RunOutcome done = agent(run, st->layout, provider, *task, opts_.timeout, opts_.tool_call_limit, false,
                            pipe ? &images : nullptr);
    if (pipe) pipe->close();
    if (lease) lease->close();
    if (!done.Status) return done;
    // Reads are collected only after a successful run. If finish() fails, the answer is dropped
    // and just the count of tool calls is kept.
    if (rx) {
      auto reads = rx->finish();
      if (!reads) return failed(reads.error(), done.Result.ToolCalls);
      done.Result.Reads = std::move(*reads);
      done.Result.EvidenceComplete = true;
    }
    return done;
  }();

  // Runs after failures as well. A failed restoration replaces even a good answer, and it comes
  // before the receiver closes so that the profile stops naming the endpoint first.
  if (swapped) {
    if (auto restored = restoreStatic(*st); !restored) out = failed(restored.error(), out.Result.ToolCalls);
  }
  if (rx) rx->close();
  return out;
}

base::Result<std::string> Runner::RunGroupTask(const base::Context& ctx, const config::Provider& provider,
                                               std::string_view prompt, std::chrono::nanoseconds timeout,
                                               int toolCallLimit, const std::vector<std::string>& allowed) {
  auto gate = begin(ctx);
  if (!gate) return base::fail(gate.error());
  auto st = runnable(provider);
  if (!st) return base::fail(st.error());
  // Negative values take the defaults too, not just 0.
  if (timeout < std::chrono::nanoseconds(1)) timeout = opts_.timeout;
  if (toolCallLimit < 1) toolCallLimit = opts_.tool_call_limit;
  auto held = lockStatic(*st);
  if (!held) return base::fail(held.error());

  std::unique_ptr<evidenceReceiver> rx;
  bool swapped = false;
  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    const base::Context& run = gate->ctx();
    // Here the evidence profile serves to carry the list of allowed conversations. An empty list
    // keeps the static profile, which sets no such limit.
    if (!allowed.empty()) {
      auto started = evidenceReceiver::start(st->layout.tmp);
      if (!started) return base::fail(started.error());
      rx = std::move(*started);
      rx->setHandlers({.verify = [](const contextpack::ToolRead&) { return base::ok(); }, .relay = {}, .guard = {}});
      if (auto used = useEvidence(run, *st, provider, {rx->path(), rx->nonce(), allowed}, swapped); !used) {
        return base::fail(used.error());
      }
    }
    RunOutcome done = agent(run, st->layout, provider, std::string(prompt), timeout, toolCallLimit, true);
    if (!done.Status) return base::fail(done.Status.error());
    return done.Result.RawText;
  }();

  if (swapped) (void)restoreStatic(*st);  // the group run's outcome stands either way
  if (rx) rx->close();
  return out;
}

// Takes profileMu_ before mu_, the same order as useEvidence and restoreStatic; the reverse could
// deadlock. A runner that is already unavailable returns its status unchanged, so a failure lasts
// even after the files are put right.
agentrun::Status Runner::ObserveReadiness() {
  std::lock_guard profile(profileMu_);
  std::lock_guard lock(mu_);
  if (closed_ || blocked_ || !status_.Available) return status_;
  // During an evidence run the swapped profile is the expected one, and comparing it with files_
  // would report drift. activeFiles_ is empty until the first swap.
  const agentprofile::FileSet& inUse = activeFiles_.empty() ? files_ : activeFiles_;
  if (!sameResources(opts_, resources_)) {
    status_ = {false, "isolation_failed", ""};
  } else if (auto checked = layout_.checkProfile(inUse); !checked) {
    status_ = {false, "isolation_failed", "", StrayEntry(checked.error())};
  }
  return status_;
}

}  // namespace quornell::agentrun

/*
 * Keeps one runner in step with the configuration and answers runs and status queries from it.
 * Refresh records new settings, raises a revision and wakes a single worker thread, which retires
 * the old runner, builds and checks the next one, and observes it on ticks. The shared state is
 * guarded by mu_, which is released around the factory, the check, the observation and the runs,
 * so their results are stored only after the state has been looked at again. Close cancels the
 * context and joins the worker, which leaves only after an admitted run has ended.
 */
#include "assistant/internal/agentrun/agent_manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/config/store.h"
#include "shared/base/process.h"

namespace quornell::agentrun {

namespace {

constexpr auto kTick = std::chrono::seconds(3);

agentrun::Status reasonOnly(std::string reason) { return {false, std::move(reason), ""}; }

Readiness readinessOf(const agentrun::Status& s, base::Time at) { return {s.Available, s.Reason, s.Version, s.Path, at}; }

class agentManager final : public Manager {
 public:
  agentManager(const base::Context& ctx, config::Store* store, Options base, runnerFactory factory, base::Clock& clock)
      : cfg_(store), base_(std::move(base)), factory_(std::move(factory)), clock_(clock), ctx_(ctx.child()) {
    observedAt_ = clock_.now();
    stopped_ = ctx_.on_done([this] {
      std::lock_guard lock(mu_);
      signals_.notify_all();
    });
    // Runs before the thread exists, so the worker's first wait already finds wake_ set and the
    // first build starts without a tick.
    Refresh();
    worker_ = std::thread([this] { work(); });
  }

  ~agentManager() override { Close(); }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      status_ = reasonOnly("closed");
      observedAt_ = clock_.now();
    }
    // Cancelled outside mu_, because the callback registered in the constructor takes that lock.
    ctx_.cancel();
    // Lets concurrent closers through one at a time: the first joins, the next waits here and then
    // finds nothing left to join.
    std::lock_guard join(joinMu_);
    if (worker_.joinable()) worker_.join();
  }

  void Refresh() override {
    std::lock_guard lock(mu_);
    // The store is read under mu_, so of two concurrent refreshes the later one cannot install an
    // older configuration.
    settings next = settingsOf(cfg_->Get(), cfg_->Usable(), base_);
    // initialized_ lets the first call through even when the settings equal an empty record. Equal
    // settings are ignored later, so a refresh does not repeat a failed build or check until
    // something changes.
    if (closed_ || blocked_ || (initialized_ && next == current_)) return;
    initialized_ = true;
    current_ = std::move(next);
    ++revision_;
    status_ = reasonOnly("checking");
    observedAt_ = clock_.now();
    if (checkCtx_) checkCtx_->cancel();
    wake_ = true;  // one slot: a pending wake-up covers every later change
    signals_.notify_all();
  }

  Readiness Status() override {
    std::lock_guard lock(mu_);
    return readinessOf(statusLocked(), observedAt_);
  }

  Readiness ReadinessStatus(bool usable, const config::Config& config) override {
    std::lock_guard lock(mu_);
    // A caller may hold a configuration that Refresh has not taken in yet; the current status says
    // nothing about it, so the answer carries an empty time.
    if (!initialized_ || settingsOf(config, usable, base_) != current_) return readinessOf(reasonOnly("not_checked"), {});
    return readinessOf(statusLocked(), observedAt_);
  }

  bool Managed() const override { return !base_.node_path.empty() && !base_.dsh_path.empty(); }

  RunOutcome Run(const base::Context& ctx, const config::Provider& provider, const Request& req) override {
    auto runner = admit(provider);
    if (!runner) return {{}, base::fail(runner.error())};
    // Runs without mu_, so Status and Refresh stay responsive. The shared pointer keeps the runner
    // alive if it is retired meanwhile, and finishRun must follow each successful admit or
    // retire() would wait forever.
    RunOutcome out = (*runner)->Run(ctx, provider, req);
    finishRun(out.Status);
    return out;
  }

  base::Result<std::string> RunGroupTask(const base::Context& ctx, const config::Provider& provider,
                                         std::string_view prompt, std::chrono::milliseconds timeout,
                                         int tool_call_limit,
                                         const std::vector<std::string>& allowed_conversations) override {
    auto runner = admit(provider);
    if (!runner) return base::fail(runner.error());
    auto* group = dynamic_cast<groupRunner*>(runner->get());
    if (group == nullptr) {
      // The slot was already taken by admit, so it is given back before refusing.
      finishRun(base::ok());
      return base::fail(ErrUnavailable);
    }
    auto out = group->RunGroupTask(ctx, provider, prompt, timeout, tool_call_limit, allowed_conversations);
    finishRun(out ? base::ok() : base::Status(base::fail(out.error())));
    return out;
  }

 private:
  agentrun::Status statusLocked() const {
    if (ctx_.done()) return reasonOnly("closed");
    // An available runner is asked directly, so a change it notices itself shows before the next
    // tick; the time reported is still the manager's last observation.
    if (!closed_ && !blocked_ && status_.Available && runner_) return runner_->Status();
    return status_;
  }

  base::Result<std::shared_ptr<managedRunner>> admit(const config::Provider& provider) {
    std::lock_guard lock(mu_);
    // The whole provider record is compared, so a caller with the same id but another key is
    // refused until Refresh has brought that key in.
    if (ctx_.done() || closed_ || blocked_ || !status_.Available || !runner_ || provider != current_.Provider) {
      return base::fail(ErrUnavailable);
    }
    if (running_) return base::fail(ErrBusy);
    running_ = true;
    return runner_;
  }

  void finishRun(const base::Status& st) {
    std::lock_guard lock(mu_);
    if (!st && base::is(st.error(), ErrToolViolation)) {
      // Nothing resets blocked_: from here on Refresh, rebuild() and admit() all turn back, and an
      // observation cannot overwrite the reason.
      blocked_ = true;
      status_ = reasonOnly("tool_violation");
      observedAt_ = clock_.now();
    }
    running_ = false;
    signals_.notify_all();
  }

  void work() {
    std::unique_ptr<base::Timer> ticker = arm();
    for (;;) {
      bool tick = false;
      {
        std::unique_lock lock(mu_);
        signals_.wait(lock, [this] { return wake_ || tick_ || ctx_.done(); });
        if (ctx_.done()) break;
        // A wake-up goes before a tick. A tick that is also pending keeps its flag and is handled
        // on the next pass.
        if (wake_) {
          wake_ = false;
        } else {
          tick_ = false;
          tick = true;
        }
      }
      if (tick) {
        base::reap_orphans();  // processes adopted from anywhere below us never stay zombies
        observeReadiness();
        // The timer fires once and is set again only after the observation, so a slow observation
        // cannot pile up ticks.
        ticker = arm();
      } else {
        rebuild();
      }
    }
    ticker.reset();
    retire();
  }

  std::unique_ptr<base::Timer> arm() {
    return clock_.after(kTick, [this] {
      std::lock_guard lock(mu_);
      tick_ = true;
      signals_.notify_all();
    });
  }

  void rebuild() {
    {
      std::lock_guard lock(mu_);
      // A wake-up can be left over. If revision 2 arrives while retire() below waits, it is read
      // and marked handled in this pass; the wake-up it set then finds 2 == 2 and stops here.
      if (closed_ || blocked_ || ctx_.done() || revision_ == handledRevision_) return;
      status_ = reasonOnly("checking");
      observedAt_ = clock_.now();
    }
    retire();
    settings s;
    uint64_t r = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || blocked_ || ctx_.done()) return;
      // Read after retire(), which may have waited long for a run, so the build uses the newest
      // settings.
      s = current_;
      r = revision_;
      handledRevision_ = r;
      if (!s.Usable) {
        status_ = reasonOnly("config_unusable");
        return;
      }
      if (s.Agent.node_path.empty() || s.Agent.dsh_path.empty()) {
        status_ = reasonOnly("not_configured");
        return;
      }
      const config::Provider& p = s.Provider;
      if (p.id.empty() || p.api_key.empty() || p.model.empty() || p.base_url.empty()) {
        status_ = reasonOnly("provider_unavailable");
        return;
      }
    }
    Options opts = base_;
    opts.node_path = s.Agent.node_path;
    opts.dsh_path = s.Agent.dsh_path;
    opts.timeout = std::chrono::seconds(s.Agent.timeout_seconds);
    opts.tool_call_limit = int(s.Agent.max_tool_calls);
    auto built = factory_(opts);
    std::shared_ptr<managedRunner> runner;
    base::Context check;
    {
      std::lock_guard lock(mu_);
      if (!built) {
        if (revision_ == r) {
          status_ = checkFailure(built.error());
          observedAt_ = clock_.now();
        }
        return;
      }
      runner = std::move(*built);
      // A Refresh during the build has left wake_ set, so the worker comes straight back for the
      // newer revision.
      if (revision_ != r || closed_ || ctx_.done()) {
        runner->Close();  // built for settings that are gone; never used
        return;
      }
      runner_ = runner;
      check = ctx_.child();
      checkCtx_ = check;
    }
    // Runs without mu_, since Refresh needs that lock to cancel a check that has gone stale. Until
    // it succeeds the status stays "checking" and admit refuses.
    base::Status checked = runner->Check(check, s.Provider);
    check.cancel();
    std::lock_guard lock(mu_);
    checkCtx_.reset();
    if (revision_ == r && !closed_ && !blocked_) {
      // A runner that fails its check stays in runner_, so later ticks still observe it.
      status_ = checked ? runner->Status() : checkFailure(checked.error());
      observedAt_ = clock_.now();
    }
  }

  // Closes the current runner (which cancels and waits for its operation) and waits for an admitted run.
  void retire() {
    std::shared_ptr<managedRunner> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(runner_);
      runner_.reset();
    }
    if (old) old->Close();
    std::unique_lock lock(mu_);
    // running_ also covers the moments between admit and the runner's own Run, and between its
    // return and finishRun, which closing the runner alone would not.
    signals_.wait(lock, [this] { return !running_; });
  }

  void observeReadiness() {
    std::shared_ptr<managedRunner> runner;
    uint64_t r = 0;
    agentrun::Status answer;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.done() || !initialized_) return;
      runner = runner_;
      r = revision_;
      // Without a runner the recorded status is its own answer, and only its time moves on.
      answer = status_;
    }
    if (runner) {
      auto* observer = dynamic_cast<readinessObserver*>(runner.get());
      if (observer == nullptr) return;
      answer = observer->ObserveReadiness();
    }
    std::lock_guard lock(mu_);
    // Stored only if neither the revision nor the runner has changed since the snapshot above.
    if (!closed_ && revision_ == r && runner_ == runner && !blocked_) {
      status_ = answer;
      observedAt_ = clock_.now();
    }
  }

  config::Store* const cfg_;
  const Options base_;
  const runnerFactory factory_;
  base::Clock& clock_;
  base::Context ctx_;
  base::Subscription stopped_;
  std::thread worker_;
  std::mutex joinMu_;

  mutable std::mutex mu_;
  std::condition_variable signals_;  // wake-ups, ticks, the end of a run, the end of the context
  bool wake_ = false, tick_ = false;
  settings current_;
  bool initialized_ = false;
  uint64_t revision_ = 0, handledRevision_ = 0;
  agentrun::Status status_ = reasonOnly("not_checked");
  base::Time observedAt_;
  std::shared_ptr<managedRunner> runner_;
  bool running_ = false;
  std::optional<base::Context> checkCtx_;
  bool blocked_ = false, closed_ = false;
};

}  // namespace

settings settingsOf(const config::Config& cfg, bool usable, const Options& base) {
  settings s;
  s.Agent = cfg.agent;
  // Both paths are replaced or neither. With managed paths, editing the configured ones gives
  // equal settings and so causes no rebuild.
  if (!base.node_path.empty() && !base.dsh_path.empty()) {
    s.Agent.node_path = base.node_path;
    s.Agent.dsh_path = base.dsh_path;
  }
  // An empty or unknown provider id leaves the empty record, which rebuild() reports as
  // "provider_unavailable".
  if (const config::Provider* p = cfg.FindProvider(cfg.generation.provider_id);
      p != nullptr && !cfg.generation.provider_id.empty()) {
    s.Provider = *p;
  }
  s.Usable = usable;
  return s;
}

std::unique_ptr<Manager> newManager(const base::Context& ctx, config::Store* store, Options base,
                                    runnerFactory factory, base::Clock& clock) {
  return std::make_unique<agentManager>(ctx, store, std::move(base), std::move(factory), clock);
}

std::unique_ptr<Manager> NewManager(const base::Context& ctx, config::Store* store, Options base) {
  return newManager(ctx, store, std::move(base),
                    [](const Options& o) -> base::Result<std::unique_ptr<managedRunner>> {
                      auto r = Runner::New(o);
                      if (!r) return base::fail(r.error());
                      return std::unique_ptr<managedRunner>(std::move(*r));
                    },
                    base::system_clock());
}

}  // namespace quornell::agentrun

/*
 * Runs prewarm jobs one after another from a bounded queue of conversation ids. Schedule filters
 * and queues ids from other threads, and Run takes them in order, waits while a foreground
 * generation is busy and then hands each to the assembler. The checks are made again just before a
 * job, since settings and cache can change while an id waits. CancelInFlight reaches the running
 * job through a stored function, and mu_ guards the state the threads share.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/settings.h"
#include "assistant/internal/contextpack/workers.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueCap = 64;
constexpr auto kFresh = 15min;
constexpr auto kJobBudget = 6s;
constexpr auto kBusyStep = 250ms;
constexpr auto kWarmWindow = std::chrono::hours(48);
constexpr int kWarmPage = 100;

bool PrewarmTier(const config::Config& cfg, const std::string& id) {
  std::string tier = cfg.Tier(id, config::kKindDirect);
  return tier == "cloud" || tier == "agent";
}

}  // namespace

class PrewarmWorkerImpl final : public PrewarmWorker {
 public:
  explicit PrewarmWorkerImpl(PrewarmWorkerDeps deps)
      : d_(std::move(deps)), clock_(d_.timer_clock ? *d_.timer_clock : base::system_clock()) {}

  void Schedule(std::string_view conversation_id) override {
    std::string id(conversation_id);
    if (id.empty() || config::ExemptFromDefault(id)) return;
    if (Fresh(id)) return;
    if (d_.config != nullptr) {
      config::ConfigSnapshot snap = d_.config->Snapshot();
      // With an unusable configuration the tier is unknown, so the id is let in and RunJob decides
      // later.
      if (snap.usable && !PrewarmTier(snap.cfg, id)) return;
    }
    {
      std::lock_guard lock(mu_);
      if (!queued_.contains(id)) {
        // A full queue gives up its oldest id. The id must leave queued_ as well, or it could
        // never be queued again.
        if (queue_.size() >= kQueueCap) {
          queued_.erase(queue_.front());
          queue_.pop_front();
        }
        queued_.insert(id);
        queue_.push_back(std::move(id));
      }
      wake_ = true;
    }
    cv_.notify_one();
  }

  void CancelInFlight() override {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock but called outside it, so that whatever the cancellation triggers
      // does not run with mu_ held.
      cancel = cancel_running_;
    }
    if (cancel) cancel();
  }

  void WarmRecent(const base::Context& ctx, int count) override {
    if (d_.assembler == nullptr || count <= 0) return;
    auto ids = d_.assembler->RecentDirectWindow(ctx, kWarmWindow, kWarmPage);
    if (!ids) return;
    // The count covers the ids offered, not those accepted: one that Schedule turns away still
    // uses up a place.
    for (size_t i = 0; i < ids->size() && i < size_t(count); ++i) Schedule((*ids)[i]);
  }

  void Run(const base::Context& ctx) override {
    if (d_.assembler == nullptr || d_.config == nullptr) return;
    base::Subscription ended = ctx.on_done([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    while (!ctx.done()) {
      std::string id;
      {
        std::unique_lock lock(mu_);
        if (queue_.empty()) {
          // wake_ can still be set from an id already taken. The wait then returns at once, clears
          // it, and the next pass waits properly.
          cv_.wait(lock, [&] { return wake_ || ctx.done(); });
          wake_ = false;
          continue;
        }
        id = std::move(queue_.front());
        queue_.pop_front();
        // Removed before the job starts, so a Schedule during the job can queue the same
        // conversation again.
        queued_.erase(id);
      }
      while (d_.foreground_busy && d_.foreground_busy()) {
        // A false return means the context ended; the id already taken is then dropped.
        if (!base::sleep(clock_, ctx, kBusyStep)) return;
      }
      RunJob(ctx, id);
    }
  }

 private:
  // A fresh prewarm entry, or asyncPrewarm off (nothing to do); false without a cache or a usable
  // configuration.
  bool Fresh(const std::string& id) const {
    Assembler* a = d_.assembler;
    if (a == nullptr || a->cache_ == nullptr || d_.config == nullptr) return false;
    config::ConfigSnapshot snap = d_.config->Snapshot();
    if (!snap.usable) return false;
    const config::ContextSettings& s = snap.cfg.context;
    if (!PrewarmOn(s)) return true;
    auto e = a->cache_->GetPrewarm(a->CacheScope(), id, ContextConfigHash(s));
    // An entry exactly 15 minutes old is no longer fresh.
    return e && !e->Layer3At.is_zero() && a->Now().sub(e->Layer3At) < kFresh;
  }

  void RunJob(const base::Context& ctx, const std::string& id) {
    if (!d_.config->Usable() || Fresh(id)) return;
    config::Config cfg = d_.config->Get();
    if (!PrewarmOn(cfg.context) || !PrewarmTier(cfg, id)) return;
    base::Context job = ctx.with_timeout(clock_, kJobBudget);
    {
      std::lock_guard lock(mu_);
      // The function holds its own copy of the job context, so a caller that copied it can still
      // run it after the job has ended.
      cancel_running_ = [job] { job.cancel(); };
    }
    base::MonoTime start = clock_.mono();
    base::Status st = d_.assembler->PrewarmConversation(job, id, cfg.context);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - start).count();
    {
      std::lock_guard lock(mu_);
      cancel_running_ = nullptr;
    }
    // Must be worked out before the cancel below, which would make a finished job look cancelled
    // and lose its log line. A job that ran out of time has another cause and is logged as not ok.
    bool cancelled = job.done() && base::is(job.cause(), base::kErrCanceled);
    job.cancel();
    if (cancelled || !d_.log) return;
    d_.log("context_prewarm", {"ok", st.has_value(), "ms", int64_t(ms)});
  }

  PrewarmWorkerDeps d_;
  // A reference, so a clock passed in must outlive the worker.
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  std::set<std::string> queued_;   // guarded by mu_
  bool wake_ = false;              // guarded by mu_
  std::function<void()> cancel_running_;  // guarded by mu_
};

std::unique_ptr<PrewarmWorker> NewPrewarmWorker(PrewarmWorkerDeps deps) {
  return std::make_unique<PrewarmWorkerImpl>(std::move(deps));
}

}  // namespace quornell::contextpack

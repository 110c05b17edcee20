/*
 * Decides whether a conversation may be drafted and whether a draft already shown may stay. Check
 * asks the input gate first; otherwise it runs or joins a refresh and reads the state that refresh
 * left. Refresh swaps in the admission snapshot and the publishing state under one hold of mu_,
 * then calls the hooks after releasing it. Admission lapses with the age of the snapshot, while
 * published tokens rest on the last known stores and blocked ids, so a failed read alone does not
 * revoke them. flight_mu_ only orders refreshes and is not held together with mu_.
 */
#include "assistant/internal/dataplanectl/coverage_gate.h"

#include <algorithm>

namespace quornell::dataplanectl {
namespace {

// Compared with a strict `>`, so a snapshot aged exactly 3 s still counts.
constexpr auto kStaleAfter = std::chrono::seconds(3);
constexpr auto kWatchTick = std::chrono::seconds(1);
constexpr std::string_view kPlanPrefix = "plan:";

Admission GatePending() { return Admission{CoverageToken{}, std::string(kReasonSyncPending)}; }

bool GateCovering(const GenerationCoverage& r) { return r.state == "ready" || r.state == "partial"; }

}  // namespace

CoverageGate::CoverageGate(CoverageGateHooks hooks, base::Clock& clock)
    : hooks_(std::move(hooks)), clock_(&clock) {}

std::optional<Admission> CoverageGate::CheckInput(const base::Context& ctx, std::string_view id,
                                                  const CoverageToken& expected) {
  InputCheck in = hooks_.Input->Check(ctx, id);
  if (!in.supported) {
    // A caller holding an input-protocol token is refused instead of falling back to the coverage
    // record, whose tokens could not match the one it holds.
    if (expected.IsInputProtocol()) return Admission{CoverageToken{}, std::string(kReasonInputUnsupported)};
    return std::nullopt;
  }
  std::string store = hooks_.Input->StoreID();
  bool pinned = expected.IsInputProtocol() && !expected.StoreID.empty();
  // Only a known store that differs proves a change; an empty id is no evidence, and the
  // conversation's own reason then decides.
  if (pinned && !store.empty() && store != expected.StoreID) {
    return Admission{CoverageToken::InputProtocol(store), std::string(kReasonStoreChanged)};
  }
  return Admission{CoverageToken::InputProtocol(expected.IsInputProtocol() ? expected.StoreID : store),
                   in.reason};
}

Admission CoverageGate::Check(const base::Context& ctx, std::string_view id, const CoverageToken& expected) {
  if (hooks_.Input && !id.empty()) {
    if (auto decided = CheckInput(ctx, id, expected)) return *decided;
  }
  if (!Refreshed(ctx)) return GatePending();
  View view;
  {
    std::lock_guard lock(mu_);
    view = ViewLocked(id);
  }
  // An existing reason wins over a token mismatch. The current token goes back with the refusal,
  // so the caller can see what replaced its own.
  if (view.reason.empty() && !expected.IsZero() && !(expected == view.token)) {
    view.reason = kReasonSyncPending;
  }
  return Admission{std::move(view.token), std::move(view.reason)};
}

bool CoverageGate::Refreshed(const base::Context& ctx) {
  base::Subscription woken;  // before the lock: unregistering must not hold it
  std::unique_lock lock(flight_mu_);
  // A refresh under way may have read before this call: only one started after it serves.
  const uint64_t wanted = flights_started_ + 1;
  bool subscribed = false;
  // With flight 5 under way, a new caller wants 6: the end of flight 5 leaves it waiting, and
  // flight 6 serves it together with the others that want 6.
  while (flights_done_ < wanted) {
    if (ctx.done()) return false;
    if (!flying_) {
      flying_ = true;
      const uint64_t flight = ++flights_started_;
      lock.unlock();
      const bool done = Refresh(ctx);
      lock.lock();
      flying_ = false;
      // A cancelled flight does not count as done. If flight 6 is cancelled, the woken waiters
      // still want 6, and one of them runs flight 7, which satisfies them all.
      if (done) flights_done_ = flight;
      flight_cv_.notify_all();
      if (!done) return false;
      continue;
    }
    if (!subscribed) {
      // The callback takes flight_mu_, so it must be free in case the callback runs during
      // registration. The loop then checks everything again, as a flight may have ended in the
      // gap.
      lock.unlock();
      woken = ctx.on_done([this] {
        // Taking the lock keeps the notification from falling between a waiter's ctx check and its
        // wait, where it would be lost.
        std::lock_guard l(flight_mu_);
        flight_cv_.notify_all();
      });
      lock.lock();
      subscribed = true;
      continue;
    }
    flight_cv_.wait(lock);
  }
  return true;
}

// Runs as the only refresh under way.
bool CoverageGate::Refresh(const base::Context& ctx) {
  if (ctx.done()) return false;
  std::optional<GenerationCoverage> raw;
  if (hooks_.Read) {
    if (auto read = hooks_.Read(ctx)) raw = std::move(*read);
  }
  // The read may have failed only because ctx ended; going on would replace a good snapshot with
  // none.
  if (ctx.done()) return false;
  const std::string store = hooks_.StoreID ? hooks_.StoreID() : std::string();
  std::optional<GenerationCoverage> next;
  // A failed read, an invalid record or a store that differs from the event stream's leaves `next`
  // empty, which makes admission pending.
  if (raw && ValidCoverage(*raw) && !store.empty() && raw->store_id == store) next = *raw;

  bool same = false, had_old = false;
  PublishedChange change;
  {
    std::lock_guard lock(mu_);
    const base::MonoTime now = clock_->mono();
    same = SameCoverageSnapshot(value_, next);
    bool stale = value_ && now - observed_ > kStaleAfter;
    // Going from none to a record, and back, each advance the number: record, failure, record
    // gives 1, 2, 3. Tokens from before a gap therefore stay invalid.
    if (!same || stale) ++generation_;
    had_old = value_.has_value();
    value_ = std::move(next);
    observed_ = now;
    // Takes `raw`, not the accepted record, so the record's store is noted even while the event
    // stream has none or another one.
    change = ObservePublishedLocked(store, raw);
  }
  if (change.all || !change.newly_blocked.empty()) {
    if (hooks_.PublishedChanged) hooks_.PublishedChanged(change.all, change.newly_blocked);
  }
  {
    std::lock_guard lock(mu_);
    cleaning_ = false;
  }
  if (!same && had_old && hooks_.Changed) hooks_.Changed();
  return true;
}

CoverageGate::View CoverageGate::ViewLocked(std::string_view id) const {
  // Age is measured at each look, so a cached admission lapses even when no refresh runs.
  if (!value_ || clock_->mono() - observed_ > kStaleAfter) return View{{}, std::string(kReasonSyncPending)};
  CoverageToken token{value_->store_id, value_->instance_id, value_->revision, generation_};
  return View{std::move(token), Failure(*value_, id)};
}

CoverageGate::PublishedChange CoverageGate::ObservePublishedLocked(
    const std::string& event_store, const std::optional<GenerationCoverage>& raw) {
  const std::string status = raw && ValidCoverage(*raw) ? raw->store_id : std::string();
  PublishedChange change;
  // An empty store is not a change, and the last known one is kept: A, empty, A revokes nothing,
  // while A, empty, B revokes all.
  if (!event_store.empty() && !event_store_.empty()) {
    change.all = event_store != event_store_;
  }
  if (!change.all) change.all = !status.empty() && !status_store_.empty() && status != status_store_;
  if (!event_store.empty()) event_store_ = event_store;
  if (!status.empty()) status_store_ = status;
  const bool first = published_generation_ == 0;
  // The first observation moves the scope from 0 to 1 without asking for a revocation.
  if (change.all || first) {
    ++published_generation_;
    blocked_.clear();
    isolation_.clear();
  }
  if (!status.empty() && status == event_store && GateCovering(*raw)) {
    std::set<std::string, std::less<>> next;
    for (const std::string& id : raw->blocked_conversation_ids) {
      next.insert(id);
      // Only entering the blocked set raises the count. It outlives unblocking, so a token taken
      // before the block does not become current again.
      if (blocked_.count(id) == 0) {
        ++isolation_[id];
        change.newly_blocked.push_back(id);
      }
    }
    blocked_ = std::move(next);
  }
  cleaning_ = change.all;
  return change;
}

bool CoverageGate::Current(std::string_view id, const CoverageToken& token) const {
  if (token.IsInputProtocol()) {
    if (!hooks_.Input || token.StoreID.empty()) return false;
    std::string store = hooks_.Input->StoreID();
    return store.empty() || store == token.StoreID;
  }
  std::lock_guard lock(mu_);
  View view = ViewLocked(id);
  return view.reason.empty() && !token.IsZero() && view.token == token;
}

std::string CoverageGate::AdmissionFailure(std::string_view id) const {
  if (hooks_.Input && !hooks_.Input->Legacy()) return {};
  std::lock_guard lock(mu_);
  return ViewLocked(id).reason;
}

PublishedToken CoverageGate::PublishedLocked(std::string_view id) const {
  if (id.empty()) return {};
  if (id.size() > kPlanPrefix.size() && id.starts_with(kPlanPrefix)) {
    return PublishedToken{std::string(kPlanPrefix), std::string(id), 1, 0};
  }
  bool open = !cleaning_ && !event_store_.empty() && event_store_ == status_store_ && blocked_.count(id) == 0;
  if (!open) return {};
  auto it = isolation_.find(id);
  return PublishedToken{event_store_, std::string(id), published_generation_,
                        it == isolation_.end() ? 0 : it->second};
}

PublishedToken CoverageGate::Published(std::string_view id) const {
  std::lock_guard lock(mu_);
  return PublishedLocked(id);
}

bool CoverageGate::PublishedCurrent(std::string_view id, const PublishedToken& token) const {
  // Without this a zero token would equal the zero token PublishedLocked returns for a closed
  // conversation and pass as current.
  if (token.IsZero()) return false;
  std::lock_guard lock(mu_);
  return PublishedLocked(id) == token;
}

// Refreshes on a fixed one-second grid laid from the start, like a ticker: a slow refresh does not push
// the later ones back. When a refresh runs over one or more ticks, the next starts at once and the ticks
// missed meanwhile are dropped, so the grid is kept without a burst of catch-up refreshes.
void CoverageGate::Watch(const base::Context& ctx) {
  const base::MonoTime start = clock_->mono();
  int64_t tick = 0;  // the last tick served (0: the refresh at the start)
  while (!ctx.done()) {
    Check(ctx, "", CoverageToken{});
    // Whole ticks elapsed: at 2.5 s this is 2, so after serving tick 1 the loop refreshes at once
    // and then sleeps until 3 s.
    const int64_t fired = (clock_->mono() - start) / kWatchTick;
    if (fired > tick) {
      tick = fired;
      continue;
    }
    ++tick;
    if (!base::sleep(*clock_, ctx, start + tick * kWatchTick - clock_->mono())) return;
  }
}

}  // namespace quornell::dataplanectl

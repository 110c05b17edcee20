/*
 * Keeps the configuration in memory and lets a change take effect only after it has been written.
 * A commit edits a clone of cfg_, normalises it, adds a recovery token and persists it, then swaps
 * it in and raises revision_. If the file was renamed but the save not confirmed, ok_ drops and
 * pending_ keeps the record until Reconcile finds it on disk. Writers take the commit gate before
 * mu_, and subscribers run after both are released.
 */
#include "assistant/internal/config/store.h"

#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/loader.h"
#include "assistant/internal/config/save.h"
#include "shared/base/digest.h"

namespace quornell::config {

const base::Error kErrUnusable = base::Error::sentinel("config unusable");
const base::Error kErrRevisionConflict = base::Error::sentinel("config revision conflict");
// Unlike the other errors this one leaves the new file in place, so the way on is Reconcile, not
// another save.
const base::Error kErrCommitUnknown =
    base::Error::sentinel("config save result unknown; reconciliation required");
const base::Error kErrRecoveryPending = base::Error::sentinel("recovery scope binding pending");

namespace {

constexpr size_t kTokenBytes = 32;

}  // namespace

// Holds the commit gate (when one is installed) for the life of a commit.
class Store::GateHold {
 public:
  // A null gate makes the hold do nothing. The mutex is borrowed and must outlive the hold.
  explicit GateHold(std::mutex* gate) : gate_(gate) {
    if (gate_) gate_->lock();
  }
  ~GateHold() {
    if (gate_) gate_->unlock();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  std::mutex* gate_;
};

Store::Store(std::string path, StoreOptions options) : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.fs) options_.fs = &base::default_fs();
  if (!options_.clock) options_.clock = &base::system_clock();
  if (!options_.sync_dir) {
    base::FileSystem* fs = options_.fs;
    options_.sync_dir = [fs](const std::string& dir) { return base::sync_dir(*fs, dir); };
  }
  if (!options_.write) {
    // This default captures `this`, so the store has to stay at one address; Open keeps it behind
    // a unique_ptr.
    options_.write = [this](const std::string& p, std::string_view text) { return DefaultWrite(p, text); };
  }
  if (!options_.random) options_.random = [](size_t n) { return base::random_bytes(n); };
}

// A failed load still returns a store, but with ok_ false, so commits are refused with
// kErrUnusable. A missing file is not a failure.
Store::Opened Store::Open(std::string path, StoreOptions options) {
  Opened opened{std::unique_ptr<Store>(new Store(std::move(path), std::move(options))), base::ok()};
  Store& s = *opened.store;
  // A save killed before its rename leaves a temporary file holding the secrets; it goes at start-up too,
  // not only at the next save. The folder may not exist yet; then there is nothing to remove.
  (void)LockConfigFolder(*s.options_.fs, s.path_);
  auto loaded = LoadConfig(*s.options_.fs, s.path_, /*allow_missing=*/true);
  if (!loaded) {
    opened.status = base::fail(loaded.error());
    return opened;
  }
  s.cfg_ = std::move(*loaded);
  s.ok_ = true;
  return opened;
}

SaveOutcome Store::DefaultWrite(const std::string& path, std::string_view text) {
  return WriteConfigAtomic(*options_.fs, path, text, options_.sync_dir);
}

// Reads cfg_ without locking, so the caller must hold mu_.
bool Store::AccountActive() const { return cfg_.account.Active(options_.clock->now().unix_sec); }

// The restrictions go on a copy. Commits start from cfg_ and not from this view, so the cleared
// provider and the outbound switch are not saved by accident. The caller holds mu_.
Config Store::RuntimeView() const {
  Config view = cfg_.clone();
  if (require_account_ && !AccountActive()) {
    view.assistant_locked = true;
    view.outbound_enabled = false;
    view.generation.provider_id.clear();
  }
  return view;
}

Config Store::Get() const {
  std::shared_lock lock(mu_);
  return RuntimeView();
}

// All three values are read under one lock, so the revision belongs to this configuration and can
// be passed to UpdateCAS.
ConfigSnapshot Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return {RuntimeView(), ok_, revision_};
}

bool Store::Usable() const {
  std::shared_lock lock(mu_);
  return ok_;
}

std::optional<Logging> Store::LogSettings() const {
  std::shared_lock lock(mu_);
  if (!ok_) return std::nullopt;
  return cfg_.logging;
}

bool Store::AssistantAllowed() const {
  std::shared_lock lock(mu_);
  if (!ok_) return false;
  return !require_account_ || AccountActive();
}

void Store::RequireAccount() {
  std::unique_lock lock(mu_);
  require_account_ = true;
}

void Store::Subscribe(Subscriber fn) {
  std::unique_lock lock(mu_);
  subs_.push_back(std::move(fn));
}

// Refused once StartCommit has handed out a gate, since writers holding different mutexes would no
// longer exclude each other.
base::Status Store::SetCommitGate(std::mutex* gate) {
  std::lock_guard lock(gate_mu_);
  if (started_) return base::fail("commit gate must be installed before use");
  gate_ = gate;
  return base::ok();
}

std::mutex* Store::StartCommit() {
  std::lock_guard lock(gate_mu_);
  started_ = true;
  return gate_;
}

CommitResult Store::Update(const Change& change) { return Commit(std::nullopt, change); }

CommitResult Store::UpdateCAS(uint64_t expected_revision, const Change& change) {
  return Commit(expected_revision, change);
}

// `notify` is a copy taken under the lock. Calling it after the block lets a subscriber use Get or
// Update without deadlocking on mu_.
CommitResult Store::Commit(std::optional<uint64_t> expected, const Change& change) {
  std::vector<Subscriber> notify;
  CommitResult result;
  {
    GateHold gate(StartCommit());
    std::unique_lock lock(mu_);
    result = CommitLocked(expected, change, notify);
  }
  for (const Subscriber& fn : notify) fn();
  return result;
}

// Runs with mu_ held exclusively. A failure before Persist leaves cfg_ and revision_ alone. With
// revision 7, UpdateCAS(7) succeeds and returns 8; a second UpdateCAS(7) then gets the conflict
// error along with 8.
CommitResult Store::CommitLocked(std::optional<uint64_t> expected, const Change& change,
                                 std::vector<Subscriber>& notify) {
  if (!ok_) return {revision_, base::fail(kErrUnusable)};
  if (expected && *expected != revision_) return {revision_, base::fail(kErrRevisionConflict)};
  Config next = cfg_.clone();
  if (auto st = change(next); !st) return {revision_, st};
  next.active_recovery = cfg_.active_recovery;  // the callback cannot change the recovery metadata
  // RuntimeView sets this flag for readers, so a change that assigns a configuration obtained from
  // Get must not store it.
  next.assistant_locked = false;
  if (auto st = next.Normalize(); !st) return {revision_, st};
  auto token = options_.random(kTokenBytes);
  if (!token) return {revision_, base::fail(token.error())};
  if (!next.active_recovery)
    next.active_recovery = RecoveryMetadata{1, std::map<std::string, std::string>{}, ""};
  RecoveryMetadata& meta = *next.active_recovery;
  if (!scope_.empty()) {
    (*meta.by_scope)[scope_] = base::hex_encode(*token);
  } else {
    // No scope is bound yet, so the token waits here until SetScopeLocked files it under one.
    meta.pending_unbound_save = base::hex_encode(*token);
  }
  if (auto st = Persist(next, /*business=*/true); !st) return {revision_, st};
  cfg_ = std::move(next);
  ++revision_;
  notify = subs_;
  return {revision_, base::ok()};
}

// Tells three outcomes apart: saved, failed with the old file still in place, or renamed but not
// confirmed. The last makes the store unusable and keeps the record for Reconcile, with `business`
// telling it whether to announce the change.
base::Status Store::Persist(const Config& record, bool business) {
  SaveOutcome out = options_.write(path_, EncodeConfig(record));
  if (out.status) return base::ok();
  if (!out.renamed) return out.status;
  ok_ = false;
  pending_ = PendingCommit{record.clone(), business};
  return base::fail(kErrCommitUnknown);
}

base::Status Store::SetRecoveryScope(std::string_view scope) {
  if (!scope.empty() && !base::valid_sha256_hex(scope)) return base::fail("invalid recovery scope hash");
  GateHold gate(StartCommit());
  std::unique_lock lock(mu_);
  return SetScopeLocked(scope);
}

base::Status Store::SetScopeLocked(std::string_view scope) {
  if (!ok_) return base::fail(kErrUnusable);
  const bool unbound_save = cfg_.active_recovery && !cfg_.active_recovery->pending_unbound_save.empty();
  // With no waiting token, or when the scope is being cleared, nothing on disk has to change.
  if (scope.empty() || !unbound_save) {
    scope_ = std::string(scope);
    return base::ok();
  }
  Config next = cfg_.clone();
  RecoveryMetadata& meta = *next.active_recovery;
  if (!meta.by_scope) meta.by_scope.emplace();
  (*meta.by_scope)[std::string(scope)] = meta.pending_unbound_save;
  meta.pending_unbound_save.clear();
  auto st = Persist(next, /*business=*/false);
  if (st) {
    // An unknown outcome also goes on to set scope_, because the file may already hold the binding
    // and Reconcile does not set the scope. A plain failure returns first, so the old scope stays
    // and the call can be repeated.
    cfg_ = std::move(next);
  } else if (!base::is(st.error(), kErrCommitUnknown)) {
    return st;
  }
  scope_ = std::string(scope);
  return st;
}

// An empty string means that the bound scope has no token recorded. kErrRecoveryPending means that
// the scope is not the bound one or that a token still waits to be filed.
base::Result<std::string> Store::RecoveryToken(std::string_view scope) const {
  std::shared_lock lock(mu_);
  if (!ok_) return base::fail(kErrUnusable);
  if (scope.empty() || scope != scope_) return base::fail(kErrRecoveryPending);
  if (!cfg_.active_recovery) return std::string();
  const RecoveryMetadata& meta = *cfg_.active_recovery;
  if (!meta.pending_unbound_save.empty()) return base::fail(kErrRecoveryPending);
  if (!meta.by_scope) return std::string();
  auto it = meta.by_scope->find(std::string(scope));
  return it == meta.by_scope->end() ? std::string() : it->second;
}

base::Status Store::Reconcile() {
  std::vector<Subscriber> notify;
  base::Status st;
  {
    GateHold gate(StartCommit());
    std::unique_lock lock(mu_);
    st = ReconcileLocked(notify);
  }
  for (const Subscriber& fn : notify) fn();
  return st;
}

base::Status Store::ReconcileLocked(std::vector<Subscriber>& notify) {
  if (!pending_) return ok_ ? base::ok() : base::fail(kErrUnusable);
  // A missing file counts as an error here; accepting it would compare the pending record with
  // defaults.
  auto loaded = LoadConfig(*options_.fs, path_, /*allow_missing=*/false);
  if (!loaded || !(*loaded == pending_->cfg)) return base::fail(kErrCommitUnknown);
  // The folder flush is repeated because the rename is not known to be durable without it. On
  // failure pending_ stays, so Reconcile can be called again.
  if (auto st = options_.sync_dir(base::dir_name(path_)); !st) return base::fail(kErrCommitUnknown);
  cfg_ = std::move(*loaded);
  ok_ = true;
  // Binding a scope changes only recovery metadata, so it neither raises the revision nor wakes
  // subscribers.
  if (pending_->business) {
    ++revision_;
    notify = subs_;
  }
  pending_.reset();
  return base::ok();
}

}  // namespace quornell::config

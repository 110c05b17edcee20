// The configuration store: the one live Config of the assistant and the config.json behind it.
//
// The store loads and checks the file once (Open), hands every reader a deep copy, and commits every change
// through one path: copy, change, normalise, draw a recovery token, save atomically, count the revision,
// then call the subscribers. A save whose rename happened but whose folder flush failed leaves the result
// unknown: the store then refuses every commit and token ("config save result unknown; reconciliation
// required" once, "config unusable" after) until Reconcile() proves the file holds exactly the pending
// record.
//
// Thread safety: every member may be called from any thread. Readers take a shared lock; commits take the
// commit gate (an outside lock, see SetCommitGate) first and the store's write lock second, and release them
// in reverse order. Subscribers run on the committing caller's thread after both locks are released, so a
// subscriber may read the store and commit again. Nothing the store returns shares state with it. The store
// never logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/save.h"
#include "shared/base/clock.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::config {

extern const base::Error kErrUnusable;          // "config unusable"
extern const base::Error kErrRevisionConflict;  // "config revision conflict"
extern const base::Error kErrCommitUnknown;     // "config save result unknown; reconciliation required"
extern const base::Error kErrRecoveryPending;   // "recovery scope binding pending"

struct StoreOptions {
  base::FileSystem* fs = nullptr;  // default_fs() when null
  base::Clock* clock = nullptr;    // system_clock() when null; its wall time decides account activity
  // Flushes a folder; default base::sync_dir. Used after the rename and by Reconcile. The folder is
  // reached through links: a config folder that is a link to the real one must not turn every save into
  // one of unknown result.
  std::function<base::Status(const std::string& dir)> sync_dir;
  // Writes the file's text in place; default WriteConfigAtomic with sync_dir as its folder flush.
  std::function<SaveOutcome(const std::string& path, std::string_view text)> write;
  // Secure random bytes for recovery tokens; default base::random_bytes.
  std::function<base::Result<std::string>(size_t n)> random;
};

struct ConfigSnapshot {
  Config cfg;  // the runtime view, as Get() gives it
  bool usable = false;
  uint64_t revision = 0;
};

// The revision after a commit (the unchanged one on failure) and the commit's status.
struct CommitResult {
  uint64_t revision = 0;
  base::Status status;
};

class Store {
 public:
  // The change callback of a commit: changes the copy it is given; an error cancels the commit.
  using Change = std::function<base::Status(Config&)>;
  using Subscriber = std::function<void()>;

  // Opens the store on `path` and loads the file (a missing file gives the built-in record and writes
  // nothing). The store is returned even when loading failed: it is then unusable, holds the empty record,
  // and the status carries the load error.
  struct Opened {
    std::unique_ptr<Store> store;
    base::Status status;
  };
  static Opened Open(std::string path, StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the live record as drafting sees it: while an account is required and not active the
  // copy has assistant_locked set, outbound off and no drafting provider.
  Config Get() const;
  ConfigSnapshot Snapshot() const;
  bool Usable() const;
  // The logging settings of a usable configuration, nullopt when unusable. A cheap read for the service
  // log, which asks on every line.
  std::optional<Logging> LogSettings() const;
  // Usable, and (once RequireAccount was called) the cloud account active now.
  bool AssistantAllowed() const;
  void RequireAccount();
  void Subscribe(Subscriber fn);

  // Commits a change; UpdateCAS only when `expected_revision` is the current revision.
  CommitResult Update(const Change& change);
  CommitResult UpdateCAS(uint64_t expected_revision, const Change& change);

  // Installs the commit gate, which every commit holds around the store's write lock. `gate` must outlive
  // the store. Fails with "commit gate must be installed before use" after the first commit attempt.
  base::Status SetCommitGate(std::mutex* gate);

  // Binds the recovery scope (empty or 64 lower-case hex digits; empty unbinds).
  base::Status SetRecoveryScope(std::string_view scope);
  // The token of the bound scope; "" when no token was ever drawn.
  base::Result<std::string> RecoveryToken(std::string_view scope) const;
  // Settles a save with an unknown result: succeeds when the file holds exactly the pending record.
  base::Status Reconcile();

 private:
  struct PendingCommit {
    Config cfg;
    bool business = false;  // a settings change (counts a revision) rather than a recovery-only change
  };
  class GateHold;

  Store(std::string path, StoreOptions options);

  Config RuntimeView() const;  // requires mu_
  bool AccountActive() const;  // requires mu_
  std::mutex* StartCommit();
  CommitResult Commit(std::optional<uint64_t> expected, const Change& change);
  CommitResult CommitLocked(std::optional<uint64_t> expected, const Change& change,
                            std::vector<Subscriber>& notify);
  base::Status Persist(const Config& record, bool business);  // requires mu_ held exclusively
  base::Status ReconcileLocked(std::vector<Subscriber>& notify);
  base::Status SetScopeLocked(std::string_view scope);
  SaveOutcome DefaultWrite(const std::string& path, std::string_view text);

  const std::string path_;
  StoreOptions options_;

  mutable std::shared_mutex mu_;
  Config cfg_;
  bool ok_ = false;
  uint64_t revision_ = 1;
  std::vector<Subscriber> subs_;
  std::string scope_;
  std::optional<PendingCommit> pending_;
  bool require_account_ = false;

  std::mutex gate_mu_;
  std::mutex* gate_ = nullptr;
  bool started_ = false;
};

}  // namespace quornell::config

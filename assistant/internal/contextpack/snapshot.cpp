/*
 * Ties a remote snapshot token to an object's lifetime: Open asks the caller for a token, and the
 * destructor hands it back. The caller is kept as a plain pointer, so it must outlive the
 * snapshot.
 */
#include "assistant/internal/contextpack/snapshot.h"

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembler.h"

namespace quornell::contextpack {

base::Result<Snapshot> Snapshot::Open(ToolCaller& caller, const base::Context& ctx, std::string_view consistency,
                                      std::chrono::nanoseconds close_timeout) {
  auto res = caller.Tool(ctx, "open_snapshot", args::OpenSnapshot(consistency));
  if (!res) return base::fail(res.error());
  const Json& v = *res;
  if (!v.is_object()) return base::fail(kErrNoSnapshotToken);
  auto it = v.find("snapshotToken");
  if (it == v.end() || !it->is_string() || it->get<std::string>().empty()) return base::fail(kErrNoSnapshotToken);
  return Snapshot(caller, it->get<std::string>(), close_timeout);
}

Snapshot::Snapshot(Snapshot&& other) noexcept
    : caller_(other.caller_), token_(std::move(other.token_)), close_timeout_(other.close_timeout_) {
  // A null caller marks the moved-from object, whose destructor then does nothing. Without this,
  // returning from Open would close the token while the new holder still uses it.
  other.caller_ = nullptr;
}

Snapshot::~Snapshot() {
  if (caller_ == nullptr) return;
  base::Context fresh = base::Context::detached(close_timeout_);
  (void)caller_->Tool(fresh, "close_snapshot", args::CloseSnapshot(token_));
}

}  // namespace quornell::contextpack

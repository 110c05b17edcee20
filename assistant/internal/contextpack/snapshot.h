// One data snapshot, held for the length of a read: opened with "open_snapshot" and closed with
// "close_snapshot" when the holder goes away, under a fresh context that does not depend on the reader's
// (so a cancelled read still releases it). The close's result is ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "assistant/internal/contextpack/caller.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::contextpack {

class Snapshot {
 public:
  // "open_snapshot" with this consistency ("indexed" or "authority") and the one source "wechat". A call
  // error comes back unchanged; a result without a non-empty `snapshotToken` gives kErrNoSnapshotToken.
  static base::Result<Snapshot> Open(ToolCaller& caller, const base::Context& ctx, std::string_view consistency,
                                     std::chrono::nanoseconds close_timeout);
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  Snapshot(const Snapshot&) = delete;
  ~Snapshot();

  const std::string& token() const { return token_; }

 private:
  Snapshot(ToolCaller& caller, std::string token, std::chrono::nanoseconds close_timeout)
      : caller_(&caller), token_(std::move(token)), close_timeout_(close_timeout) {}
  ToolCaller* caller_;
  std::string token_;
  std::chrono::nanoseconds close_timeout_;
};

}  // namespace quornell::contextpack

// The trigger engine's live-write opener and session over the auto-write coordinator: a generation that
// streams its text into the chat's input field while the model writes it.
//
// The opener computes the ledger scope from the history root function ("default" when there is none or
// it answers empty). Both adapters hold the coordinator by reference; it must outlive them.
#pragma once

#include <memory>
#include <string_view>

#include "assistant/internal/core/autowrite.h"
#include "assistant/internal/service/scope.h"
#include "assistant/internal/trigger/engine.h"

namespace quornell::service {

class LiveWriteSessionAdapter final : public trigger::LiveWriteSession {
 public:
  LiveWriteSessionAdapter(core::AutoWriteCoordinator& coord, std::shared_ptr<core::StreamWriteSession> sess)
      : coord_(coord), sess_(std::move(sess)) {}
  void EnqueueText(std::string text) override { sess_->EnqueueText(text); }
  base::Status Finish(const base::Context& ctx, std::string_view final_text, bool complete) override {
    return coord_.FinishLiveWrite(ctx, sess_, final_text, complete ? "complete" : "partial");
  }
  base::Status Abort(const base::Context& ctx, std::string_view reason) override {
    return coord_.AbortLiveWrite(ctx, sess_, reason);
  }

 private:
  core::AutoWriteCoordinator& coord_;
  const std::shared_ptr<core::StreamWriteSession> sess_;
};

class LiveWriteOpenerAdapter final : public trigger::LiveWriteOpener {
 public:
  LiveWriteOpenerAdapter(core::AutoWriteCoordinator& coord, ScopeFn scope_fn)
      : coord_(coord), scope_fn_(std::move(scope_fn)) {}
  base::Result<std::unique_ptr<trigger::LiveWriteSession>> OpenLiveWrite(const base::Context& ctx,
                                                                         std::string_view conversation_id,
                                                                         std::string_view candidate_id,
                                                                         int64_t expiry_unix_ms) override;

 private:
  core::AutoWriteCoordinator& coord_;
  const ScopeFn scope_fn_;
};

// The auto-write scope: the function's answer, or "default" when there is none or it is empty.
std::string auto_write_scope(const ScopeFn& scope_fn);

}  // namespace quornell::service

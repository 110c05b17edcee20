/*
 * Turns one certificate read into a drafting decision. Check asks the reader, drops an answer that
 * is not about the requested store and conversation, records that the command is known, and lets
 * Judge weigh the rest. Whatever is doubtful becomes "input_pending", so a conversation is
 * admitted only on a complete certificate.
 */
#include "assistant/internal/dataplanectl/input_gate.h"

#include "assistant/internal/dataplanectl/coverage.h"
#include "assistant/internal/dataplanectl/errors.h"

namespace quornell::dataplanectl {
namespace {

InputCheck Pending() { return InputCheck{std::nullopt, true, std::string(kReasonInputPending)}; }

bool ForThisConversation(const ConversationInput& c, const std::string& store, std::string_view id) {
  return c.version == 1 && c.source_id == "wechat" && c.store_id == store && c.conversation_id == id &&
         c.message_commit >= 0;
}

InputCheck Judge(ConversationInput c) {
  if (c.state == "pending") return InputCheck{std::move(c), true, std::string(kReasonInputPending)};
  if (c.state == "rejected") {
    if (c.reason.empty()) return Pending();
    // Copied before `c` is moved into the result, which would leave its reason unspecified.
    std::string reason = c.reason;
    return InputCheck{std::move(c), true, std::move(reason)};
  }
  if (c.state != "ready" || c.account_id.empty()) return Pending();
  if (!c.reason.empty() && c.reason != "window_verified") return Pending();
  // Equal times pass: with a lower bound of 1000 s, 1000 s is admitted and 999.999999999 s is
  // pending.
  if (c.verified_through.is_zero() || c.verified_through < c.lower_bound) return Pending();
  return InputCheck{std::move(c), true, ""};
}

}  // namespace

InputGate::InputGate(InputReader read, StoreIDFn store_id)
    : read_(std::move(read)), store_id_(std::move(store_id)) {}

std::string InputGate::StoreID() const { return store_id_ ? store_id_() : std::string(); }

void InputGate::Remember(const std::string& store, bool legacy) {
  std::lock_guard lock(mu_);
  store_ = store;
  legacy_ = legacy;
}

InputCheck InputGate::Check(const base::Context& ctx, std::string_view id) {
  // Read once, so the request, the comparison and the record all concern the same store even if
  // the event store changes meanwhile.
  const std::string store = StoreID();
  if (store.empty() || id.empty() || !read_) return Pending();
  auto got = read_(ctx, store, id);
  if (!got) {
    if (IsControlError(got.error(), kCodeInputUnsupported)) {
      Remember(store, true);
      return InputCheck{std::nullopt, false, ""};
    }
    if (IsControlError(got.error(), kReasonStoreChanged)) {
      return InputCheck{std::nullopt, true, std::string(kReasonStoreChanged)};
    }
    return Pending();
  }
  if (!ForThisConversation(*got, store, id)) return Pending();
  // Recorded before judging: even a pending or rejected certificate proves the command is known.
  Remember(store, false);
  return Judge(std::move(*got));
}

bool InputGate::Legacy() const {
  // Called before locking, so the callback never runs under the mutex.
  const std::string store = StoreID();
  std::lock_guard lock(mu_);
  return !store.empty() && store == store_ && legacy_;
}

}  // namespace quornell::dataplanectl

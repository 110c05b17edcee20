// The conversation input gate.
//
// Newer data services certify per conversation that its messages are present and verified up to a time
// (the conversation input certificate, "conversation_input"). The gate asks for the certificate, decides
// whether the conversation may be drafted now, and remembers per event store whether the data service is
// a legacy one that does not know the command.
//
// Thread safety: every member may be called from any thread. The lock is held only to record or read the
// remembered store and legacy flag, never while the data service is asked.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::dataplanectl {

// Reads a certificate (store id, conversation id); the service wires Client::ConversationInput.
using InputReader = std::function<base::Result<ConversationInput>(const base::Context&, std::string_view store,
                                                                  std::string_view conversation)>;
// The event store id: the store of the trigger engine's last ready message-event reply, or "".
using StoreIDFn = std::function<std::string()>;

// Outcome of one check. `reason` is empty when the conversation may be drafted; `certificate` is set
// when one supports the result (admitted, pending, or rejected with the data service's reason).
struct InputCheck {
  std::optional<ConversationInput> certificate;
  bool supported = false;
  std::string reason;
};

class InputGate {
 public:
  // `read` and `store_id` may be empty: then every check is "input_pending" (supported).
  InputGate(InputReader read, StoreIDFn store_id);

  // Asks the data service for the certificate of conversation `id` in the current event store.
  // Reasons: "" (certified), "input_pending" (ask again later), "store_changed", or the data service's
  // rejection reason. A data service that does not know the command gives {none, not supported, ""}.
  InputCheck Check(const base::Context& ctx, std::string_view id);
  // Whether the data service of the current event store is known to lack the command. False until a
  // check against this store found the command missing; a change of store forgets it.
  bool Legacy() const;
  // The current event store id ("" when unknown).
  std::string StoreID() const;

 private:
  void Remember(const std::string& store, bool legacy);

  InputReader read_;
  StoreIDFn store_id_;
  mutable std::mutex mu_;
  std::string store_;   // guarded by mu_
  bool legacy_ = false;  // guarded by mu_
};

}  // namespace quornell::dataplanectl

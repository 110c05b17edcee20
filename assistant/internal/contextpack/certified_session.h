// One certified input session: an "authority" snapshot of the data service whose head covers one
// conversation input certificate, and the record of every read made inside it.
//
// The session is also a ToolCaller, so an assembler whose caller is the session reads exactly as it would
// from the data MCP client: the session answers snapshot opening and closing itself, bounds searches of
// the certified conversation to the certified window, clips context windows to it, refuses results the
// snapshot cannot vouch for, and records each message read (a query with a signature of its result, and
// the items as candidate references).
//
// Owned by the one task that opened it; not thread-safe. The destructor closes the snapshot (once, under a
// fresh deadline that does not depend on the owner's context), so every way out releases it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/caller.h"
#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/input_session.h"
#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::dataplanectl {
class InputGate;
}

namespace quornell::contextpack {

class CertifiedSession final : public InputSession, public ToolCaller {
 public:
  // `caller` must stay alive as long as the session; it is used through EnvelopeCaller when it offers it.
  CertifiedSession(ToolCaller& caller, dataplanectl::InputGate& gate, dataplanectl::ConversationInput cert,
                   std::chrono::nanoseconds close_timeout);
  ~CertifiedSession() override;
  CertifiedSession(const CertifiedSession&) = delete;
  CertifiedSession& operator=(const CertifiedSession&) = delete;

  // Sends "open_snapshot" ("authority", ["wechat"]) and keeps the token when the snapshot's bound for the
  // certificate's source and store reaches the certificate's message commit; otherwise closes it and fails
  // with ErrInputPending (a failed call gives an ErrInputPending that carries the failure's text and code).
  base::Status OpenSnapshot(const base::Context& ctx);

  const std::string& snapshot_token() const override { return token_; }
  uint64_t head() const override { return head_ < 0 ? 0 : uint64_t(head_); }
  base::Result<Answer> call(const base::Context& ctx, std::string_view tool, const Json& args) override;
  // The reading face (see the file comment).
  base::Result<Json> Tool(const base::Context& ctx, std::string_view tool, const Json& args) override;
  // Releases the snapshot; a second call does nothing.
  void close();
  // Asks the gate again: the same store, source and account, still ready, not behind the session.
  base::Status finish(const base::Context& ctx);

  const dataplanectl::ConversationInput& cert() const { return cert_; }
  int64_t head_seq() const { return head_; }
  base::Time lower() const { return lower_; }
  void set_lower(base::Time t) { lower_ = t; }
  const std::vector<InputQuery>& queries() const { return queries_; }
  const std::vector<Item>& refs() const { return refs_; }
  dataplanectl::InputGate& gate() { return gate_; }

 private:
  base::Result<Json> Read(const base::Context& ctx, std::string_view tool, Json args);

  ToolCaller& caller_;
  dataplanectl::InputGate& gate_;
  dataplanectl::ConversationInput cert_;
  std::chrono::nanoseconds close_timeout_;
  std::string token_;
  int64_t head_ = 0;
  base::Time lower_;
  std::vector<InputQuery> queries_;
  std::vector<Item> refs_;
};

// The gate's answer read as the session's judgement: ErrInputPending for "" (no certificate),
// "input_pending" and "conversation_input_unsupported", ErrInputRejected for any other reason.
base::Error InputReasonError(std::string_view reason);

}  // namespace quornell::contextpack

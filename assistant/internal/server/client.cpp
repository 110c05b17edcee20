#include "assistant/internal/server/client.h"

#include <sys/socket.h>

#include "shared/base/linesock.h"

namespace quornell::server {

std::string_view kind_name(Kind kind) { return kind == Kind::kIME ? "ime" : "screen"; }

Client::Client(Kind kind, base::UniqueFd conn, const base::Context& parent)
    : kind_(kind), conn_(std::move(conn)), ctx_(parent.child()) {}

void Client::enqueue(std::string line) {
  if (!out_.try_push(std::move(line))) close();
}

void Client::run_writer() {
  for (;;) {
    auto line = out_.pop(ctx_);
    if (!line) return;
    if (!base::write_line(conn_.get(), *line, ctx_)) {
      close();
      return;
    }
  }
}

void Client::close() {
  if (closed_.exchange(true)) return;
  out_.close();
  ctx_.cancel();
  ::shutdown(conn_.get(), SHUT_RDWR);
}

}  // namespace quornell::server

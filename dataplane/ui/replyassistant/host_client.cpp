/*
 * Talks to the host in two numbered line exchanges on one connection: a hello with id 1, then the
 * request with id 2. `call` checks the socket path, settles the deadline and connects, and it
 * sends the request once the hello_ack has listed the needed capability. The public requests go
 * through `call` and differ in what they demand of the reply: a status object, or accepted=true.
 */
#include "dataplane/ui/replyassistant/host_client.h"

#include <algorithm>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/socket_check.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"

namespace quornell::replyassistant {

base::Result<std::string> DefaultHostSocketPath() { return RunFolderPath("host.sock"); }

namespace {

class HostExchange {
 public:
  // The reader's limit leaves out the newline, hence one less than kAdminMaxLine.
  HostExchange(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx), reader_(fd, kAdminMaxLine - 1) {}

  base::Result<HostResponse> round(std::string_view type, int64_t id) {
    base::Json request = base::Json::object();
    request["t"] = type;
    request["id"] = id;
    if (auto st = base::write_line(fd_, base::write_canonical(request), ctx_); !st)
      return base::fail(st.error());
    auto answer = reader_.read_line(ctx_);
    if (!answer) return base::fail("host sent an unreadable response");
    auto doc = base::parse_strict(*answer, base::ReadOptions{.allow_duplicates = true});
    base::Result<HostResponse> resp = doc ? FromJSON<HostResponse>(*doc) : base::fail(doc.error());
    // The hello's answer has a name of its own; other types get a suffix, so "host.status" expects
    // "host.status.result".
    const std::string want = type == "hello" ? "hello_ack" : std::string(type) + ".result";
    // A reply with ok=false still passes here, so that `call` can turn the host's error code into
    // a RemoteError.
    if (!resp || resp->t != want || resp->re != id) return base::fail("host sent an unexpected response");
    return resp;
  }

 private:
  int fd_;
  const base::Context& ctx_;
  base::LineReader reader_;
};

bool listed(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

}  // namespace

base::Result<HostResponse> HostClient::call(const base::Context& ctx, std::string_view type,
                                            std::string_view capability) const {
  if (auto st = validate(SocketPath); !st) return base::fail(st.error());
  base::Clock& clock = Clock ? *Clock : base::system_clock();
  // A deadline of the caller replaces the default and is not capped by it: a caller with 30 s
  // keeps 30 s.
  base::Context xctx = ctx.deadline() ? ctx.child() : ctx.with_timeout(clock, kHostDefaultDeadline);
  auto conn = base::unix_connect(SocketPath, xctx);
  if (!conn) return base::fail(kErrNotRunning);
  HostExchange ex(conn->get(), xctx);
  auto ack = ex.round("hello", 1);
  if (!ack) return ack;
  if (!listed(ack->caps, capability)) return base::fail(kErrUnsupported);
  auto resp = ex.round(type, 2);
  if (!resp) return resp;
  if (!resp->ok) return base::fail(RemoteError(resp->error.empty() ? "unknown_error" : resp->error));
  // The flags come from this connection's hello_ack, replacing whatever the parsed status held for
  // them.
  if (resp->status) {
    resp->status->restartSupported = listed(ack->caps, "host.restart");
    resp->status->screenRecoverySupported = listed(ack->caps, "host.screen.recheck");
  }
  return resp;
}

base::Result<HostStatus> HostClient::Status(const base::Context& ctx) const {
  auto r = call(ctx, "host.status", "host.status");
  if (!r) return base::fail(r.error());
  if (!r->status) return base::fail("host sent no status");
  return std::move(*r->status);
}

base::Status HostClient::RestartBackground(const base::Context& ctx) const {
  auto r = call(ctx, "host.restart", "host.restart");
  if (!r) return base::fail(r.error());
  // An ok reply is not enough: the host must also state that it took the restart on.
  if (!r->accepted) return base::fail("host restart was not acknowledged: accepted=true required");
  return base::ok();
}

base::Status HostClient::RecheckScreenPermission(const base::Context& ctx) const {
  auto r = call(ctx, "host.screen.recheck", "host.screen.recheck");
  if (!r) return base::fail(r.error());
  if (!r->accepted) return base::fail("host screen recheck was not acknowledged: accepted=true required");
  return base::ok();
}

}  // namespace quornell::replyassistant

/*
 * Makes one guarded request to a run-folder socket and returns the reply with the capabilities
 * that were granted. `call` works through checks in a fixed order: the fields and the socket path
 * before connecting, the peer's user before writing, and the grants, the field gate and the pinned
 * instance between the hello and the request. EnvelopeExchange carries both exchanges and turns
 * their failures into error codes. The instance id from the hello_ack ties the request and its
 * reply to one server instance.
 */
#include "dataplane/ui/replyassistant/local_client.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/socket_check.h"
#include "shared/base/digest.h"
#include "shared/base/linesock.h"

namespace quornell::replyassistant {

namespace {

// The first entry is the one `call` insists on; the others are optional extras. For "ime.settings"
// three are asked, and a server that grants just that one is still usable.
std::vector<std::string> asked_caps(std::string_view capability) {
  std::vector<std::string> caps{std::string(capability)};
  if (capability == "ime.settings") {
    caps.emplace_back("ime.candidate-controls");
    caps.emplace_back("ime.shortcut-settings");
  } else if (capability == "admin.media") {
    caps.emplace_back("admin.media.imageInput");
  }
  return caps;
}

bool granted(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The capability a settings field of an input-method save or apply needs beyond "ime.settings".
std::string_view field_gate(std::string_view type, const base::Json& fields) {
  // Other request types have no gate, so reading the settings works without the extra
  // capabilities.
  if (type != "ime.settings.set" && type != "ime.settings.apply") return {};
  auto it = fields.find("field");
  // Without a text in "field" there is nothing to gate, and the request goes to the server as it
  // is.
  if (it == fields.end() || !it->is_string()) return {};
  const std::string& f = it->get_ref<const std::string&>();
  if (f == "candidateMode" || f == "candidateTab" || f == "candidateAutoExpand")
    return "ime.candidate-controls";
  if (f == "generateShortcut") return "ime.shortcut-settings";
  return {};
}

// One line each way on a connection, with the envelope's error codes.
class EnvelopeExchange {
 public:
  // The floor of 16 keeps the subtraction from wrapping: a limit of 0 would otherwise become the
  // largest size_t and lift the bound.
  EnvelopeExchange(int fd, const base::Context& ctx, size_t answer_limit)
      : fd_(fd), ctx_(ctx), reader_(fd, std::max<size_t>(answer_limit, 16) - 1) {}

  base::Result<LocalReply> round(const base::Json& object, std::string_view want_t, int64_t id) {
    auto line = base::try_write_canonical(object);
    // The added 1 is the newline: 65535 bytes of JSON still fit, 65536 do not. Nothing has been
    // written at this point.
    if (!line || line->size() + 1 > kLocalMaxRequestLine) return base::fail(CodeError("invalid_request"));
    // A failed write may have sent part of the line, so the outcome is reported as unconfirmed.
    if (auto st = base::write_line(fd_, *line, ctx_); !st)
      return base::fail(CodeError("request_unconfirmed"));
    auto answer = reader_.read_line(ctx_);
    if (!answer) return base::fail(CodeError("response_unavailable"));
    auto doc = base::parse_strict(*answer, base::ReadOptions{.allow_duplicates = true});
    base::Result<LocalReply> reply = doc ? FromJSON<LocalReply>(*doc) : base::fail(doc.error());
    if (!reply || reply->t != want_t || reply->re != id) return base::fail(CodeError("invalid_response"));
    if (!reply->ok) return base::fail(RemoteError(reply->error.empty() ? "invalid_response" : reply->error));
    return reply;
  }

 private:
  int fd_;
  const base::Context& ctx_;
  base::LineReader reader_;
};

}  // namespace

base::Result<LocalReply> LocalClient::call(const base::Context& ctx, std::string_view capability,
                                           std::string_view type, const base::Json& fields, bool long_request,
                                           size_t answer_limit) const {
  if (!fields.is_null() && !fields.is_object()) return base::fail(CodeError("invalid_request"));
  if (auto st = validate(SocketPath); !st) return base::fail(st.error());
  if (auto st = CheckSocketFolderAndPath(SocketPath); !st) return base::fail(st.error());

  base::Clock& clock = Clock ? *Clock : base::system_clock();
  // The time-out covers connecting and both exchanges together, not each step.
  base::Context cctx = ctx.with_timeout(clock, long_request ? kLocalLongTimeout : kLocalTimeout);
  auto conn = base::unix_connect(SocketPath, cctx);
  if (!conn) return base::fail(kErrNotRunning);
  auto peer = base::peer_cred(conn->get());
  // Comes before the hello, so a peer running as another user receives no data.
  if (!peer || peer->uid != ::geteuid()) return base::fail(CodeError("unsafe_peer"));

  const std::string client_instance = NewRequestID();
  if (client_instance.empty()) return base::fail(CodeError("request_unconfirmed"));
  const std::vector<std::string> asked = asked_caps(capability);
  EnvelopeExchange ex(conn->get(), cctx, answer_limit);

  base::Json hello = base::Json::object();
  hello["t"] = "hello";
  hello["id"] = 1;
  hello["caps"] = asked;
  hello["instanceId"] = client_instance;
  auto ack = ex.round(hello, "hello_ack", 1);
  if (!ack) return ack;
  // An empty instance id counts as unsupported, since the request could not name the server it is
  // meant for.
  if (!granted(ack->caps, capability) || ack->instanceId.empty()) return base::fail(kErrUnsupported);

  const base::Json no_fields = base::Json::object();
  const base::Json& extra = fields.is_object() ? fields : no_fields;
  // Refused here without sending the request, yet as a RemoteError, so callers handle it like a
  // refusal by the server.
  if (std::string_view gate = field_gate(type, extra); !gate.empty() && !granted(ack->caps, gate))
    return base::fail(RemoteError("unsupported_capability"));
  // Compared before the request goes out, so another instance does not act on it.
  if (!ExpectedInstance.empty() && ExpectedInstance != ack->instanceId)
    return base::fail(CodeError("state_changed"));

  base::Json request = base::Json::object();
  request["t"] = type;
  request["id"] = 2;
  request["instanceId"] = ack->instanceId;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // These three keys belong to the envelope; a field of the same name would overwrite the values
    // set above.
    if (it.key() == "t" || it.key() == "id" || it.key() == "instanceId")
      return base::fail(CodeError("invalid_request"));
    request[it.key()] = it.value();
  }
  auto reply = ex.round(request, std::string(type) + ".result", 2);
  if (!reply) return reply;
  // A reply may leave its instance id out, but one that names a different instance is rejected.
  if (!reply->instanceId.empty() && reply->instanceId != ack->instanceId)
    return base::fail(CodeError("state_changed"));
  reply->instanceId = ack->instanceId;
  // The reply's own caps are replaced by the asked ones found in the hello_ack; grants that were
  // not asked for are dropped.
  reply->caps.clear();
  for (const std::string& c : asked)
    if (granted(ack->caps, c)) reply->caps.push_back(c);
  return reply;
}

base::Result<std::string> LocalSocket(std::string_view name) {
  // The whole name is compared, so a name with path parts such as "../admin.sock" cannot lead out
  // of the run folder.
  if (name != "host.sock" && name != "admin.sock" && name != "ime-settings.sock")
    return base::fail(CodeError("invalid_request"));
  return RunFolderPath(name);
}

std::string NewRequestID() { return base::random_uuid().value_or(""); }

base::Result<int64_t> MonotonicMillis() {
  // The kit's reading of CLOCK_MONOTONIC_RAW gives 0 when the clock cannot be read; a machine that has
  // been up for less than a millisecond does not run the settings app.
  int64_t ms = base::system_clock().raw_mono_ms();
  if (ms <= 0) return base::fail(CodeError("clock_unavailable"));
  return ms;
}

}  // namespace quornell::replyassistant

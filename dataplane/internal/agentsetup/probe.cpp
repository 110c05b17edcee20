// The MCP probe of an installed quornell-mcp: initialize, the tool catalogue and get_server_info, over
// the server's standard input and output, with its standard error kept as a short tail for messages.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"
#include "shared/base/process.h"
#include "shared/base/text.h"

namespace quornell::agentsetup {

using base::fail;
using base::Json;

namespace {

constexpr size_t kTailBytes = 2048;
constexpr size_t kMaxAnswerLine = 2 * 1024 * 1024;
// The server must offer exactly these names, in any order. The array's size is also the expected
// count and the number of tools reported on success, so a change to the server's tools has to be
// made here too.
constexpr std::array<std::string_view, 8> kCatalogue = {
    "get_server_info", "open_snapshot",        "close_snapshot",     "list_conversations",
    "search_messages", "hybrid_search",        "get_message_versions", "get_message_context"};

// The last bytes the server wrote to its standard error.
class TailBuffer {
 public:
  void write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    // Drops the oldest bytes: 2000 held plus 100 new make 2100, so the first 52 go.
    if (data_.size() > kTailBytes) data_.erase(0, data_.size() - kTailBytes);
  }
  std::string tail() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Reads what the pipe holds now into the tail; false at its end or on an error. Reads are serialised so
// that the tail keeps the order of the bytes even when the prober pumps alongside the drain task.
bool pump(int fd, TailBuffer& tail, std::mutex& read_mu) {
  std::lock_guard lock(read_mu);
  char buf[4096];
  // Relies on a non-blocking descriptor, because EAGAIN is what says "empty but still open". A
  // blocking read would wait here with the lock held and stall the other reader.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      tail.write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the end of the pipe and gives false, as does an error other than
    // EAGAIN.
    return n < 0 && errno == EAGAIN;
  }
}

// Empties the pipe first and then waits for more. It ends when the pipe closes or fails, or when
// the wait is broken off through `stop`.
void drain_into(int fd, const base::Context& stop, TailBuffer& tail, std::mutex& read_mu) {
  while (pump(fd, tail, read_mu) && base::poll_fd(stop, fd, POLLIN)) {
  }
}

// Speaks line-delimited JSON-RPC with one request outstanding at a time. It keeps references to
// the child and the context, so both must outlive it, and one reader serves all calls.
class Session {
 public:
  Session(base::Child& child, const base::Context& ctx) : child_(child), ctx_(ctx), reader_(child.stdout_fd(), kMaxAnswerLine) {}

  Status send(const Json& message) {
    std::string line = base::write_canonical(message) + "\n";
    return base::write_pipe(child_.stdin_fd(), line, ctx_).status;
  }

  // The result of one request.
  Result<Json> call(int64_t id, const std::string& method, Json params) {
    if (!send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}))
      return fail("MCP stopped responding during " + method);
    for (;;) {
      // A failed read, including one ended by the context, is reported under the method that was
      // waiting.
      auto line = reader_.read_line(ctx_);
      if (!line) return fail("MCP stopped responding during " + method);
      // Parsing with exceptions turned off marks bad input as discarded instead of throwing.
      Json answer = Json::parse(*line, nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) return fail("invalid MCP response");
      auto it = answer.find("id");
      // Messages without an id are notifications, such as log lines, and may come before the
      // reply.
      if (it == answer.end() || it->is_null()) continue;
      // With one request outstanding, another id cannot belong to it: 99 in reply to request 2
      // ends the probe. The type is tested first because get would throw on a string.
      if (!it->is_number_integer() || it->get<int64_t>() != id) return fail("unexpected MCP response");
      if (answer.contains("error")) return fail("MCP method " + method + " failed");
      auto result = answer.find("result");
      // A reply without a result becomes null, which each caller then rejects because it is not an
      // object.
      return result == answer.end() ? Json() : *result;
    }
  }

 private:
  base::Child& child_;
  const base::Context& ctx_;
  base::LineReader reader_;
};

// The right count, known names and no repeats together prove that the set is complete, so missing
// names need no search of their own.
Status check_catalogue(const Json& result) {
  const Json* tools = result.is_object() ? base::find_member(result, "tools") : nullptr;
  if (!tools || !tools->is_array() || tools->size() != kCatalogue.size()) return fail("MCP tool catalogue incomplete");
  std::vector<std::string> seen;
  for (const auto& tool : *tools) {
    const Json* name = tool.is_object() ? base::find_member(tool, "name") : nullptr;
    if (!name || !name->is_string()) return fail("unexpected MCP tool catalogue");
    std::string n = name->get<std::string>();
    if (std::find(kCatalogue.begin(), kCatalogue.end(), n) == kCatalogue.end() ||
        std::find(seen.begin(), seen.end(), n) != seen.end())
      return fail("unexpected MCP tool catalogue");
    seen.push_back(std::move(n));
  }
  return base::ok();
}

// The defaults stand for absent members. As `ok` starts false, a reply that lacks it never counts
// as success.
struct ServerInfo {
  bool is_error = false, ok = false, has_error = false, retryable = false;
  std::string code, message;
  int64_t imported = 0;
};

// False means a member is present with the wrong type. An absent or null member returns true and
// leaves `out` as it was.
template <typename T>
bool member_as(const Json& obj, std::string_view key, T& out) {
  const Json* v = base::find_member(obj, key);
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
  } else {
    if (!v->is_number_integer()) return false;
  }
  out = v->get<T>();
  return true;
}

Result<ServerInfo> decode_server_info(const Json& result) {
  ServerInfo info;
  if (!result.is_object() || !member_as(result, "isError", info.is_error)) return fail("MCP server info unavailable");
  const Json* content = base::find_member(result, "structuredContent");
  // Without structured content, neither `ok` nor `has_error` is set, and run_probe reports the
  // information as unavailable.
  if (!content || content->is_null()) return info;
  if (!content->is_object() || !member_as(*content, "ok", info.ok)) return fail("MCP server info unavailable");
  if (const Json* err = base::find_member(*content, "error"); err && !err->is_null()) {
    if (!err->is_object() || !member_as(*err, "code", info.code) || !member_as(*err, "message", info.message) ||
        !member_as(*err, "retryable", info.retryable))
      return fail("MCP server info unavailable");
    info.has_error = true;
  }
  if (const Json* data = base::find_member(*content, "data"); data && !data->is_null()) {
    if (!data->is_object() || !member_as(*data, "importedMessages", info.imported))
      return fail("MCP server info unavailable");
  }
  return info;
}

// What the server has written to its standard error so far.
struct StderrTail {
  int fd;
  TailBuffer& buffer;
  std::mutex& read_mu;
  std::string now() const {
    // The server may have written its complaint just before answering, and the drain thread may
    // not have read it yet. Pumping here as well gets it into the message.
    pump(fd, buffer, read_mu);
    return buffer.tail();
  }
};

// The order is fixed by the protocol: initialize, the initialized notification, and only then
// requests for tools. Nothing is retried except get_server_info, and that only while the server
// calls its error retryable.
Result<ProbeResult> run_probe(Session& session, const base::Context& limit, base::Clock& clock, const StderrTail& tail) {
  auto init = session.call(1, "initialize",
                           Json{{"protocolVersion", "2025-06-18"},
                                {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "quornell-agent-setup"}, {"version", "1"}}}});
  if (!init) return fail(init.error());
  const Json* info = init->is_object() ? base::find_member(*init, "serverInfo") : nullptr;
  const Json* name = info && info->is_object() ? base::find_member(*info, "name") : nullptr;
  const Json* version = info && info->is_object() ? base::find_member(*info, "version") : nullptr;
  if (!name || !name->is_string() || !version || !version->is_string())
    return fail("invalid MCP initialize serverInfo: name and version must be strings");
  // A notification has no id and gets no reply, so it is sent without waiting; call would block
  // here.
  if (!session.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}))
    return fail("MCP stopped responding during notifications/initialized");
  auto tools = session.call(2, "tools/list", Json::object());
  if (!tools) return fail(tools.error());
  if (auto s = check_catalogue(*tools); !s) return fail(s.error());
  // Ids 1 and 2 are used up above. Each attempt takes a new one, so a reply is matched to its own
  // attempt.
  for (int64_t id = 3;; ++id) {
    auto result = session.call(id, "tools/call", Json{{"name", "get_server_info"}, {"arguments", Json::object()}});
    if (!result) return fail(result.error());
    auto decoded = decode_server_info(*result);
    if (!decoded) return fail(decoded.error());
    if (!decoded->is_error && decoded->ok) return ProbeResult{static_cast<int>(kCatalogue.size()), decoded->imported};
    if (!decoded->has_error) return fail("MCP server info unavailable");
    if (!decoded->retryable) {
      std::string stderr_tail = base::trim_space(tail.now());
      std::string suffix = stderr_tail.empty() ? "" : " (MCP stderr: " + stderr_tail + ")";
      return fail("MCP server info unavailable: " + decoded->code + ": " + decoded->message + suffix);
    }
    // The sleep fails once the limit ends, and the last retryable error is reported instead of a
    // bare timeout.
    if (!base::sleep(clock, limit, std::chrono::seconds(1)))
      return fail("MCP server info unavailable after waiting: " + decoded->code + ": " + decoded->message);
  }
}

}  // namespace

Result<ProbeResult> Probe(const base::Context& ctx, const Server& server, const ProbeOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  // One limit spans the handshake and all retries; it is not renewed per request.
  base::Context limit = ctx.with_timeout(clock, options.limit);
  base::SpawnOptions spawn;
  spawn.path = server.Command;
  spawn.args = server.Args;
  spawn.inherit_env = true;
  spawn.err = base::Stdio::kPipe;
  auto child = base::Child::spawn(spawn);
  if (!child) return fail(child.error());
  TailBuffer tail;
  // Deliberately not derived from `ctx` or `limit`: draining has to go on when those end, until
  // the child has been reaped.
  base::Context stop = base::Context::background().child();
  base::UniqueFd err = (*child)->take_stderr();
  std::mutex read_mu;
  // Without a reader, a server that fills the standard error pipe would block on writing and never
  // answer. The thread uses the locals above by reference, so it must be joined before they go out
  // of scope.
  std::thread drainer([&] { drain_into(err.get(), stop, tail, read_mu); });

  Session session(**child, limit);
  auto result = run_probe(session, limit, clock, StderrTail{err.get(), tail, read_mu});

  (*child)->take_stdin().reset();
  limit.cancel();
  (*child)->kill();
  (void)(*child)->wait();
  // A process started by the server may still hold the pipe open after the kill, so its end may
  // never be seen. Cancelling first makes sure the join returns.
  stop.cancel();
  drainer.join();
  return result;
}

}  // namespace quornell::agentsetup

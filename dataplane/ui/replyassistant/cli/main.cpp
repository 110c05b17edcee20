// quornell-settings-client: one call of the settings app's socket clients, against the sockets of the run
// folder under HOME, for tests that drive the real programs.
//
//   quornell-settings-client admin status|config|history|health
//   quornell-settings-client admin set-config PATCH-JSON
//   quornell-settings-client host status
//   quornell-settings-client local SOCKET-NAME CAPABILITY TYPE [FIELDS-JSON] [--long]
//   quornell-settings-client readiness
//
// Prints the result as one JSON object and exits 0, or prints {"error": text} and exits 1 (2 for bad
// arguments).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/host_client.h"
#include "dataplane/ui/replyassistant/local_client.h"
#include "dataplane/ui/replyassistant/readiness.h"
#include "shared/base/json.h"

namespace {

namespace ra = quornell::replyassistant;
using quornell::base::Json;

// Returns the success exit code. Callers that print an error use the comma operator to return 1 or
// 2 instead.
int print(const Json& value) {
  std::printf("%s\n", quornell::base::write_canonical(value).c_str());
  return 0;
}

// Prints failures on standard output too, so a test reads one JSON object in either case and tells
// them apart by the exit code or the "error" key.
template <typename T>
int print(const quornell::base::Result<T>& r) {
  if (!r) {
    print(Json{{"error", r.error().message()}});
    return 1;
  }
  // A void result has no value to convert, so that branch must be discarded at compile time;
  // success prints {}.
  if constexpr (std::is_void_v<T>) {
    return print(Json::object());
  } else {
    return print(ra::ToJSON(*r));
  }
}

quornell::base::Result<Json> parse(std::string_view text) { return quornell::base::parse_strict(text); }

// Expects the arguments after "admin". main has checked that at least one is there, which makes
// args[0] valid.
int admin(const std::vector<std::string>& args, const quornell::base::Context& ctx) {
  auto path = ra::DefaultSocketPath();
  if (!path) return print(Json{{"error", path.error().message()}}), 1;
  ra::Client client{.SocketPath = *path};
  const std::string& cmd = args[0];
  if (cmd == "status") return print(client.Status(ctx));
  if (cmd == "config") return print(client.Config(ctx));
  if (cmd == "history") return print(client.HistoryList(ctx, {}));
  if (cmd == "health") return print(client.HistoryHealthGet(ctx));
  if (cmd == "set-config" && args.size() == 2) {
    auto doc = parse(args[1]);
    // Text that does not parse and a document that is not a patch both exit with 2 before any
    // connection. A patch that the client or assistant refuses exits with 1.
    auto patch = doc ? ra::FromJSON<ra::Patch>(*doc) : quornell::base::fail(doc.error());
    if (!patch) return print(Json{{"error", patch.error().message()}}), 2;
    return print(client.SetConfig(ctx, *patch));
  }
  return 2;
}

// The arguments are the socket name, the capability and the request type, followed by optional
// ones.
int local(const std::vector<std::string>& args, const quornell::base::Context& ctx) {
  if (args.size() < 3) return 2;
  auto path = ra::LocalSocket(args[0]);
  if (!path) return print(Json{{"error", path.error().message()}}), 1;
  Json fields = Json::object();
  bool long_request = false;
  // --long may stand before or after the fields. If several JSON arguments are given, the last one
  // replaces the earlier ones.
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--long") {
      long_request = true;
      continue;
    }
    auto doc = parse(args[i]);
    if (!doc) return 2;
    fields = *doc;
  }
  ra::LocalClient client{.SocketPath = *path};
  return print(client.call(ctx, args[1], args[2], fields, long_request, 65536));
}

// The readiness request as the reply-assistant service makes it, and its summary.
int readiness(const quornell::base::Context& ctx) {
  auto path = ra::LocalSocket("admin.sock");
  if (!path) return print(Json{{"error", path.error().message()}}), 1;
  ra::LocalClient client{.SocketPath = *path};
  // A steady clock is not affected by changes to the system time. The measured span covers the
  // whole call and is passed to the summary even when the call failed.
  auto start = std::chrono::steady_clock::now();
  auto reply = client.call(ctx, "admin.readiness", "admin.readiness.get", Json::object(), false, 65536);
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::optional<ra::Readiness> report;
  // A report counts only if it names the same instance as the reply that carried it. Otherwise the
  // summary is made from an empty report, as after a failed call.
  if (reply && reply->readiness && reply->readiness->instanceId == reply->instanceId)
    report = reply->readiness;
  Json out = Json{{"summary", ra::ToJSON(ra::SummarizeReadiness(report, elapsed))}};
  if (reply) {
    out["reply"] = ra::ToJSON(*reply);
  } else {
    // A failed call is still a valid result here: the summary is printed with the error beside it
    // and the exit code is 0. Only a missing socket path exits with 1.
    out["error"] = reply.error().message();
  }
  return print(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quornell::base::Context ctx = quornell::base::Context::background();
  // The command word is dropped before passing the rest on, so the helpers count their arguments
  // from 0.
  if (args.size() >= 2 && args[0] == "admin") return admin({args.begin() + 1, args.end()}, ctx);
  if (args.size() == 2 && args[0] == "host" && args[1] == "status") {
    auto path = ra::DefaultHostSocketPath();
    if (!path) return print(Json{{"error", path.error().message()}}), 1;
    return print(ra::HostClient{.SocketPath = *path}.Status(ctx));
  }
  if (args.size() >= 2 && args[0] == "local") return local({args.begin() + 1, args.end()}, ctx);
  if (args.size() == 1 && args[0] == "readiness") return readiness(ctx);
  // Usage goes to standard error, so standard output carries nothing but JSON.
  std::fprintf(stderr, "usage: quornell-settings-client admin|host|local|readiness ...\n");
  return 2;
}

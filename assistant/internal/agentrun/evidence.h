// The per-run evidence socket: quornell-mcp reports every tool call of the agent and its result here as
// nonce-stamped JSON lines, and each is answered with an acknowledgement.
//
//   auto rx = evidenceReceiver::start(layout.tmp);     // <tmp>/evidence-XXXXXX/read.sock, 0600
//   rx->setHandlers({.verify = ..., .guard = ...});     // before the agent starts
//   ... the agent runs, quornell-mcp connects with rx->path() and rx->nonce() ...
//   auto reads = rx->finish();                          // the reads in call order, or ErrProtocol
//   rx->close();                                        // also done by the destructor
//
// Frames: {"nonce","kind":"hello","seq":0}, then per tool call {"kind":"call","seq":n,"name","args"} and
// {"kind":"result","seq":n,"payload"}, and finally {"kind":"seal","calls":n}. Acknowledgements:
// {"nonce","kind":"ack","seq"[,"payload": the read's safe projection]}; a seal is not acknowledged. One
// connection is served at a time; a later connection continues the numbering of the reads. The first
// breach ends serving for good, and finish() then reports ErrProtocol (the cause is not passed on).
//
// Serving runs on a task of its own. The lock is held while a frame is accepted, including the calls to
// verify and relay, but not while the guard runs or an acknowledgement is written. finish() and close()
// may be called from any one task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/evidence.h"
#include "assistant/internal/contextpack/pack.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/linesock.h"
#include "shared/base/task.h"

namespace quornell::agentrun {

struct evidenceHandlers {
  std::function<base::Status(const contextpack::ToolRead&)> verify;                           // certify a read
  std::function<base::Result<contextpack::ToolRead>(const contextpack::ToolRead&)> relay;     // prove and project
  contextpack::ReleaseGuard guard;  // runs the acceptance and acknowledgement of each result
};

struct evidenceLimits {
  size_t maxLine = 33554432;                    // bytes of one frame line
  std::chrono::milliseconds ackTimeout{5000};   // to write one acknowledgement
  std::chrono::milliseconds drain{1000};        // for the open connection's last lines at finish()
};

class evidenceReceiver {
 public:
  // Makes "evidence-…" (0700) in `parent`, the nonce and the socket, and starts serving. Any failure
  // removes the folder and is ErrIsolation (also for a socket path beyond the address limit).
  static base::Result<std::unique_ptr<evidenceReceiver>> start(const std::string& parent,
                                                               evidenceLimits limits = {});
  ~evidenceReceiver();
  evidenceReceiver(const evidenceReceiver&) = delete;
  evidenceReceiver& operator=(const evidenceReceiver&) = delete;

  const std::string& path() const { return path_; }
  const std::string& nonce() const { return nonce_; }
  const std::string& dir() const { return dir_; }

  // Relay takes precedence over verify. Set before the agent starts.
  void setHandlers(evidenceHandlers handlers);

  // Stops accepting, gives an open connection its drain time, waits for serving to end, and returns the
  // reads in order. ErrProtocol when no hello came, a breach was recorded, or a read lacks its result.
  base::Result<std::vector<contextpack::ToolRead>> finish();

  // Ends serving at once and removes the folder with the socket. Safe to call more than once.
  void close();

  struct Started;
  evidenceReceiver(const Started&, std::string dir, std::string nonce, base::UnixListener listener,
                   evidenceLimits limits);

 private:
  struct frame;
  struct entry {
    contextpack::ToolRead read;
    bool answered = false;
  };
  enum class Outcome { kNext, kClosed, kEnd };

  void serve();
  Outcome serveConnection(base::UniqueFd fd);
  // Accepts one frame under the lock; sets `ack` to the acknowledgement line when one is due.
  base::Status acceptFrame(const frame& f, std::string& ack);
  base::Status acceptResult(const frame& f, std::string& ack);
  void fail(const base::Error& err);
  std::string ackLine(int64_t seq, const nlohmann::ordered_json* payload) const;

  const std::string dir_, path_, nonce_;
  const evidenceLimits limits_;
  base::UnixListener listener_;  // used by the serving task only, until it has ended

  base::Context stop_;    // close(): everything ends
  base::Context accept_;  // finish(): no further connection
  base::Context drain_;   // finish() + drain: the open connection's reads end
  base::Subscription drainTimer_;
  base::Context drainDeadline_;
  base::TaskGroup tasks_;

  std::mutex mu_;
  evidenceHandlers handlers_;
  std::map<int64_t, entry> reads_;
  int64_t next_ = 1;
  int64_t connNext_ = 1;
  int64_t connBase_ = 0;
  bool connHello_ = false;
  bool connSealed_ = false;
  bool hello_ = false;
  base::Error failure_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace quornell::agentrun

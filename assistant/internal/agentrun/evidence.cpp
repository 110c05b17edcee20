/*
 * Runs a Unix socket on which one peer at a time reports tool calls and results, and turns them
 * into an ordered list of reads. start() builds the folder, nonce and listener and spawns serve(),
 * which hands each connection to serveConnection(); that decodes lines and passes them to
 * acceptFrame() for checking, recording and acknowledging. Calls are stored in a map under
 * run-wide numbers, while the peer counts from 1 on each connection. The serving task shares this
 * state with the owner under mu_, and finish() or close() must join that task before the listener
 * is closed.
 */
#include "assistant/internal/agentrun/evidence.h"

#include <stdlib.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "assistant/agentprofile/profile.h"
#include "assistant/internal/agentrun/errors.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::agentrun {

// Only declared in the header, so code outside this file cannot create one. That keeps the
// constructor, which must be public for std::make_unique, reachable through start() alone.
struct evidenceReceiver::Started {};

// Absent strings stay empty and absent numbers or JSON values stay unset, so that acceptFrame()
// can refuse a missing field separately from a zero or a JSON null.
struct evidenceReceiver::frame {
  std::string nonce, kind, name;
  std::optional<int64_t> seq, calls;
  std::optional<base::Json> args, payload;
};

namespace {

constexpr std::string_view kToolPrefix = "mcp__quornell__";

base::Status invalidFrame() { return base::fail(ErrProtocol); }

// The error_code overload reports failure without throwing a filesystem error, which matters
// because the destructor reaches this through close().
void removeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool readInt(const base::Json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  // nlohmann counts unsigned values as integers too, so the upper bound is tested before the
  // conversion; 9223372036854775808 would otherwise turn negative. A float such as 1.0 is refused
  // as well.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

bool readFrameString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A template because evidenceReceiver::frame is private: a free function may not name the type but
// can deduce it. An absent key is no decoding error here; which fields a kind needs is decided in
// acceptFrame() and acceptResult().
template <class Frame>
bool decodeFrame(const std::string& line, Frame& f) {
  base::ReadOptions options;
  options.max_depth = 256;  // tool payloads nest deeper than records of our own
  auto json = base::parse_strict(line, options);
  if (!json || !json->is_object()) return false;
  if (!readFrameString(*json, "nonce", f.nonce) || !readFrameString(*json, "kind", f.kind) ||
      !readFrameString(*json, "name", f.name) || !readInt(*json, "seq", f.seq) || !readInt(*json, "calls", f.calls)) {
    return false;
  }
  if (auto it = json->find("args"); it != json->end()) f.args = *it;
  if (auto it = json->find("payload"); it != json->end()) f.payload = *it;
  return true;
}

}  // namespace

base::Result<std::unique_ptr<evidenceReceiver>> evidenceReceiver::start(const std::string& parent,
                                                                        evidenceLimits limits) {
  std::string dir = parent + "/evidence-XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on dir holds the real folder name.
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::fail(because(ErrIsolation, base::os_error("mkdtemp", dir, errno)));
  }
  const std::string path = dir + "/read.sock";
  // Equality is refused too, because sun_path also needs room for the terminating NUL: with 108
  // bytes, as on Linux, the longest path is 107 characters.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    removeDir(dir);
    return base::fail(because(ErrIsolation, base::Error("evidence socket path " + path + " is too long")));
  }
  auto nonce = base::random_hex(32);
  if (!nonce) {
    removeDir(dir);
    return base::fail(because(ErrIsolation, nonce.error()));
  }
  auto listener = base::UnixListener::listen(path);
  if (!listener) {
    removeDir(dir);
    return base::fail(because(ErrIsolation, listener.error()));
  }
  auto rx = std::make_unique<evidenceReceiver>(Started{}, std::move(dir), std::move(*nonce), std::move(*listener),
                                               limits);
  // The task keeps a raw pointer to the receiver. It stays valid because the destructor calls
  // close(), which joins the task before any member is destroyed.
  rx->tasks_.spawn([r = rx.get()] { r->serve(); });
  return rx;
}

// Members are initialized in declaration order, so path_ can read dir_, and accept_ and drain_ can
// be made as children of stop_.
evidenceReceiver::evidenceReceiver(const Started&, std::string dir, std::string nonce, base::UnixListener listener,
                                   evidenceLimits limits)
    : dir_(std::move(dir)),
      path_(dir_ + "/read.sock"),
      nonce_(std::move(nonce)),
      limits_(limits),
      listener_(std::move(listener)),
      stop_(base::Context::background().child()),
      accept_(stop_.child()),
      drain_(stop_.child()) {}

evidenceReceiver::~evidenceReceiver() { close(); }

void evidenceReceiver::setHandlers(evidenceHandlers handlers) {
  std::lock_guard lock(mu_);
  handlers_ = std::move(handlers);
}

// Keeps the first error only; later ones are usually consequences of it.
void evidenceReceiver::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (failure_.empty()) failure_ = err;
}

void evidenceReceiver::serve() {
  for (;;) {
    auto fd = listener_.accept(accept_);
    if (!fd) {
      // finish() and close() both end accept_, so an accept error after that is the normal way out
      // and not a failure.
      if (!accept_.done()) fail(because(ErrProtocol, fd.error()));
      return;
    }
    if (serveConnection(std::move(*fd)) == Outcome::kEnd) return;
  }
}

evidenceReceiver::Outcome evidenceReceiver::serveConnection(base::UniqueFd fd) {
  {
    std::lock_guard lock(mu_);
    connHello_ = connSealed_ = false;
    connNext_ = 1;
    // Calls on this connection are stored from connBase_ + 1. After a first connection with two
    // calls next_ is 3, so connBase_ becomes 2 and the new connection's call 1 is stored as read
    // 3.
    connBase_ = next_ - 1;
  }
  base::LineReader reader(fd.get(), limits_.maxLine);
  for (;;) {
    auto line = reader.read_line(drain_);
    if (!line) {
      // Only an end of stream between two lines lets serve() take another connection; one that
      // cuts a line short is recorded as a failure.
      if (base::is(line.error(), base::kErrEOF) && !base::is(line.error(), base::kErrPartialLine)) {
        return Outcome::kNext;
      }
      if (!drain_.done() && !stop_.done()) fail(because(ErrProtocol, line.error()));
      return Outcome::kEnd;  // the end-of-run deadline or close() is no failure of the peer
    }
    frame f;
    if (!decodeFrame(*line, f)) {
      fail(because(ErrProtocol, base::Error("undecodable evidence frame")));
      return Outcome::kEnd;
    }
    // Acceptance and acknowledgement form one step so that a guard can enclose both. acceptFrame()
    // releases mu_ on return, which keeps a slow peer from holding the lock during the write.
    const contextpack::ReleaseStep step = [&]() -> base::Status {
      std::string ack;
      if (auto st = acceptFrame(f, ack); !st) return st;
      if (ack.empty()) return base::ok();
      // The timeout hangs off stop_ and not drain_, so close() can interrupt a stalled write,
      // whereas finish() may wait up to ackTimeout for it.
      auto st = base::write_line(fd.get(), ack, stop_.with_timeout(limits_.ackTimeout));
      if (!st) return base::fail(because(ErrProtocol, st.error()));
      return base::ok();
    };
    contextpack::ReleaseGuard guard;
    {
      std::lock_guard lock(mu_);
      // The guard is copied out and run without the lock, since the step it calls locks mu_ itself
      // and std::mutex is not recursive.
      guard = handlers_.guard;
    }
    base::Status st = f.kind == "result" && guard ? guard(step) : step();
    if (!st) {
      fail(st.error());
      return Outcome::kEnd;
    }
  }
}

base::Status evidenceReceiver::acceptFrame(const frame& f, std::string& ack) {
  std::lock_guard lock(mu_);
  if (f.nonce != nonce_ || connSealed_) return invalidFrame();
  if (!connHello_) {
    // Comparing an empty optional with 0 yields unequal, so a hello without seq is refused as
    // well.
    if (f.kind != "hello" || f.seq != 0) return invalidFrame();
    connHello_ = hello_ = true;
    connNext_ = 1;
    connBase_ = next_ - 1;
    ack = ackLine(0, nullptr);
    return base::ok();
  }
  if (f.kind == "call") {
    // The peer sends short tool names and the prefix is added here. The number must be exactly the
    // next one, so gaps and repeats are refused, but a new call may arrive while earlier ones are
    // still unanswered.
    if (f.seq != connNext_ || f.name.empty() || !agentprofile::allowedTool(std::string(kToolPrefix) + f.name) ||
        !f.args) {
      return invalidFrame();
    }
    contextpack::ToolRead read;
    read.Name = f.name;
    read.Args = *f.args;
    reads_[connBase_ + connNext_] = entry{std::move(read), false};
    ack = ackLine(connNext_, nullptr);
    ++connNext_;
    ++next_;
    return base::ok();
  }
  if (f.kind == "result") return acceptResult(f, ack);
  if (f.kind == "seal") {
    if (!f.calls || *f.calls + 1 != connNext_) return invalidFrame();
    // Checks this connection's reads only. With connBase_ 2 and connNext_ 3, the loop visits reads
    // 3 and 4.
    for (int64_t n = connBase_ + 1; n < connBase_ + connNext_; ++n) {
      if (!reads_.at(n).answered) return invalidFrame();
    }
    connSealed_ = true;
    return base::ok();
  }
  return invalidFrame();
}

// Called with mu_ held.
base::Status evidenceReceiver::acceptResult(const frame& f, std::string& ack) {
  // Only a call of this connection can be answered on it.
  if (!f.seq || *f.seq < 1 || *f.seq >= connNext_ || !f.payload) return invalidFrame();
  // at() finds the entry, because each number from 1 to connNext_ - 1 was stored by a call frame
  // on this connection.
  entry& e = reads_.at(connBase_ + *f.seq);
  if (e.answered) return invalidFrame();
  // Works on a copy, so a refusal by relay or verify leaves the stored entry unanswered and
  // unchanged.
  contextpack::ToolRead read = e.read;
  read.Payload = *f.payload;
  if (handlers_.relay) {
    auto relayed = handlers_.relay(read);
    if (!relayed) return base::fail(relayed.error());
    read = std::move(*relayed);
  } else if (handlers_.verify) {
    if (auto st = handlers_.verify(read); !st) return st;
  }
  e.read = std::move(read);
  e.answered = true;
  ack = ackLine(*f.seq, e.read.SafePayload.is_null() ? nullptr : &e.read.SafePayload);
  return base::ok();
}

std::string evidenceReceiver::ackLine(int64_t seq, const nlohmann::ordered_json* payload) const {
  base::JsonObjectWriter w;
  w.field("nonce", nonce_).field("kind", "ack").field("seq", seq);
  if (payload != nullptr) w.field("payload", *payload);
  return w.str();
}

base::Result<std::vector<contextpack::ToolRead>> evidenceReceiver::finish() {
  accept_.cancel();
  drainDeadline_ = stop_.with_timeout(limits_.drain);
  // When the drain time runs out, this cancels drain_ and wakes a read_line() still waiting on an
  // idle peer. A peer that has already gone lets join() return sooner.
  drainTimer_ = drainDeadline_.on_done([drain = drain_] { drain.cancel(base::kErrDeadline); });
  tasks_.join();
  listener_.close();
  // Taken only after the join: the serving task needs mu_ to finish its last frames, so holding it
  // earlier could deadlock.
  std::lock_guard lock(mu_);
  finished_ = true;
  if (!hello_ || !failure_.empty()) return base::fail(ErrProtocol);
  std::vector<contextpack::ToolRead> reads;
  // Walks the run-wide numbers, which gives call order even if results came in another order. A
  // run with a hello and no calls returns an empty list.
  for (int64_t n = 1; n < next_; ++n) {
    auto it = reads_.find(n);
    if (it == reads_.end() || !it->second.answered) return base::fail(ErrProtocol);
    reads.push_back(it->second.read);
  }
  return reads;
}

void evidenceReceiver::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock, which is then released before the join for the serving task's sake.
    // Later calls return at once.
    closed_ = true;
  }
  stop_.cancel();
  tasks_.join();
  drainTimer_.reset();
  listener_.close();
  removeDir(dir_);
}

}  // namespace quornell::agentrun

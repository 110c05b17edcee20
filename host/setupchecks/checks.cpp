/*
 * Asks two local servers for their state over sockets and turns the JSON answers into verdicts.
 * Checker::current spawns one task for each question; capabilityQuery fetches the body, and
 * inputCheck, assistantCheck and optionalIssues judge it without any I/O. The tasks meet the
 * caller in a shared, locked set of slots that start as unknown. Throughout, a value that is
 * absent or malformed leads to unknown, while a well-formed bad value leads to incomplete.
 */
#include "host/setupchecks/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "host/exchange/exchange.h"
#include "host/hostlog/log.h"
#include "host/safedir/safedir.h"

namespace quornell::setupchecks {
namespace {

using base::Json;
using hostlog::strictBool;
using hostlog::strictInteger;

// Null stands for both a missing key and a parent that is not an object, so callers need no
// separate test. The pointer leads into obj and lasts only as long as obj is left unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The typed readers give nothing for a missing key and for a wrong type alike. Comparing such an
// empty optional with a value is unequal, so one != test rejects missing, mistyped and wrong
// values together.
std::optional<std::string> text(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? strictBool(*v) : std::nullopt;
}

std::optional<int64_t> integer(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? strictInteger(*v) : std::nullopt;
}

bool isOneOf(const std::string& s, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return s == x; });
}

bool socketTrusted(int dirFd, const std::string& name) {
  struct stat st {};
  // The name is looked up relative to the opened folder, and a symbolic link is judged as itself,
  // so it fails the socket test below.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The mask 07777 takes in the set-id and sticky bits, so mode 01600 is refused as well as 0660.
  return S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_uid == ::getuid() && st.st_nlink == 1;
}

bool hasBlockingReason(const Json& readiness) {
  const Json* codes = member(readiness, "reasonCodes");
  // A missing or malformed list blocks nothing.
  if (!codes || !codes->is_array()) return false;
  for (const Json& c : *codes)
    if (c.is_string() && (c == "state_changed" || c == "check_failed")) return true;
  return false;
}

// One section of the readiness report: its state read against the allowed values and the good one.
struct Flags {
  bool failing = false;
  bool unsure = false;
  // Flags are only ever raised, so one Flags can gather many sections in any order. For the
  // provider, "missing" is an allowed bad value and sets failing; "unknown", an unlisted word or
  // no string at all sets unsure.
  void state(const Json& section, const char* key, std::initializer_list<const char*> allowed, const char* good) {
    auto s = text(section, key);
    if (!s || !isOneOf(*s, allowed) || *s == "unknown") {
      unsure = true;
    } else if (*s != good) {
      failing = true;
    }
  }
};

bool fresh(const Json& readiness, const char* name, int64_t elapsed) {
  const Json* ages = member(readiness, "ages");
  if (!ages || !ages->is_object()) return false;
  auto age = integer(*ages, name);
  // The age was measured when the report was made, so the time spent on the query is added. The
  // limit is inclusive: 8500 + 1500 = 10000 is still fresh, 9000 + 1500 = 10500 is not.
  return age && elapsed + *age <= kFreshMs;
}

}  // namespace

std::optional<QueryAnswer> capabilityQuery(const std::string& runDir, const Query& q) {
  auto dir = safedir::SafeLocalDirectory::open(runDir, /*create=*/false);
  if (!dir || !socketTrusted(dir->fd(), q.socket)) return std::nullopt;
  // The clock starts before the connection, so elapsed can overstate the age of an answer but not
  // understate it.
  int64_t start = hostlog::monotonicRawMillis();
  std::string cap = q.capability;
  // The second message has no instanceId yet; prepare adds it once the hello has been answered.
  std::vector<Json> messages = {
      Json{{"t", "hello"}, {"id", 1}, {"caps", Json::array({cap})}, {"instanceId", safedir::newUuid()}},
      Json{{"t", q.message}, {"id", 2}}};
  exchange::ExchangeOptions o;
  o.timeout = std::chrono::seconds(2);
  o.expectedPeerPID = q.expectedPeerPID;
  o.maxBytes = kMaxAnswerBytes;
  o.prepare = [cap](const Json& message, const std::vector<Json>& replies) -> std::optional<Json> {
    // No replies yet means this is the hello, which goes out as it stands.
    if (replies.empty()) return message;
    const Json& ack = replies[0];
    if (text(ack, "t") != "hello_ack" || integer(ack, "re") != 1 || flag(ack, "ok") != true) return std::nullopt;
    const Json* caps = member(ack, "caps");
    if (!caps || !caps->is_array()) return std::nullopt;
    bool granted = false;
    for (const Json& c : *caps) {
      // One entry that is not a string refuses the whole ack, even if the capability was already
      // found.
      if (!c.is_string()) return std::nullopt;
      granted = granted || c == cap;
    }
    auto instance = text(ack, "instanceId");
    if (!granted || !instance || instance->empty() || instance->size() > 128) return std::nullopt;
    Json out = message;
    out["instanceId"] = *instance;
    return out;
  };
  auto replies = exchange::socketExchange(runDir + "/" + q.socket, messages, o);
  // Exactly two replies are needed, which also makes the indexes 0 and 1 below valid.
  if (!replies || replies->size() != 2) return std::nullopt;
  const Json& answer = (*replies)[1];
  if (text(answer, "t") != q.message + ".result" || integer(answer, "re") != 2 || flag(answer, "ok") != true)
    return std::nullopt;
  const Json* body = member(answer, q.field.c_str());
  if (!body || !body->is_object()) return std::nullopt;
  // A readiness report must name the instance that answered the hello. A body without instanceId
  // is refused too, because the ack's id is known to be present by now.
  if (q.capability == "admin.readiness" && text(*body, "instanceId") != text((*replies)[0], "instanceId"))
    return std::nullopt;
  return QueryAnswer{.body = *body, .elapsed = hostlog::monotonicRawMillis() - start};
}

std::string inputCheck(bool installed, const std::optional<Json>& runtime) {
  if (!installed) return "incomplete";
  if (!runtime) return "unknown";
  auto engine = text(*runtime, "engine");
  auto source = text(*runtime, "sourceEnabled");
  auto busy = flag(*runtime, "maintenanceBusy");
  // All three fields must be well formed before any of them counts, so a source of "no" beside an
  // unlisted engine word still gives unknown.
  if (!engine || !isOneOf(*engine, {"ready", "starting", "failed"}) || !source ||
      !isOneOf(*source, {"yes", "no", "unknown"}) || !busy)
    return "unknown";
  // A definite fault outranks an unknown source: an engine that is starting gives incomplete even
  // when sourceEnabled is "unknown".
  if (*source == "no" || *engine != "ready" || *busy) return "incomplete";
  return *source == "yes" ? "passed" : "unknown";
}

std::string assistantCheck(const std::optional<Json>& readiness, int64_t elapsed) {
  if (!readiness) return "unknown";
  const Json& r = *readiness;
  // This comes before every other test, so even an unusable configuration reads as unknown while
  // such a reason is listed.
  if (hasBlockingReason(r)) return "unknown";
  const Json* scope = member(r, "scope");
  const Json* optional = member(r, "optional");
  // The flags and the revision are tested for being present with the right type, not for their
  // value: outboundEnabled may be false here. The dereferences of cloud and agent below depend on
  // this test.
  bool shaped = text(r, "configState") == "usable" && integer(r, "configRevision") && flag(r, "outboundEnabled") &&
                scope && scope->is_object() && flag(*scope, "cloud") && flag(*scope, "agent") &&
                flag(*scope, "unsupported") && optional && optional->is_object() &&
                flag(*optional, "relatedHistory") && flag(*optional, "crossStyle");
  if (!shaped) return text(r, "configState") == "unusable" ? "incomplete" : "unknown";
  bool cloud = *flag(*scope, "cloud");
  bool agent = *flag(*scope, "agent");
  if (!cloud && !agent) return "incomplete";

  Flags f;
  f.state(r, "provider", {"configured", "missing", "invalid", "unknown"}, "configured");
  // A stale section makes the verdict unsure without its value being read, so an old "unavailable"
  // does not count as a failure.
  if (!fresh(r, "eventStream", elapsed))
    f.unsure = true;
  else
    f.state(r, "eventStream", {"ready", "waiting", "unavailable", "unknown"}, "ready");
  if (!fresh(r, "mcp", elapsed))
    f.unsure = true;
  else
    f.state(r, "mcp", {"ready", "unavailable", "unknown"}, "ready");
  if (!fresh(r, "connections", elapsed)) {
    f.unsure = true;
  } else {
    // The connection fields sit at the report's top level; only their age is kept under "connections".
    for (const char* key : {"imeOnline", "screenOnline"}) {
      // Offline is a failure, but a missing flag only leaves the question open.
      auto online = flag(r, key);
      if (!online)
        f.unsure = true;
      else if (!*online)
        f.failing = true;
    }
    f.state(r, "screenPermission", {"granted", "denied", "unknown"}, "granted");
  }
  if (!fresh(r, "data", elapsed)) {
    f.unsure = true;
  } else {
    const Json* d = member(r, "data");
    if (!d || !d->is_object()) {
      f.unsure = true;
    } else {
      // The data section carries an age of its own besides the one under "ages", and both must be
      // within the limit after elapsed is added.
      auto age = integer(*d, "ageMillis");
      auto store = text(*d, "storeId");
      if (!age || elapsed + *age > kFreshMs || !store || store->empty() || !integer(*d, "messageHead")) f.unsure = true;
      f.state(*d, "read", {"ready", "preparing", "unavailable", "unknown"}, "ready");
      f.state(*d, "directory", {"ready", "preparing", "unavailable", "unknown"}, "ready");
    }
  }
  // The agent decides the verdict only when it is the sole tier. With cloud also on, an
  // unavailable agent is left to optionalIssues.
  if (agent && !cloud) {
    if (!fresh(r, "agent", elapsed)) {
      f.unsure = true;
    } else {
      const Json* a = member(r, "agent");
      auto available = a ? flag(*a, "available") : std::nullopt;
      if (!available) f.unsure = true;
      else if (!*available) return "incomplete";
    }
  }
  // Failing outranks unsure: one known fault is enough for incomplete, however many other sections
  // are stale.
  if (f.failing) return "incomplete";
  return f.unsure ? "unknown" : "passed";
}

std::vector<std::string> optionalIssues(const std::optional<Json>& readiness) {
  std::vector<std::string> issues;
  // Without a usable configuration the list stays empty; the verdict alone then tells the state.
  if (!readiness || text(*readiness, "configState") != "usable" || hasBlockingReason(*readiness)) return issues;
  const Json& r = *readiness;
  auto age = [&](const char* name) -> std::optional<int64_t> {
    const Json* ages = member(r, "ages");
    return ages ? integer(*ages, name) : std::nullopt;
  };
  const Json* scope = member(r, "scope");
  if (scope && flag(*scope, "agent") == true) {
    const Json* a = member(r, "agent");
    // A missing section, flag or age counts as unavailable here, because this list has no code for
    // unknown.
    bool ok = a && flag(*a, "available") == true && age("agent") && *age("agent") <= kFreshMs;
    if (!ok) issues.push_back("agent_unavailable");
  }
  const Json* opt = member(r, "optional");
  if (opt && (flag(*opt, "relatedHistory") == true || flag(*opt, "crossStyle") == true)) {
    const Json* d = member(r, "data");
    bool ok = d && text(*d, "hybrid") == "ready" && age("data") && *age("data") <= kFreshMs;
    if (!ok) issues.push_back("optional_retrieval_unavailable");
  }
  return issues;
}

SetupChecks Checker::current() {
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::string input = "unknown", assistant = "unknown";
    std::vector<std::string> optional;
  };
  // Each task holds a share of the slots, so one that finishes after current() has returned still
  // writes to live memory.
  auto slots = std::make_shared<Slots>();
  // The tasks get copies of the options and so never reach back into the checker.
  std::string runDir = options_.runDir;
  auto installed = options_.inputInstalled;
  tasks_.spawn([slots, runDir, installed] {
    // The installed test runs inside the task, so a slow callback counts against the same wait as
    // the query.
    bool current = !installed || installed();
    auto answer = capabilityQuery(runDir, {"ime-settings.sock", "ime.runtime", "ime.runtime.get", "runtime"});
    std::string verdict = inputCheck(current, answer ? std::optional<Json>(answer->body) : std::nullopt);
    // The lock is taken only once the slow work is done; held earlier, it would block the other
    // task and the waiting caller.
    std::lock_guard guard(slots->mu);
    slots->input = verdict;
    ++slots->done;
    slots->cv.notify_all();
  });
  tasks_.spawn([slots, runDir] {
    auto answer = capabilityQuery(runDir, {"admin.sock", "admin.readiness", "admin.readiness.get", "readiness"});
    auto body = answer ? std::optional<Json>(answer->body) : std::nullopt;
    // With no answer the 0 has no effect, as an empty body gives unknown first.
    std::string verdict = assistantCheck(body, answer ? answer->elapsed : 0);
    auto issues = optionalIssues(body);
    std::lock_guard guard(slots->mu);
    slots->assistant = verdict;
    slots->optional = std::move(issues);
    ++slots->done;
    slots->cv.notify_all();
  });
  std::unique_lock lock(slots->mu);
  // The predicate covers tasks that finished before the wait began as well as spurious wakeups. A
  // timeout needs no branch: the slots of an unfinished task still hold their defaults. The lock
  // is held again while they are copied.
  slots->cv.wait_for(lock, options_.wait, [&] { return slots->done == 2; });
  SetupChecks out{.input = slots->input, .assistant = slots->assistant, .issues = slots->optional};
  // Optional issues come first, then the input code, then the assistant code; comparing two
  // SetupChecks depends on this order.
  if (out.input == "unknown") out.issues.push_back("input_status_unknown");
  if (out.input == "incomplete") out.issues.push_back("input_incomplete");
  if (out.assistant == "unknown") out.issues.push_back("assistant_status_unknown");
  if (out.assistant == "incomplete") out.issues.push_back("assistant_incomplete");
  return out;
}

}  // namespace quornell::setupchecks

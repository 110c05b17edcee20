// The setup checks: does the input method work, and is the reply assistant ready to draft. Each question
// gets a verdict, "passed", "incomplete" or "unknown", and the checks list issue codes for what is missing.
//
// The input method is asked "ime.runtime.get" on ime-settings.sock, the assistant "admin.readiness.get" on
// admin.sock, both through capabilityQuery: the run folder opened safely (never created), the socket file
// checked (a socket of this user, 0600, one link) before any connection, a hello asking the one capability
// with a fresh upper-case UUID, the request sent with the instance id of the hello's answer, 2 s, replies
// of at most 65,536 bytes. Every failure makes the answer absent, and an absent answer "unknown".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/json.h"
#include "shared/base/task.h"

namespace quornell::setupchecks {

inline constexpr int64_t kFreshMs = 10'000;
inline constexpr size_t kMaxAnswerBytes = 65'536;

struct SetupChecks {
  std::string input = "unknown";
  std::string assistant = "unknown";
  std::vector<std::string> issues{};

  bool passed() const { return input == "passed" && assistant == "passed"; }
  friend bool operator==(const SetupChecks&, const SetupChecks&) = default;
};

struct QueryAnswer {
  base::Json body;
  int64_t elapsed = 0;  // raw monotonic milliseconds from before the connection to the accepted answer
};

struct Query {
  std::string socket;      // a file name in the run folder
  std::string capability;  // the one capability asked for
  std::string message;     // the request type
  std::string field;       // the answer's key that holds the result
  std::optional<pid_t> expectedPeerPID{};
};

std::optional<QueryAnswer> capabilityQuery(const std::string& runDir, const Query& query);

std::string inputCheck(bool installed, const std::optional<base::Json>& runtime);
std::string assistantCheck(const std::optional<base::Json>& readiness, int64_t elapsed);
std::vector<std::string> optionalIssues(const std::optional<base::Json>& readiness);

// Both questions in parallel, answered within one 2 s wait; a question still open then stays "unknown"
// (its late answer is dropped). The checker owns the tasks: a late one is joined when it is destroyed.
class Checker {
 public:
  struct Options {
    std::string runDir;
    std::function<bool()> inputInstalled{};  // the input method's installed copy is current; empty: true
    std::chrono::milliseconds wait = std::chrono::seconds(2);
  };
  explicit Checker(Options options) : options_(std::move(options)) {}
  ~Checker() = default;  // the task group joins late tasks (each ends within about 2 s)

  SetupChecks current();

 private:
  const Options options_;
  base::TaskGroup tasks_;
};

}  // namespace quornell::setupchecks

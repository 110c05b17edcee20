// The host's view of other processes, read from /proc: one process's status, owner, start time and
// executable, and the list of one user's processes. Kernel threads are never listed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quornell::hostplatform {

struct ProcessInstance {
  pid_t pid = 0;
  uint32_t uid = 0;
  uint64_t startedSeconds = 0;
  uint64_t startedMicroseconds = 0;
  std::string executable;
  bool operator==(const ProcessInstance&) const = default;
};

struct ProcessObservation {
  enum class Kind { running, exited, unknown };
  Kind kind = Kind::unknown;
  ProcessInstance instance{};  // when running

  static ProcessObservation running(ProcessInstance i) { return {Kind::running, std::move(i)}; }
  static ProcessObservation exited() { return {Kind::exited, {}}; }
  static ProcessObservation unknown() { return {Kind::unknown, {}}; }
};

// Reads the process's record, its executable path, and its record again: `running` only when both reads
// agree on owner and start time and the path is 1..4095 bytes of valid UTF-8; a missing process or a
// zombie is `exited`; anything else `unknown`.
ProcessObservation inspectProcess(pid_t pid);

// The process ids owned by `uid` (kernel threads left out); none when /proc cannot be listed.
std::optional<std::vector<pid_t>> listUserProcesses(uid_t uid);

// Seconds of a monotonic clock.
double uptimeSeconds();

}  // namespace quornell::hostplatform

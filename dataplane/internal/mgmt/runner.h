// The data service's command line: one run of quornell-sync, bounded in time, with its output captured.
//
// A Runner is the pair (executable, data root). Every command it runs gets "--root <data root>" appended
// to its arguments, and is named in errors by its equivalent command line ("quornell-sync start --root
// /x"), never by the executable's path.
//
//   Runner r{.binary = sync, .root = root};
//   auto run = r.runFor(ctx, kCommandLimit, {}, {"start"});
//   if (!run.status) show(run.status.error().message());   // ends with "（等价命令：…）"
//
// Time limit: when the limit passes (or the caller's context ends) before the child exits, the child gets
// SIGINT and, 15 s later, SIGKILL. The output pipes are given up at the latest 15 s after the child exits
// or the limit passes, so a grandchild that keeps them open cannot hold the call. Both waits run on the
// runner's clock.
//
// Each stream is captured up to 256 KiB; the rest is dropped without disturbing the child. runFor is
// thread-safe: each call owns its child, buffers and line splitter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/internal/mgmt/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::mgmt {

inline constexpr size_t kCaptureLimit = 262144;         // per stream, and per pending partial line
inline constexpr std::chrono::seconds kKillGrace{15};   // SIGINT to SIGKILL, and the pipe-closing delay
inline constexpr std::chrono::seconds kCommandLimit{180};
inline constexpr std::chrono::seconds kModelInstallLimit{3000};

inline constexpr std::string_view kSyncName = "quornell-sync";

// The cause of every error made from a CommandError (test with base::is).
extern const base::Error kErrCommandFailed;

// A command that ran (or could not be started) and failed.
struct CommandError {
  std::string CLI;     // the equivalent command line
  std::string Detail;  // what the command said: its standard error, else its standard output

  // "[schema_lock_busy] " (when Detail mentions "schema lock unavailable") + Detail + "\n（等价命令：" +
  // CLI + "）"; "command failed: " + CLI when Detail is empty.
  std::string Error() const;
  // The same text as an error whose cause is kErrCommandFailed.
  base::Error ToError() const;
};

// One progress line of a model install: "[2/6] model.safetensors 12.5 MiB / 448 MiB".
struct ModelProgress {
  std::string file;
  int64_t fileNumber = 0;
  int64_t fileCount = 0;
  double doneMiB = 0;
  double totalMiB = 0;  // 0 when the line gives no total

  base::Json ToJson() const;  // {"file","fileNumber","fileCount","doneMiB","totalMiB"}
};

// The record of a progress line; none for any other line.
std::optional<ModelProgress> parseModelProgress(std::string_view line);

// The arguments as they are shown in a command text: one that is empty or holds a space, tab, quote,
// double quote, backslash, "$" or backquote goes between single quotes (a quote inside as '\''); the
// rest stay as they are. Joined with single spaces.
std::string quoteAll(const std::vector<std::string>& args);

// Keeps the first `cap` bytes written to it and drops the rest; a write never fails.
class limitedBuffer {
 public:
  explicit limitedBuffer(size_t cap = kCaptureLimit) : cap_(cap) {}
  size_t Write(std::string_view data);  // always data.size()
  const std::string& str() const { return data_; }

 private:
  size_t cap_;
  std::string data_;
};

using LineCallback = std::function<void(std::string_view line)>;

// Splits what is written into lines for a callback, without the "\n" and trailing "\r"s. A pending
// partial line longer than kCaptureLimit is dropped; a last line without "\n" is never delivered.
class lineWriter {
 public:
  explicit lineWriter(LineCallback on_line) : on_line_(std::move(on_line)) {}
  size_t Write(std::string_view data);  // always data.size()

 private:
  LineCallback on_line_;
  std::string pending_;
};

// The outcome of one run: the command text and the captured standard output in every case.
struct CommandRun {
  std::string command;
  std::string output;
  base::Status status;  // the context's cause after the limit or a cancellation; else a CommandError

  CommandResult result() const { return {command, output}; }
};

// Several runs' results and the status of the last.
struct CommandRuns {
  std::vector<CommandResult> results;
  base::Status status;
};

struct Runner {
  std::string binary;  // absolute path of quornell-sync
  std::string root;    // absolute data root
  base::Clock* clock = &base::system_clock();  // the limit, the kill grace and the pipe-closing delay

  // Runs `args` + "--root" + root within `limit` (and the caller's context). `on_line`, when set, gets
  // every standard output line in order, on the calling thread, never after runFor has returned.
  CommandRun runFor(const base::Context& ctx, std::chrono::nanoseconds limit, const LineCallback& on_line,
                    std::vector<std::string> args) const;
};

// Where FindSyncBinary looks, in this order; an empty entry is skipped.
struct SyncSearch {
  std::string hint{};
  std::string env{};       // $QUORNELL_SYNC
  std::string self_dir{};  // the folder of this program's own executable
  std::string path_var{};  // $PATH
};
// The search of this process: the hint, $QUORNELL_SYNC, /proc/self/exe's folder and $PATH.
SyncSearch sync_search(std::string_view hint);

// The first candidate that is absolute and (following links) a regular file with an execute bit; else
// "找不到 quornell-sync；请把管理程序放在与它相同的目录，或设置 QUORNELL_SYNC 为绝对路径".
base::Result<std::string> FindSyncBinary(std::string_view hint);
base::Result<std::string> FindSyncBinary(const SyncSearch& search);

}  // namespace quornell::mgmt

// The outbound gate and the outbound log.
//
// Before chat content is sent to a model provider or a speech service, the caller asks the gate whether
// this conversation may send a request of this purpose now, and with which provider. The gate reads the
// configuration afresh for every check, so a switch flipped in the settings takes effect at the next
// request. Its rule, in order: a usable configuration (else ErrConfig); outbound switched on (else
// ErrSwitchOff); an effective tier of "cloud" or "agent" ("agent" only for purpose "agent", else ErrTier);
// a configured generation provider (else ErrNoProvider). Every refusal first appends a "denied" entry to
// the log.
//
// The log, `outbound.jsonl`, holds one JSON entry per line (see entry.h): every request its callers
// record and every refusal. The file is 0600 in a 0700 folder; each Record opens, appends and closes it,
// so an entry is in the file when Record returns. Prune (run once at start-up) keeps the last 30 days.
//
// Thread safety: one Gate serves the whole service. Check* take no lock of their own (the configuration
// store has its own); Record, List and Prune are serialised by the gate's lock, so an append never
// interleaves with a rewrite. Only this service writes the log. A failed append never fails the request it
// records: it is reported through the log function as "outbound_log_write_failed" (an error line naming the
// entry's purpose and conversation) and counted in WriteFailures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/outbound/entry.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/error.h"
#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::outbound {

extern const base::Error ErrConfig;      // "config unusable"
extern const base::Error ErrSwitchOff;   // "outbound switch is off"
extern const base::Error ErrTier;        // "conversation tier does not allow outbound"
extern const base::Error ErrNoProvider;  // "provider not configured"

// Purposes the service writes.
inline constexpr std::string_view kPurposeGenerate = "generate";
inline constexpr std::string_view kPurposeAgent = "agent";
inline constexpr std::string_view kPurposeVoiceASR = "voice_asr";
inline constexpr std::string_view kPurposeExtMCP = "ext_mcp";
inline constexpr std::string_view kPurposeSummary = "context_summary";
inline constexpr std::string_view kResultDenied = "denied";

inline constexpr int kRetentionDays = 30;

// The state of the generation provider of a configuration: "configured" (found, a known kind, base URL,
// model and key all non-empty as stored), "invalid" (found with another kind) or "missing".
std::string ProviderState(const config::Config& cfg);

class Gate {
 public:
  // `cfg` is borrowed and must outlive the gate; `now` is the wall clock (entries without a time, and
  // pruning); `fs` reaches the log and must outlive the gate. The log's folder and file are created on the
  // first Record.
  Gate(config::Store* cfg, std::string path, std::function<base::Time()> now,
       base::FileSystem& fs = base::default_fs());

  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Purpose "generate" (drafts, voice resolution), "agent" and "context_summary". On success the
  // configuration's generation provider record as stored; on refusal one of the four errors.
  base::Result<config::Provider> Check(std::string_view conversation_id, std::string_view kind,
                                       uint64_t request_seq) const;
  base::Result<config::Provider> CheckAgent(std::string_view conversation_id, std::string_view kind,
                                            uint64_t request_seq) const;
  base::Result<config::Provider> CheckSummary(std::string_view conversation_id, std::string_view kind,
                                              uint64_t request_seq) const;

  // Where failed appends are reported. Set once at start-up, before the gate is shared; none by default.
  void SetLog(servicelog::LogFn log);

  // Appends one entry (stamped with `now` when its time is zero). Never fails its caller: an entry that
  // cannot be written whole is reported (see above) and dropped.
  void Record(Entry entry) const;
  // The entries Record could not append since the gate was built.
  uint64_t WriteFailures() const { return write_failures_.load(std::memory_order_relaxed); }

  // Entries newest first, skipping `offset` from the newest, at most `limit`; and the number of entries in
  // the log. A missing or unreadable log (a read that fails part-way included) gives an empty list and 0.
  std::pair<std::vector<Entry>, size_t> List(int offset, int limit) const;

  // Drops entries older than 30 days by rewriting the log through a temporary file; leaves the log
  // untouched when nothing is dropped or anything fails (a read that fails part-way included: the entries
  // behind the failure are never dropped as if they were not there).
  void Prune() const;

  const std::string& path() const { return path_; }

 private:
  base::Result<config::Provider> check(std::string_view conversation_id, std::string_view kind,
                                       uint64_t request_seq, std::string_view purpose) const;
  base::Result<std::vector<Entry>> readAll() const;  // requires mu_
  base::Status append(const std::string& line) const;  // requires mu_

  config::Store* cfg_;
  std::string path_;
  std::function<base::Time()> now_;
  base::FileSystem& fs_;
  servicelog::LogFn log_;
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> write_failures_{0};
};

}  // namespace quornell::outbound

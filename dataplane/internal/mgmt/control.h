// The settings app's side of the data service's control protocol.
//
// SendControl opens one connection to `control.sock` in the data root, writes the request as one JSON
// line, reads one line back and closes, on every way out. The socket must be a socket with mode exactly
// 0600 reached without a symbolic link; it is checked before anything connects. A missing socket, or
// one nobody listens on, is the fixed error kErrNotRunning (compare with base::is): the data service is
// stopped, which callers do not treat as a failure.
//
// Each call is bounded by 5 s (on the given clock) and by the caller's context; a reply line is at most
// 4 MiB, its newline included. A reply with `ok` false is no error here. Thread-safe: calls share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataplane/internal/domain/media.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::mgmt {

inline constexpr std::chrono::seconds kControlTimeout{5};
inline constexpr size_t kMaxControlReply = 4194304;  // newline included

extern const base::Error kErrNotRunning;  // "Quornell sync daemon is not running"

// One request line. Empty texts, zero numbers and empty lists and maps are not written; an
// expectedRevision that is set is written even when 0.
struct ControlRequest {
  std::optional<domain::MediaConfig> mediaConfig{};
  std::string command{};
  std::string candidateId{};
  std::string scope{};
  std::string choice{};
  std::string sourceId{};
  std::string storeId{};
  std::optional<int64_t> expectedRevision{};
  std::map<std::string, int64_t> expectedRevisions{};
  std::string requestId{};
  int64_t limit = 0;
  int64_t offset = 0;
  std::string attachmentKind{};
  std::string attachmentState{};
  std::string title{};
  std::vector<std::string> conversationIds{};
  std::string conversationId{};
  std::string conversationKind{};

  std::string ToLine() const;  // compact JSON, no newline
};

// One reply. The nested records are kept as JSON rewritten by their schemas (views.h); a record the
// reply does not hold stays absent.
struct ControlResponse {
  std::optional<domain::MediaConfigView> mediaConfig;
  bool accepted = false;
  int64_t savedRevision = 0;
  bool ok = false;
  std::string error;
  std::optional<base::Json> status;             // SyncStatusView
  std::map<std::string, base::Json> sources;    // source id -> SourceStatus, in byte order of the ids
  std::optional<base::Json> attachments;        // AttachmentListView
  std::optional<base::Json> build;              // BuildInfo
  std::optional<base::Json> conversationMatches;
  std::optional<base::Json> groupSenders;

  // The reply for the pages: `ok` always, the other keys when present (or set).
  base::Json ToJson() const;
};

// Decodes one reply line (without its newline): unknown keys ignored, the media configuration strictly.
base::Result<ControlResponse> DecodeControlResponse(std::string_view line);

base::Result<ControlResponse> SendControl(const base::Context& ctx, const std::string& root,
                                          const ControlRequest& request, base::Clock& clock = base::system_clock());

}  // namespace quornell::mgmt

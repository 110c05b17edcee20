// Validity rules of the history records, the state filter and the private copies the store takes.
// Pure functions over values; safe from any thread.
#pragma once

#include <string_view>

#include "assistant/internal/history/record.h"

namespace quornell::history {

inline constexpr size_t kMaxCandidates = 6;
inline constexpr size_t kMaxAttempts = 64;
inline constexpr size_t kMaxOutbound = 16;
inline constexpr size_t kMaxLegacyRecords = 2000;
inline constexpr uint64_t kMaxSnapshotRevision = 18446744073709549613ULL;  // 2^64 - 2003

// Valid UTF-8 with at most 4·n bytes (tested first) and at most n code points; the empty text passes.
bool bounded(std::string_view s, size_t n);
// Non-empty, bounded with 128, and no NUL, CR or LF.
bool identifier(std::string_view s);

bool isRunningState(std::string_view s);
bool isFinalState(std::string_view s);
bool isFailureReason(std::string_view s);
bool isInvalidReason(std::string_view s);  // the candidate invalid reasons, empty included

bool validCandidate(const Candidate& c);
bool validAttempt(const Attempt& a);
bool validOutbound(const OutboundEntry& e);
bool validRecord(const Record& r);
bool validEvent(const Event& e);
bool validSnapshot(const Snapshot& s);

// The list filters: "", "all", "running", "generated", "adopted", "no_draft", "failed".
bool matchesState(std::string_view filter, const Record& r);

// A copy that shares no list with its source (records are values: any copy does that).
Record cloneRecord(const Record& r);
// A copy keeping Kind, ID, At and only the fields the event's kind uses.
Event ownedEvent(const Event& e);

}  // namespace quornell::history

// Generation coverage: the record's rules, the reason of one conversation under a record, whether two
// observations are the same snapshot, and the two tokens of the coverage gate. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/dataplanectl/records.h"

namespace quornell::dataplanectl {

// Reason codes of the gates (empty: admitted).
inline constexpr std::string_view kReasonSyncPending = "sync_pending";
inline constexpr std::string_view kReasonSyncFailed = "sync_failed";
inline constexpr std::string_view kReasonIsolated = "source_partition_isolated";
inline constexpr std::string_view kReasonInputUnsupported = "conversation_input_unsupported";
inline constexpr std::string_view kReasonStoreChanged = "store_changed";
inline constexpr std::string_view kReasonInputPending = "input_pending";

// The `InstanceID` of the input-protocol admission token.
inline constexpr std::string_view kInputProtocolInstance = "conversation_input_v1";

// Admission token. The zero token (all fields empty or 0) means none.
struct CoverageToken {
  std::string StoreID;
  std::string InstanceID;
  int64_t Revision = 0;
  uint64_t Generation = 0;

  bool IsZero() const { return StoreID.empty() && InstanceID.empty() && Revision == 0 && Generation == 0; }
  bool IsInputProtocol() const { return InstanceID == kInputProtocolInstance; }
  static CoverageToken InputProtocol(std::string store_id) {
    return CoverageToken{std::move(store_id), std::string(kInputProtocolInstance), 0, 0};
  }
  friend bool operator==(const CoverageToken&, const CoverageToken&) = default;
};

// Published token of a shown draft. The zero token means not publishable.
struct PublishedToken {
  std::string Store;
  std::string Conversation;
  uint64_t Scope = 0;
  uint64_t Isolation = 0;

  bool IsZero() const { return Store.empty() && Conversation.empty() && Scope == 0 && Isolation == 0; }
  friend bool operator==(const PublishedToken&, const PublishedToken&) = default;
};

// Every rule of the record holds and its store id is not empty.
bool ValidCoverage(const GenerationCoverage& record);
// The reason of conversation `id` under `record` ("" when admitted).
std::string Failure(const GenerationCoverage& record, std::string_view id);
// Whether `next` is the same coverage snapshot as `old`: equal in every field, or differing only by a
// `verifiedThrough` that moved forward (none equals none).
bool SameCoverageSnapshot(const std::optional<GenerationCoverage>& old,
                          const std::optional<GenerationCoverage>& next);

}  // namespace quornell::dataplanectl

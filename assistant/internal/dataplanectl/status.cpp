// The two "status" operations of the control client: generation coverage and readiness.
#include <algorithm>
#include <initializer_list>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/coverage.h"

namespace quornell::dataplanectl {
namespace {

bool StatusOneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

bool ValidState(std::string_view s) { return StatusOneOf(s, {"ready", "preparing", "unavailable", "unknown"}); }

// One code outside this list makes the whole readiness record invalid; an empty list of codes
// passes.
bool ValidReasonCode(std::string_view c) {
  return StatusOneOf(c, {"check_failed", "store_changed", "fts_unavailable", "store_unavailable",
                   "schema_unavailable", "vector_catching_up", "vector_unavailable", "local_model_missing",
                   "directory_catching_up", "directory_unavailable"});
}

// The record must name the same store as the status entry that holds it, and its age must be
// present, although the record type allows none.
bool ValidReadiness(const Readiness& r, std::string_view entry_store) {
  if (r.store_id.empty() || r.store_id != entry_store || r.message_head < 0) return false;
  if (!r.age_millis || *r.age_millis < 0) return false;
  if (!ValidState(r.read) || !ValidState(r.directory) || !ValidState(r.fts) || !ValidState(r.hybrid)) {
    return false;
  }
  return std::all_of(r.reason_codes.begin(), r.reason_codes.end(),
                     [](const std::string& c) { return ValidReasonCode(c); });
}

}  // namespace

base::Result<Client::Reply> Client::Status(const base::Context& ctx) const {
  return Exchange(ctx, NewRequest("status"), kStatusTimeout);
}

// A refused reply can still carry a source entry, so the refusal is weighed last, after the record
// has been found and validated.
base::Result<GenerationCoverage> Client::GenerationCoverage(const base::Context& ctx) const {
  auto reply = Status(ctx);
  if (!reply) return base::fail(reply.error());
  auto entry = reply->response.sources.find(source_id_);
  if (entry == reply->response.sources.end() || !entry->second.coverage) {
    return base::fail(PlainError(kTextMissingCoverage));
  }
  // Qualified because the plain name means this method here.
  dataplanectl::GenerationCoverage record = *entry->second.coverage;
  // Must come before ValidCoverage, which turns down a record whose store id is empty.
  record.store_id = entry->second.store_id;
  if (!ValidCoverage(record)) return base::fail(PlainError(kTextInvalidCoverage));
  // A refusal is overlooked only when the record itself says "failed"; with any other state the
  // caller gets the refusal.
  if (reply->refused && record.state != "failed") return base::fail(*reply->refused);
  return record;
}

base::Result<std::optional<Readiness>> Client::Readiness(const base::Context& ctx) const {
  // Taken before the exchange so the round trip counts towards the age: 250 ms reported plus 40 ms
  // elapsed gives 290.
  const base::MonoTime start = clock_->mono();
  auto reply = Status(ctx);
  if (!reply) return base::fail(reply.error());
  auto entry = reply->response.sources.find(source_id_);
  if (entry == reply->response.sources.end() || !entry->second.readiness) {
    // The refusal matters only without a readiness record; a valid record is returned even from a
    // refused reply.
    if (reply->refused) return base::fail(*reply->refused);
    return std::optional<dataplanectl::Readiness>();
  }
  dataplanectl::Readiness r = *entry->second.readiness;
  // Also guarantees that age_millis holds a value before it is dereferenced below.
  if (!ValidReadiness(r, entry->second.store_id)) return base::fail(PlainError(kTextInvalidReadiness));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->mono() - start).count();
  int64_t age = 0;
  // An age that overflows or ends up negative is reported as invalid instead of being wrapped.
  if (__builtin_add_overflow(*r.age_millis, static_cast<int64_t>(elapsed), &age) || age < 0) {
    return base::fail(PlainError(kTextInvalidReadiness));
  }
  r.age_millis = age;
  return std::optional<dataplanectl::Readiness>(std::move(r));
}

}  // namespace quornell::dataplanectl

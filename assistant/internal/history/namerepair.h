// Conversation name repair: a background loop that finds the records of the current scope that still
// have no conversation name, asks for each conversation's display name, and hands every name found to the
// history store as a late "name" event (the store sets it only on a record that still has none).
//
// One batch at once, then one every 5 s (ticks missed during a long batch are dropped). A batch reads at
// most 25 records after its cursor, looks each conversation up at most once (2 s per look-up), and submits
// the names; when the list has no more, the next batch starts over from the oldest record. A change of
// scope, or the end of the context, ends a batch; a failed page request leaves the cursor as it was.
//
// The loop runs on its caller's thread and reaches the store only through its request queue and Submit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "assistant/internal/history/store.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::history {

inline constexpr std::chrono::seconds kNameRepairInterval{5};
inline constexpr std::chrono::seconds kNameStepTimeout{2};
inline constexpr size_t kNamePageSize = 25;
inline constexpr size_t kMaxLateName = 512;

// The history root and the data service's store id; the record scope is Root + "/wechat/" + StoreID.
struct NameScope {
  std::string Root;
  std::string StoreID;
  bool operator==(const NameScope&) const = default;
  std::string scope() const { return Root + "/wechat/" + StoreID; }
};

struct NameTarget {
  std::string ID;
  std::string ConversationID;
  uint64_t Order = 0;
};

struct NamePage {
  std::vector<NameTarget> Targets;  // at most 25, by order
  bool More = false;
};

// The next records of `scope` without a name and with an order above `cursor` (scope: 1 to 1024 code
// points of valid UTF-8, else "invalid_request").
base::Result<NamePage> MissingNames(Store& store, const base::Context& ctx, const std::string& scope, uint64_t cursor);
base::Result<NamePage> missingNamesOn(Owner& owner, const std::string& scope, uint64_t cursor);

using NameScopeFn = std::function<NameScope()>;
using NameLookupFn =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& storeId,
                                            const std::string& conversationId)>;

// The loop's state: the last scope seen and the cursor. Not thread-safe: one loop owns it.
class NameRepair {
 public:
  // What a batch needs of the store; the real one is the history store (see forStore).
  struct Port {
    std::function<base::Result<NamePage>(const base::Context&, const std::string& scope, uint64_t cursor)> missing;
    std::function<bool(const Event&)> submit;
  };
  static Port forStore(Store& store);

  // `clock` times the look-ups, the page requests and the ticker; it must outlive this object.
  NameRepair(Port port, NameScopeFn current, NameLookupFn lookup, base::Clock& clock);

  // One batch.
  void runBatch(const base::Context& ctx);
  // Batches at once and every 5 s until `ctx` ends.
  void run(const base::Context& ctx);

  uint64_t cursor() const { return cursor_; }

 private:
  std::string lookupName(const base::Context& ctx, const std::string& storeId, const std::string& conversation);

  Port port_;
  NameScopeFn current_;
  NameLookupFn lookup_;
  base::Clock& clock_;
  NameScope scope_;
  uint64_t cursor_ = 0;
};

// The store's loop: returns when `ctx` ends, at once when either function is absent.
void RunNameRepair(Store& store, const base::Context& ctx, NameScopeFn current, NameLookupFn lookup,
                   base::Clock& clock);

}  // namespace quornell::history

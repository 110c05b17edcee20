// Conversation name repair.
#include "assistant/internal/history/namerepair.h"

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/base/text.h"

namespace quornell::history {

// Asks for one row more than a page holds. If that row arrives, the page is full and More is set
// without reading it; otherwise the rows run out first and More stays unset. Expired records are
// left out.
base::Result<NamePage> missingNamesOn(Owner& owner, const std::string& scope, uint64_t cursor) {
  auto stmt = owner.db().prepare(
      "SELECT id,conversation_id,order_key FROM records WHERE nameless=1 AND scope=? AND order_key>? AND "
      "retain_until>? ORDER BY order_key LIMIT ?",
      {scope, Blob{counter(cursor)}, timeKey(owner.now()), static_cast<int64_t>(kNamePageSize + 1)});
  if (!stmt) return base::fail(stmt.error());
  NamePage page;
  while (true) {
    auto row = stmt->step();
    if (!row) return base::fail(row.error());
    if (!*row) return page;
    if (page.Targets.size() == kNamePageSize) {
      page.More = true;
      return page;
    }
    auto order = readCounter(stmt->blob(2));
    if (!order) return base::fail(ErrUnavailable);
    page.Targets.push_back(NameTarget{stmt->text(0), stmt->text(1), *order});
  }
}

// The work passes to the store's owner, so scope and cursor are captured by value.
base::Result<NamePage> MissingNames(Store& store, const base::Context& ctx, const std::string& scope, uint64_t cursor) {
  if (scope.empty() || !bounded(scope, 1024)) return base::fail(ErrInvalidRequest);
  return store.call<NamePage>(ctx, "names", [scope, cursor](Owner& o) { return missingNamesOn(o, scope, cursor); });
}

// Both functions hold a reference to the store, which must outlive the port.
NameRepair::Port NameRepair::forStore(Store& store) {
  return Port{
      .missing = [&store](const base::Context& ctx, const std::string& scope,
                          uint64_t cursor) { return MissingNames(store, ctx, scope, cursor); },
      .submit = [&store](const Event& e) { return store.Submit(e); },
  };
}

NameRepair::NameRepair(Port port, NameScopeFn current, NameLookupFn lookup, base::Clock& clock)
    : port_(std::move(port)), current_(std::move(current)), lookup_(std::move(lookup)), clock_(clock) {}

// A failed, late, empty or overlong answer becomes an empty string, which runBatch takes as "no
// name this time".
std::string NameRepair::lookupName(const base::Context& ctx, const std::string& storeId,
                                   const std::string& conversation) {
  base::Context step = ctx.with_timeout(clock_, kNameStepTimeout);
  auto name = lookup_(step, storeId, conversation);
  if (!name || step.done() || name->empty() || !bounded(*name, kMaxLateName)) return "";
  return *name;
}

void NameRepair::runBatch(const base::Context& ctx) {
  NameScope now = current_();
  // Order values belong to one scope, so a cursor from the previous scope would skip records in
  // the new one.
  if (!(now == scope_)) {
    scope_ = now;
    cursor_ = 0;
  }
  if (scope_.Root.empty() || scope_.StoreID.empty() || ctx.done()) return;
  auto page = port_.missing(ctx.with_timeout(clock_, kNameStepTimeout), scope_.scope(), cursor_);
  if (!page) return;
  std::unordered_map<std::string, std::string> names;  // this batch only
  for (const auto& t : page->Targets) {
    if (ctx.done() || !(current_() == scope_)) return;
    auto it = names.find(t.ConversationID);
    // Empty results are kept too, so a conversation without a name is looked up once per batch
    // however many records it has.
    if (it == names.end()) it = names.emplace(t.ConversationID, lookupName(ctx, scope_.StoreID, t.ConversationID)).first;
    // Checked again because the lookup may take long: a name found under the old scope must not be
    // submitted after a switch.
    if (ctx.done() || !(current_() == scope_)) return;
    if (!it->second.empty()) {
      Event e;
      e.Kind = "name";
      e.ID = t.ID;
      e.Name = it->second;
      e.NameSource = "late";
      (void)port_.submit(e);
    }
    // Moves on even without a name, so that one unknown conversation does not hold up the rest.
    // After the last page the cursor returns to 0 and such records get another try.
    cursor_ = t.Order;
  }
  if (!page->More) cursor_ = 0;
}

// Batches start on a fixed grid. If one takes two and a half intervals, next advances to the third
// and the wait is half an interval.
void NameRepair::run(const base::Context& ctx) {
  base::MonoTime next = clock_.mono();
  while (!ctx.done()) {
    runBatch(ctx);
    base::MonoTime now = clock_.mono();
    do {
      next += kNameRepairInterval;
    } while (next <= now);  // ticks missed during a long batch are dropped
    if (!base::sleep(clock_, ctx, next - now)) return;
  }
}

void RunNameRepair(Store& store, const base::Context& ctx, NameScopeFn current, NameLookupFn lookup,
                   base::Clock& clock) {
  if (!current || !lookup) return;
  NameRepair repair(NameRepair::forStore(store), std::move(current), std::move(lookup), clock);
  repair.run(ctx);
}

}  // namespace quornell::history

/*
 * Answers whether an active-candidate row still matches a history candidate, and builds the
 * standard hook set.
 */
#include "assistant/internal/history/store_hooks.h"

#include "assistant/internal/history/active.h"
#include "assistant/internal/history/owner.h"

namespace quornell::history {

base::Result<bool> restoreByColumns(Owner& owner, const Record& record, const Candidate& cand) {
  if (owner.pendingRevokes(record.ID, cand.ID)) return false;
  // Expiry is compared as timeKey text and strictly, so a row that expires exactly at the store
  // clock no longer counts.
  auto stmt = owner.db().prepare(
      "SELECT text,created_at,expires_at FROM active_candidates WHERE scope=? AND conversation_id=? AND "
      "candidate_id=? AND history_id=? AND expires_at>?",
      {record.Scope, record.ConversationID, cand.ID, record.ID, timeKey(owner.now())});
  if (!stmt) return base::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return base::fail(row.error());
  // No live row is a plain "no", not an error; only a failing prepare or step is one.
  if (!*row) return false;
  return stmt->text(0) == cand.Text && stmt->text(1) == timeKey(cand.CreatedAt) &&
         stmt->text(2) == timeKey(cand.ExpiresAt);
}

StoreHooks standardHooks() {
  StoreHooks hooks;
  addActiveHooks(hooks);  // open-time checks of the active and media tables, restore read as Active reads
  return hooks;
}

}  // namespace quornell::history

/*
 * Gives the assembler two operations around its cached context: reading the messages of a
 * conversation from a given time on, and storing the lists of an assembled pack as a prewarm
 * entry. The first reads through a snapshot and returns lines in time order; the second makes no
 * data call and copies from the pack, which stays as it was.
 */
#include <algorithm>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/item_rules.h"

namespace quornell::contextpack {

base::Result<MessagesSinceResult> Assembler::MessagesSince(const base::Context& ctx, std::string_view conversation_id,
                                                           base::Time since, int limit) {
  MessagesSinceResult out;
  if (opt_.caller == nullptr || conversation_id.empty() || limit < 1) return out;
  std::string conv(conversation_id);
  auto snap = Snapshot::Open(*opt_.caller, ctx, Modern(ctx, conv) ? "authority" : "indexed", opt_.close_timeout);
  if (!snap) {
    if (base::is(snap.error(), kErrNoSnapshotToken)) return out;
    return base::fail(snap.error());
  }
  base::Time to = Now().add(std::chrono::seconds(60));
  // One message more than the limit is requested to learn whether there are more: with a limit of
  // 50, a 51st item sets truncated.
  auto res = opt_.caller->Tool(ctx, "search_messages",
                               args::SearchTail(snap->token(), conv, "TIME_ASC", limit + 1, since, to));
  if (!res) return base::fail(res.error());
  auto items = DecodeItems(*res);
  if (!items) return out;
  out.truncated = items->size() > size_t(limit);
  // The cut comes before the sort and relies on the ascending read: what goes is the extra item at
  // the end.
  if (out.truncated) items->resize(size_t(limit));
  std::stable_sort(items->begin(), items->end(), [](const Item& a, const Item& b) { return a.sentAt < b.sentAt; });
  for (const Item& it : *items) {
    // These items are dropped after the cut, so a truncated result can hold fewer lines than the
    // limit.
    if (it.conversationId != conv || !it.fromSelf || it.ref.messageIdentityId.empty()) continue;
    out.lines.push_back(LineOfItem(it, *it.fromSelf));
  }
  return out;
}

void Assembler::savePrewarmFromPack(const std::string& scope, const std::string& conversation_id,
                                    const std::string& hash, const Pack& pack,
                                    const std::vector<std::string>& cross_sources, base::Time at) {
  if (cache_ == nullptr || scope.empty() || conversation_id.empty()) return;
  PrewarmEntry e;
  e.Scope = scope;
  e.ConvID = conversation_id;
  e.ConfigHash = hash;
  // Without recent lines the anchor stays an empty id with the zero time, which means absent.
  if (!pack.Recent.empty()) {
    e.AnchorMsgID = pack.Recent.back().ID;
    e.AnchorSentAt = pack.Recent.back().At;
  }
  e.Recent = pack.Recent;
  e.Style = pack.Style;
  e.Cross = pack.Cross;
  e.CrossSources = cross_sources;
  e.Related = pack.Related;
  e.Layer3At = at;
  e.UpdatedAt = at;
  // No epoch was taken for this entry, so it passes false and 0 where PrewarmConversation passes
  // true and the epoch it read at its start.
  cache_->putPrewarm(false, 0, std::move(e));
}

}  // namespace quornell::contextpack

/*
 * Fills the related lines, style texts and cross pairs of a pack from the first source that can
 * serve them: a fresh prewarm record, the memory of a recent run, or new searches. Fill chooses
 * the source and decides whether a new result is worth remembering. Query builds the search text
 * from the pending and recent lines, and Related skips ids found there, so both parts of the pack
 * must be filled beforehand.
 */
#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/settings.h"
#include "shared/base/text.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr auto kPrewarmFresh = 15min;
constexpr auto kMemoryFresh = 60s;
constexpr auto kFastRelatedBudget = 300ms;
constexpr auto kRelatedBudget = 1500ms;
constexpr auto kLayer3CrossBudget = 3s;
constexpr size_t kMaxQueryChars = 200;
constexpr size_t kMaxStyle = 10;
constexpr size_t kMaxRelated = 10;
constexpr size_t kCrossFromStyle = 5;

// A zero time means nothing was recorded and is not fresh; an age equal to the limit is already
// stale.
bool Younger(base::Time now, base::Time at, std::chrono::nanoseconds limit) {
  return !at.is_zero() && now.sub(at) < limit;
}

}  // namespace

std::string SlowLayer::Query(const AssemblyRequest& req, const Pack& pack) {
  std::string q;
  for (const Line& l : pack.Pending) {
    if (l.NonText) continue;
    if (!q.empty()) q += "\n";
    q += l.Text;
  }
  // Only a manual request falls back to the newest recent text line; an automatic one without
  // pending text gets an empty query, and Fill then searches nothing.
  if (req.manual && q.empty()) {
    for (auto it = pack.Recent.rbegin(); it != pack.Recent.rend(); ++it) {
      if (!it->NonText) {
        q = it->Text;
        break;
      }
    }
  }
  // Cuts by characters, not bytes, so multi-byte text is not split inside a character.
  return std::string(base::cut_runes(q, kMaxQueryChars));
}

base::Status SlowLayer::Fill(Assembler& a, const base::Context& ctx, const Input& in, Pack& pack) {
  const AssemblyRequest& req = in.req;
  bool fast = a.cache_ != nullptr && PrewarmOn(req.settings);
  base::Time now = a.Now();
  if (fast) {
    // The settings hash is part of the lookup, which ties a record to the settings it was made
    // under.
    auto rec = a.cache_->GetPrewarm(a.CacheScope(), req.conversation_id, ContextConfigHash(req.settings));
    if (rec && Younger(now, rec->Layer3At, kPrewarmFresh)) {
      pack.Related = rec->Related;
      pack.Style = rec->Style;
      // Filtered on reading, not only on writing, because a source chat may have been switched off
      // in between.
      pack.Cross = a.FilterCross(rec->Cross, rec->CrossSources);
      return base::ok();
    }
  }
  if (!req.manual) {
    if (auto mem = a.Remembered(req.conversation_id); mem && Younger(now, mem->at, kMemoryFresh)) {
      pack.Related = std::move(mem->related);  // mem is a copy of its own
      pack.Style = std::move(mem->style);
      pack.Cross = a.FilterCross(mem->cross, mem->cross_sources);
      return base::ok();
    }
  }
  std::string query = Query(req, pack);
  bool degraded = false;
  if (!query.empty() && RelatedOn(req.settings)) {
    auto related = Related(a, ctx, in, query, fast, pack);
    // An error here means the request itself has ended; a failed or late search only sets
    // `degraded`, and assembly goes on without its hits.
    if (!related) return base::fail(related.error());
    degraded = !*related;
  }
  std::vector<std::string> sources;
  // Fast mode never runs the cross search; it reports the miss instead, if a callback is set.
  if (fast) {
    if (a.on_prewarm_miss_) a.on_prewarm_miss_(req.conversation_id);
  } else if (!query.empty() && pack.Style.size() < kCrossFromStyle && CrossOn(req.settings)) {
    base::Context cross_ctx = ctx.with_timeout(a.timer_clock_, kLayer3CrossBudget);
    // Pairs only make up for missing style texts: with 3 found, 2 are asked for.
    CrossResult cross = CrossSearch::Run(a, cross_ctx, in.token, req.conversation_id, query,
                                         int(kCrossFromStyle - pack.Style.size()));
    pack.Cross = std::move(cross.pairs);
    sources = std::move(cross.sources);
  }
  // A cut-short or degraded result is not stored, or its gaps would be served to automatic
  // requests for the next minute.
  if (!query.empty() && !ctx.done() && !degraded) {
    a.Remember(req.conversation_id, Assembler::Layer3{a.Now(), pack.Related, pack.Style, pack.Cross, sources});
  }
  return base::ok();
}

base::Result<bool> SlowLayer::Related(Assembler& a, const base::Context& ctx, const Input& in,
                                      const std::string& query, bool fast, Pack& pack) {
  const AssemblyRequest& req = in.req;
  base::Context search_ctx = ctx.with_timeout(a.timer_clock_, fast ? kFastRelatedBudget : kRelatedBudget);
  auto res = a.opt_.caller->Tool(search_ctx, "hybrid_search", args::RelatedSearch(in.token, req.conversation_id, query));
  if (!res) {
    // Asks the outer context, not `search_ctx`: an expired search budget alone must not fail the
    // whole request.
    if (ctx.done()) return base::fail(res.error());
    return false;
  }
  auto hits = DecodeItems(std::move(*res));
  if (!hits) return false;
  // Ids already in the pack or taken; the views point into in.pending_ids, pack.Recent and *hits, which
  // all outlive the loop and do not change in it.
  std::unordered_set<std::string_view> seen;
  seen.reserve(in.pending_ids.size() + pack.Recent.size() + hits->size());
  seen.insert(in.pending_ids.begin(), in.pending_ids.end());
  for (const Line& l : pack.Recent) seen.insert(l.ID);
  pack.Related.reserve(std::min(kMaxRelated, hits->size()));
  pack.Style.reserve(std::min(kMaxStyle, hits->size()));
  for (const Item& hit : *hits) {
    if (pack.Style.size() >= kMaxStyle && pack.Related.size() >= kMaxRelated) break;  // nothing more is taken
    // `!hit.fromSelf` tests for presence, so a known `false` passes and only an unknown side is
    // refused.
    if (req.manual && (hit.conversationId != req.conversation_id || !hit.fromSelf ||
                       hit.ref.messageIdentityId.empty() || hit.sentAt.is_zero())) {
      continue;
    }
    // The id is used up before the text is looked at, so a later hit with the same id is skipped
    // even if this one gives no line.
    if (!seen.insert(hit.ref.messageIdentityId).second) continue;
    bool self = SelfOf(hit, in.anchor_sender);
    // One full side does not end the loop; later hits may still fill the other.
    if (self ? pack.Style.size() >= kMaxStyle : pack.Related.size() >= kMaxRelated) continue;
    Line line = LineOfItem(hit, self);
    if (line.NonText) continue;
    if (self) {
      pack.Style.push_back(std::move(line.Text));
    } else {
      pack.Related.push_back(std::move(line));
    }
  }
  return true;
}

}  // namespace quornell::contextpack

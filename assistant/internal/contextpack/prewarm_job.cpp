/*
 * Builds the prewarm entry of one conversation ahead of a draft and puts it in the cache. One
 * snapshot serves the whole job: the newest messages are read first, their texts form a query, and
 * that query drives a search for related lines and then one for cross pairs. The message read must
 * succeed and yield a usable line, or nothing is stored; the two searches are optional and merely
 * leave their lists empty. The entry is anchored at its last recent line and stamped with the time
 * taken before the messages were read.
 */
#include <algorithm>
#include <set>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/settings.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

// Together the two search budgets take at most 4.5 s.
constexpr auto kPrewarmRelatedBudget = 1500ms;
constexpr auto kPrewarmCrossBudget = 3s;
constexpr auto kPrewarmAhead = 60s;
constexpr size_t kQueryLines = 3;
constexpr size_t kPrewarmMaxQueryChars = 200;
constexpr size_t kPrewarmMaxStyle = 10;
constexpr size_t kPrewarmMaxRelated = 10;
constexpr size_t kPrewarmCrossFromStyle = 5;

int RecentCount(const config::ContextSettings& s) {
  // A value below 1 means the default: 0 gives 20 and 80 gives 50. The minimum is taken in 64
  // bits, before the narrowing to int.
  if (s.recent_messages < 1) return 20;
  return int(std::min<int64_t>(s.recent_messages, 50));
}

// The texts of the newest text lines, newest first, one per line feed, cut to 200 characters.
std::string RelatedQuery(const std::vector<Line>& lines) {
  std::string q;
  size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < kQueryLines; ++it) {
    // A skipped line does not count towards the three, so the walk goes further back until it has
    // three texts or runs out of lines.
    if (it->NonText || it->Text.empty()) continue;
    if (!q.empty()) q += "\n";
    q += it->Text;
    ++taken;
  }
  // The newest text comes first, so the cut takes characters from the oldest one.
  return std::string(base::cut_runes(q, kPrewarmMaxQueryChars));
}

}  // namespace

base::Status Assembler::PrewarmConversation(const base::Context& ctx, std::string_view conversation_id,
                                            const config::ContextSettings& settings) {
  if (cache_ == nullptr || conversation_id.empty() || !PrewarmOn(settings)) return base::ok();
  const std::string conv(conversation_id);
  const std::string scope = CacheScope();
  // Taken before any data is read and handed back with the finished entry, so that it stands for
  // the cache as it was when the job began.
  const uint64_t epoch = cache_->PrewarmEpoch(scope, conv);

  base::Time lower = manualTailEpoch();
  std::string_view consistency = "indexed";
  if (opt_.input != nullptr) {
    dataplanectl::InputCheck check = opt_.input->Check(ctx, conv);
    if (check.supported) {
      consistency = "authority";
      // A ready certificate can only raise the lower bound; an earlier one leaves the default in
      // place.
      if (check.certificate && check.certificate->state == "ready" && check.certificate->lower_bound > lower) {
        lower = check.certificate->lower_bound;
      }
    }
  }
  auto snap = Snapshot::Open(*opt_.caller, ctx, consistency, opt_.close_timeout);
  if (!snap) {
    // A data service that gives no snapshot token is no failure: the job ends well and stores
    // nothing.
    if (base::is(snap.error(), kErrNoSnapshotToken)) return base::ok();
    return base::fail(snap.error());
  }
  // One time serves as the base of the read's upper bound and as the entry's age, so the time
  // spent on the searches below already counts towards that age.
  const base::Time at = Now();

  auto res = opt_.caller->Tool(ctx, "search_messages", args::SearchTail(snap->token(), conv, "TIME_DESC",
                                                                        RecentCount(settings), lower, at.add(kPrewarmAhead)));
  if (!res) return base::fail(res.error());
  auto items = DecodeItems(*res);
  if (!items || items->empty()) return base::ok();
  // The read asks for newest first, while RelatedQuery and the anchor expect the newest line at
  // the back.
  std::stable_sort(items->begin(), items->end(), [](const Item& a, const Item& b) { return a.sentAt < b.sentAt; });
  std::vector<Line> recent;
  std::set<std::string> seen;
  for (const Item& it : *items) {
    // An item whose sender side is unknown cannot become a Line, as Self would have to be guessed.
    if (it.conversationId != conv || !it.fromSelf || it.ref.messageIdentityId.empty()) continue;
    recent.push_back(LineOfItem(it, *it.fromSelf));
    seen.insert(it.ref.messageIdentityId);
  }
  if (recent.empty()) return base::ok();
  const std::string query = RelatedQuery(recent);
  // With a stored summary both searches are skipped, and the entry carries recent lines only.
  const bool summary = settings.async_summary.enabled && cache_->GetSummary(scope, conv).has_value();

  PrewarmEntry e;
  if (!summary && !query.empty() && RelatedOn(settings)) {
    base::Context search_ctx = ctx.with_timeout(timer_clock_, kPrewarmRelatedBudget);
    auto found = opt_.caller->Tool(search_ctx, "hybrid_search", args::RelatedSearch(snap->token(), conv, query));
    auto hits = found ? DecodeItems(*found) : base::Result<std::vector<Item>>(base::fail(found.error()));
    if (hits) {
      for (const Item& hit : *hits) {
        if (hit.conversationId != conv || !hit.fromSelf) continue;
        // The set starts with the recent lines and grows with each hit, so a message neither
        // repeats a recent line nor appears twice.
        if (!seen.insert(hit.ref.messageIdentityId).second) continue;
        Line line = LineOfItem(hit, *hit.fromSelf);
        if (line.NonText) continue;
        if (line.Self) {
          if (e.Style.size() < kPrewarmMaxStyle) e.Style.push_back(line.Text);
        } else if (e.Related.size() < kPrewarmMaxRelated) {
          e.Related.push_back(std::move(line));
        }
      }
    }
  }
  // Cross pairs only fill a shortage of the user's own texts: with 2 style texts found, 3 are
  // asked for; with 5 or more the search is left out.
  if (!summary && !query.empty() && e.Style.size() < kPrewarmCrossFromStyle && CrossOn(settings)) {
    base::Context cross_ctx = ctx.with_timeout(timer_clock_, kPrewarmCrossBudget);
    CrossResult cross = CrossSearch::Run(*this, cross_ctx, snap->token(), conv, query,
                                         int(kPrewarmCrossFromStyle - e.Style.size()));
    e.Cross = std::move(cross.pairs);
    e.CrossSources = std::move(cross.sources);
  }
  e.Scope = scope;
  e.ConvID = conv;
  e.ConfigHash = ContextConfigHash(settings);
  e.AnchorMsgID = recent.back().ID;
  e.AnchorSentAt = recent.back().At;
  e.Recent = std::move(recent);
  e.Layer3At = at;
  e.UpdatedAt = at;
  cache_->putPrewarm(true, epoch, std::move(e));
  return base::ok();
}

}  // namespace quornell::contextpack

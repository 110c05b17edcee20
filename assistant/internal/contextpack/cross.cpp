/*
 * Finds example exchanges in other direct conversations: a message someone sent, paired with the
 * reply that came right after it from the account's own side. Run first gets the conversations
 * that may be used from Candidates, searches only those, then hands each plausible hit to Reply,
 * which reads the following message and builds the pair. A failed call or undecodable result ends
 * in fewer pairs or none, never in an error. Both the conversation listing and the search look
 * back 90 days.
 */
#include <set>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr auto kCrossBudget = 3s;
constexpr auto kLookBack = std::chrono::hours(24 * 90);
constexpr auto kReplyWithin = 1h;
constexpr size_t kMaxCandidates = 50;
constexpr int kMaxContextReads = 8;
constexpr size_t kMaxPairText = 200;

// The normalised text when it is 1 to 200 characters long, else nothing.
std::optional<std::string> PairText(const Item& it) {
  std::string t = NormaliseText(it.text);
  size_t n = base::count_runes(t);
  if (n < 1 || n > kMaxPairText) return std::nullopt;
  return t;
}

}  // namespace

std::vector<std::string> CrossSearch::Candidates(Assembler& a, const base::Context& ctx, const std::string& token,
                                                 const std::string& conversation_id, const config::Config& cfg) {
  base::Time from = a.Now().add(-kLookBack);
  auto res = a.opt_.caller->Tool(ctx, "list_conversations", args::ListDirect(token, 50, from, ""));
  if (!res) return {};
  auto list = DecodeConversations(*res);
  if (!list) return {};
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const ConversationEntry& c : *list) {
    if (out.size() == kMaxCandidates) break;
    if (c.kind != config::kKindDirect || c.conversationId.empty() || c.conversationId == conversation_id) continue;
    if (config::ExemptFromDefault(c.conversationId) || taken.contains(c.conversationId)) continue;
    // Conversations with no outbound tier in the config are left out, so their text can't reach
    // the search.
    if (!cfg.OutboundTier(c.conversationId, config::kKindDirect)) continue;
    taken.insert(c.conversationId);
    out.push_back(c.conversationId);
  }
  return out;
}

std::optional<Pair> CrossSearch::Reply(Assembler& a, const base::Context& ctx, const std::string& token,
                                       const Item& hit) {
  auto res = a.opt_.caller->Tool(ctx, "get_message_context", args::MessageContext(token, 0, 1, hit.ref));
  if (!res) return std::nullopt;
  auto window = DecodeContextResult(std::move(*res));
  // Exactly two items are needed, the hit and its successor; a hit with nothing after it gives no
  // pair.
  if (!window || window->items.size() != 2) return std::nullopt;
  const Item& first = window->items[0];
  const Item& reply = window->items[1];
  if (first.ref.messageIdentityId != hit.ref.messageIdentityId) return std::nullopt;
  if (!reply.fromSelf.value_or(false) || reply.messageKind != "text" || reply.conversationId != hit.conversationId) {
    return std::nullopt;
  }
  auto other = PairText(hit);
  auto self = PairText(reply);
  // A reply exactly one hour later still counts; one at 61 minutes does not.
  if (!other || !self || reply.sentAt.sub(first.sentAt) > kReplyWithin) return std::nullopt;
  return Pair{*other, *self};
}

CrossResult CrossSearch::Run(Assembler& a, const base::Context& ctx, const std::string& token,
                             const std::string& conversation_id, const std::string& query, int wanted) {
  base::MonoTime deadline = a.timer_clock_.mono() + kCrossBudget;
  // The deadline is only polled between steps, so it does not cut short a tool call already
  // running.
  auto spent = [&] { return ctx.done() || a.timer_clock_.mono() >= deadline; };
  CrossResult out;
  auto cfg = a.UsableConfig();
  if (!cfg) return out;
  std::vector<std::string> candidates = Candidates(a, ctx, token, conversation_id, *cfg);
  if (candidates.empty() || spent()) return out;
  base::Time from = a.Now().add(-kLookBack);
  auto res = a.opt_.caller->Tool(ctx, "hybrid_search", args::CrossSearch(token, candidates, query, from));
  if (!res) return out;
  auto hits = DecodeItems(std::move(*res));
  if (!hits) return out;
  // Hits are checked against the candidates again, so a result from any other conversation is
  // dropped.
  std::set<std::string> allowed(candidates.begin(), candidates.end());
  std::set<std::pair<std::string, std::string>> added;
  int reads = 0;
  for (const Item& hit : *hits) {
    if (int(out.pairs.size()) >= wanted || reads >= kMaxContextReads || spent()) break;
    // An unset fromSelf differs from false here, so a hit of unknown origin is skipped.
    if (hit.fromSelf != std::optional<bool>(false) || hit.messageKind != "text") continue;
    if (!allowed.contains(hit.conversationId) || !PairText(hit) || hit.ref.messageIdentityId.empty()) continue;
    // Counted before the call, so failed reads use up the limit too: eight rejected hits end the
    // loop with no pairs.
    ++reads;
    auto pair = Reply(a, ctx, token, hit);
    // Identical text pairs are kept once, even when they come from different conversations.
    if (!pair || !added.insert({pair->Other, pair->Self}).second) continue;
    out.pairs.push_back(std::move(*pair));
    // Pushed in step with pairs, so sources[i] is the conversation of pairs[i].
    out.sources.push_back(hit.conversationId);
  }
  return out;
}

}  // namespace quornell::contextpack

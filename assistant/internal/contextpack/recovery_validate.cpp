// Checking stored recovery evidence against the data service: the newest message from the anchor's time
// on, then the window before it, both read in one snapshot: an indexed one of the data service, or, for a
// conversation under the conversation-input protocol, the certified session's own (recovery_certified.cpp).

#include <set>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/recovery.h"
#include "assistant/internal/contextpack/snapshot.h"

namespace quornell::contextpack {

namespace {

// Both the page size asked for and the most items accepted; a page of exactly this many is treated
// as possibly cut off.
constexpr int kLatestPage = 100;
// How far past the clock's present a sent time may lie. It bounds the search, the anchor and each
// item found.
constexpr auto kHorizon = std::chrono::seconds(60);

// The lower bound is the anchor's own time rather than a later one, so the anchor itself can be
// found and compared.
Json LatestArgs(const std::string& token, std::string_view conversation_id, base::Time from, base::Time to) {
  Json filters = Json::object();
  filters["conversationIds"] = Json::array({std::string(conversation_id)});
  filters["senderIds"] = Json::array();
  filters["messageKinds"] = Json::array();
  filters["sentAtFrom"] = base::format_rfc3339(from.utc());
  filters["sentAtTo"] = base::format_rfc3339(to.utc());
  Json a = Json::object();
  a["snapshotToken"] = token;
  a["sourceId"] = "wechat";
  a["query"] = "";
  a["matchMode"] = "all";
  a["sort"] = "TIME_DESC";
  a["pageSize"] = kLatestPage;
  a["filters"] = std::move(filters);
  return a;
}

MessageRef IdsOf(const draftstate::Ref& r) { return {r.IdentityID, r.VersionID, r.ContentHash}; }

}  // namespace

// Finds the greatest sent time by scanning the whole page, without relying on the order asked for.
// An empty, untruncated page gives nullopt. A failed call keeps its own error, while an answer
// that cannot be judged becomes errRecoveryIncomplete.
base::Result<std::optional<draftstate::Ref>> Assembler::recoveryLatest(const base::Context& ctx,
                                                                       const std::string& token,
                                                                       std::string_view conversation_id,
                                                                       base::Time anchor_at) {
  auto incomplete = [] { return base::fail(errRecoveryIncomplete); };
  const base::Time horizon = Now().utc().add(kHorizon);
  if (anchor_at > horizon) return incomplete();
  auto res = opt_.caller->Tool(ctx, "search_messages", LatestArgs(token, conversation_id, anchor_at, horizon));
  if (!res) return base::fail(res.error());
  const Json& data = *res;
  if (!data.is_object()) return incomplete();
  auto items_it = data.find("items");
  if (items_it == data.end() || !items_it->is_array() || items_it->size() > size_t(kLatestPage)) return incomplete();
  bool truncated = false;
  if (auto t = data.find("candidateTruncated"); t != data.end()) {
    // An absent flag means not truncated, but a present one that is no boolean, null included,
    // makes the page unusable.
    if (!t->is_boolean()) return incomplete();
    truncated = t->get<bool>();
  }
  auto items = DecodeItems(data);
  if (!items) return incomplete();

  const std::string conv(conversation_id);
  std::optional<draftstate::Ref> kept;
  bool tie = false;
  std::set<std::string> seen;
  for (const Item& it : *items) {
    auto [ref, valid] = recoveryRef(conv, it);
    // One item that is foreign, repeated or outside the time range spoils the whole page, since it
    // is then no answer to the query sent.
    if (!valid || !seen.insert(ref.IdentityID).second || ref.At < anchor_at || ref.At > horizon) return incomplete();
    // With times 10, 12, 12 the second item replaces the first and the third sets tie; a following
    // 13 would be kept and clear tie again.
    if (!kept || ref.At > kept->At) {
      kept = std::move(ref);
      tie = false;
    } else if (ref.At == kept->At) {
      tie = true;
    }
  }
  if (!kept) {
    if (truncated) return incomplete();
    return std::optional<draftstate::Ref>{};
  }
  // A message strictly after the anchor already settles the question, whatever else the page says.
  if (kept->At <= anchor_at && (tie || truncated || items->size() == size_t(kLatestPage))) return incomplete();
  return kept;
}

base::Result<bool> Assembler::ValidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                               const draftstate::Evidence& evidence) {
  // With an opener, its answer picks the path: an unsupported conversation falls through to the
  // plain read, a supported one needs both a session and the recovery callback. Modern is asked
  // only when there is no opener.
  if (opt_.certified.opener != nullptr) {
    auto opened = opt_.certified.opener->OpenInputSession(ctx, conversation_id);
    if (!opened) return base::fail(opened.error());
    if (opened->supported) {
      if (!opt_.certified.recovery || !opened->session) return base::fail(ErrInputPending);
      return opt_.certified.recovery(ctx, *opened->session, conversation_id, evidence);
    }
  } else if (Modern(ctx, conversation_id)) {
    // A certified conversation is never judged on an uncertified read; without the certified path it waits.
    return base::fail(ErrInputPending);
  }
  return RecoveryThroughCaller(ctx, conversation_id, evidence);
}

base::Result<bool> Assembler::ValidateCandidateRecovery(const base::Context& ctx, std::string_view conversation_id,
                                                        const draftstate::Candidate& candidate) {
  if (!opt_.certified.candidate_recovery) return base::fail(ErrInputPending);
  return opt_.certified.candidate_recovery(ctx, conversation_id, candidate);
}

// False means the stored evidence does not hold; an error means the question could not be
// answered. The newest message is checked first, so a superseded anchor ends the call without a
// window read.
base::Result<bool> Assembler::RecoveryThroughCaller(const base::Context& ctx, std::string_view conversation_id,
                                                    const draftstate::Evidence& evidence) {
  if (conversation_id.empty() || !validRecoveryEvidence(evidence)) return false;

  auto snap = Snapshot::Open(*opt_.caller, ctx, "indexed", opt_.close_timeout);
  if (!snap) {
    if (base::is(snap.error(), kErrNoSnapshotToken)) return base::fail(errRecoveryIncomplete);
    return base::fail(snap.error());
  }
  auto latest = recoveryLatest(ctx, snap->token(), conversation_id, evidence.Anchor.At);
  if (!latest) return base::fail(latest.error());
  if (!*latest) return false;
  const draftstate::Ref& newest = **latest;
  // All five fields are compared, so this catches a newer message as well as the anchor under a
  // new version.
  if (!sameRecoveryRef(newest, evidence.Anchor)) return false;

  auto res = opt_.caller->Tool(ctx, "get_message_context",
                               args::MessageContext(snap->token(), evidence.WindowBefore, 0, IdsOf(newest)));
  if (!res) return base::fail(res.error());
  auto window = DecodeContextResult(*res);
  if (!window) return base::fail(errRecoveryIncomplete);
  auto derived = recoveryFromContext(*window, std::string(conversation_id), evidence.WindowBefore, IdsOf(newest));
  if (!derived) return base::fail(derived.error());
  // The window's anchor was found by its message reference alone; this also holds its time and
  // fromSelf to what the search returned.
  if (!sameRecoveryRef(derived->Anchor, newest)) return base::fail(errRecoveryIncomplete);

  const std::vector<draftstate::Ref>& now = *derived->Messages;
  const std::vector<draftstate::Ref>& stored = *evidence.Messages;
  // Both lists are in recoveryLess order, one by sorting and one by the validation at the top, so
  // comparing by position is enough. Stored m1, m2 against m5, m2 already differs at index 0.
  if (now.size() != stored.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    if (!sameRecoveryRef(now[i], stored[i])) return false;
  }
  return true;
}

}  // namespace quornell::contextpack

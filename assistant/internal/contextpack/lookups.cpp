/*
 * Answers two questions about recent chats: which incoming messages of a conversation still wait
 * for a reply, and which direct conversations fall in a time window. The first goes to the
 * certified input session when one is supported and otherwise searches an indexed snapshot, then
 * walks the hits from newest to oldest. The second pages through the conversation list under one
 * snapshot token. In the snapshot paths the window is measured back from a point slightly after
 * the current time.
 */
#include <algorithm>
#include <set>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/item_rules.h"

namespace quornell::contextpack {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultWindow = std::chrono::hours(48);
// Moves the whole window rather than widening it: with Now at 12:00, the default window starts at
// 12:01 two days earlier.
constexpr auto kLookupsAhead = 60s;
constexpr int kMaxPages = 25;
// Handed to Modern by RecentDirectWindow, which has no single conversation to ask about.
const std::string kProbeConversation(32, '0');

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds window) {
  return window <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultWindow) : window;
}

contextpack::Pending PendingOf(const Item& it) {
  contextpack::Pending p;
  p.SortSeq = it.sortSeq;
  p.IsText = IsTextItem(it);
  p.IsVoice = it.displayKind == "voice" || it.messageKind == "voice";
  p.IsImage = it.displayKind == "image" || it.messageKind == "image";
  p.IdentityID = it.ref.messageIdentityId;
  p.VersionID = it.ref.messageVersionId;
  p.ContentHash = it.ref.contentHash;
  p.At = it.sentAt;
  return p;
}

// The unanswered tail of a conversation from its items, newest first; empty when it cannot be attributed.
std::vector<contextpack::Pending> UnansweredTail(std::vector<Item> items, const std::string& conversation_id) {
  SortNewestFirst(items);
  std::vector<contextpack::Pending> out;
  for (const Item& it : items) {
    // A foreign or unidentified item voids the whole tail, including what was collected so far.
    // Items older than the user's latest message are not checked, since the walk has ended by
    // then.
    if (it.conversationId != conversation_id || it.ref.messageIdentityId.empty()) return {};
    // Tested before fromSelf, so a notice without a sender flag neither ends nor voids the tail.
    if (isSystemNotice(it)) continue;
    if (!it.fromSelf) return {};
    if (*it.fromSelf) break;
    out.push_back(PendingOf(it));
  }
  // Collected newest first; callers get the oldest message first.
  std::reverse(out.begin(), out.end());
  return out;
}

// `nextCursor` of a page's meta; empty when there is none or the meta does not decode.
std::string NextCursor(const Json& meta) {
  if (!meta.is_object()) return "";
  auto it = meta.find("nextCursor");
  return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<std::vector<contextpack::Pending>> Assembler::Unanswered(const base::Context& ctx,
                                                                      std::string_view conversation_id) {
  return UnansweredWindow(ctx, conversation_id, kDefaultWindow);
}

base::Result<std::vector<contextpack::Pending>> Assembler::UnansweredWindow(const base::Context& ctx,
                                                                            std::string_view conversation_id,
                                                                            std::chrono::nanoseconds window) {
  window = OrDefault(window);
  if (opt_.certified.opener != nullptr) {
    auto opened = opt_.certified.opener->OpenInputSession(ctx, conversation_id);
    if (!opened) return base::fail(opened.error());
    if (opened->supported) {
      // Once the session is supported there is no falling back to the indexed search: a missing
      // handler or session is reported as pending input.
      if (!opt_.certified.unanswered || !opened->session) return base::fail(ErrInputPending);
      return opt_.certified.unanswered(ctx, *opened->session, conversation_id, window);
    }
  }
  auto snap = Snapshot::Open(*opt_.caller, ctx, "indexed", opt_.close_timeout);
  if (!snap) return base::fail(snap.error());
  std::string conv(conversation_id);
  base::Time to = Now().add(kLookupsAhead);
  // One page of the 50 newest messages is read, so a longer tail keeps its newest part.
  auto res = opt_.caller->Tool(ctx, "search_messages",
                               args::SearchTail(snap->token(), conv, "TIME_DESC", 50, to.add(-window), to));
  if (!res) return base::fail(res.error());
  auto items = DecodeItems(*res);
  if (!items) return base::fail(kErrBadSearchResult);
  return UnansweredTail(std::move(*items), conv);
}

base::Result<std::vector<std::string>> Assembler::RecentDirect(const base::Context& ctx) {
  return RecentDirectWindow(ctx, kDefaultWindow, 100);
}

base::Result<std::vector<std::string>> Assembler::RecentDirectWindow(const base::Context& ctx,
                                                                     std::chrono::nanoseconds window, int page_size) {
  window = OrDefault(window);
  // Zero or less gives 20 and anything above 100 gives 100.
  page_size = page_size <= 0 ? 20 : std::min(page_size, 100);
  std::string consistency = Modern(ctx, kProbeConversation) ? "authority" : "indexed";
  auto snap = Snapshot::Open(*opt_.caller, ctx, consistency, opt_.close_timeout);
  if (!snap) return base::fail(snap.error());
  auto* envelopes = dynamic_cast<EnvelopeCaller*>(opt_.caller);
  base::Time from = Now().add(kLookupsAhead).add(-window);
  std::vector<std::string> ids;
  std::set<std::string> taken;
  std::string cursor;
  // Bounds a list whose cursors do not run out; the ids found in 25 pages are then returned
  // without an error.
  for (int page = 0; page < kMaxPages; ++page) {
    Json args = args::ListDirect(snap->token(), page_size, from, cursor);
    Envelope env;
    if (envelopes != nullptr) {
      auto res = envelopes->ToolEnvelope(ctx, "list_conversations", args);
      if (!res) return base::fail(res.error());
      env = std::move(*res);
    } else {
      auto res = opt_.caller->Tool(ctx, "list_conversations", args);
      if (!res) return base::fail(res.error());
      env.data = std::move(*res);
    }
    auto list = DecodeConversations(env.data);
    if (!list) return base::fail(kErrBadConversationList);
    for (const ConversationEntry& c : *list) {
      // Ids keep the order of first appearance; one repeated on a later page is dropped by the
      // set.
      if (c.kind == config::kKindDirect && !c.conversationId.empty() && taken.insert(c.conversationId).second) {
        ids.push_back(c.conversationId);
      }
    }
    // Only an envelope carries the meta with the cursor, so a plain caller reads one page. An
    // empty page also ends the loop, whatever cursor it brings.
    cursor = (envelopes != nullptr && !list->empty()) ? NextCursor(env.meta) : "";
    if (cursor.empty()) break;
  }
  return ids;
}

}  // namespace quornell::contextpack

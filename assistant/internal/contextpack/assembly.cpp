/*
 * Builds one context pack from a single snapshot: it settles on an anchor message, reads the
 * window of messages for it, turns pending entries into lines, then adds recent lines and the slow
 * layer. A non-manual request brings its own pending list, whose last entry is the anchor. A
 * manual request searches for the newest message that is no system notice and derives the pending
 * list from the window. The steps hand results on through members, so their order in Run matters.
 */
#include <algorithm>

#include "assistant/internal/contextpack/args.h"
#include "assistant/internal/contextpack/assembly.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/contextpack/recovery.h"

namespace quornell::contextpack {

namespace {

constexpr size_t kSummaryKeptLines = 6;

MessageRef RefOf(const contextpack::Pending& p) { return {p.IdentityID, p.VersionID, p.ContentHash}; }

base::Status Incomplete() { return base::fail(ErrIncomplete); }

}  // namespace

base::Result<Pack> Assembly::Run() {
  pack_.Profile = req_.profile;
  pack_.Manual = req_.manual;
  if (!req_.manual) {
    if (req_.pending.empty()) return base::fail(ErrIncomplete);
    const contextpack::Pending& last = req_.pending.back();
    bool media = last.IsVoice || last.IsImage;
    // Only the last entry has to be usable as an anchor: text, or voice or image with a session
    // caller. Earlier entries of other kinds pass and become placeholders in PendingLines.
    if (!last.IsText && !(a_.opt_.session_caller && media)) return base::fail(ErrIncomplete);
    pending_ = req_.pending;
    anchor_ = RefOf(last);
  }
  auto snap = Snapshot::Open(*a_.opt_.caller, ctx_, "indexed", a_.opt_.close_timeout);
  if (!snap) return base::fail(snap.error());
  snap_.emplace(std::move(*snap));
  if (req_.manual) {
    if (auto st = FindManualAnchor(); !st) return base::fail(st.error());
  }
  if (auto st = ReadWindow(); !st) return base::fail(st.error());
  if (req_.manual) {
    if (auto st = DerivePending(); !st) return base::fail(st.error());
  }
  if (auto st = PendingLines(); !st) return base::fail(st.error());
  std::set<std::string> pending_ids;
  for (const contextpack::Pending& p : pending_) pending_ids.insert(p.IdentityID);
  RecentLines(pending_ids);
  // The id set is moved away here, so RecentLines has to use it first.
  SlowLayer::Input in{req_, snap_->token(), anchor_sender_, std::move(pending_ids)};
  if (auto st = SlowLayer::Fill(a_, ctx_, in, pack_); !st) return base::fail(st.error());
  // Comes after Fill because it may clear what Fill added, and before truncate so that the limit
  // applies to the final content.
  ApplySummary();
  // A negative limit becomes 0; cast directly to size_t it would turn into a huge one.
  truncate(pack_, size_t(std::max<int64_t>(req_.settings.max_chars, 0)));
  if (auto st = ManualChecks(); !st) return base::fail(st.error());
  SetRecovery();
  return std::move(pack_);
}

// Only a system notice may lack fromSelf. DerivePending reads an absent value as "not own", which
// would put the split between answered and pending in the wrong place.
bool Assembly::ManualItemOk(const Item& it) const {
  return it.conversationId == req_.conversation_id && !it.ref.messageIdentityId.empty() && !it.sentAt.is_zero() &&
         (isSystemNotice(it) || it.fromSelf.has_value());
}

base::Status Assembly::FindManualAnchor() {
  base::Time now = a_.Now();
  Json args = args::SearchTail(snap_->token(), req_.conversation_id, "TIME_DESC", 50, manualTailEpoch(),
                               now.add(std::chrono::seconds(60)));
  auto res = a_.opt_.caller->Tool(ctx_, "search_messages", args);
  if (!res) return base::fail(res.error());
  auto items = DecodeItems(std::move(*res));
  if (!items) return Incomplete();
  if (items->empty()) return base::fail(ErrNoMessages);
  // One unusable item fails the run, even if it would not have become the anchor.
  for (const Item& it : *items) {
    if (!ManualItemOk(it)) return Incomplete();
  }
  SortNewestFirst(*items);
  for (const Item& it : *items) {
    if (!isSystemNotice(it)) {
      anchor_ = it.ref;
      return base::ok();
    }
  }
  return base::fail(ErrNoMessages);
}

// With 3 pending entries and 20 recent messages the size is 3 + 20 - 1 = 22; with 90 pending it
// would be 109 and is cut to 100. Pending messages that fall outside the window are left to
// PendingLines.
int64_t Assembly::WindowSize() const {
  int64_t n = req_.manual ? std::max(req_.settings.recent_messages, req_.min_before)
                          : int64_t(req_.pending.size()) + req_.settings.recent_messages - 1;
  return std::min(n, kMaxWindow);
}

base::Status Assembly::ReadWindow() {
  int64_t size = WindowSize();
  auto res = a_.opt_.caller->Tool(ctx_, "get_message_context", args::MessageContext(snap_->token(), size, 0, anchor_));
  if (!res) return base::fail(res.error());
  auto window = DecodeContextResult(std::move(*res));
  if (!window) return base::fail(kErrBadContextResult);
  if (auto ev = recoveryFromContext(*window, req_.conversation_id, size, anchor_)) recovery_ = std::move(*ev);
  window_ = std::move(window->items);
  index_.reserve(window_.size());
  // Keys and values both point into window_, so reordering or growing it later would break the
  // look-ups; DerivePending sorts a copy for this reason. If an id occurs twice, the later item
  // wins.
  for (const Item& it : window_) index_[it.ref.messageIdentityId] = &it;
  if (req_.manual) {
    for (const Item& it : window_) {
      if (!ManualItemOk(it)) return Incomplete();
    }
  }
  auto anchor = index_.find(anchor_.messageIdentityId);
  if (anchor == index_.end()) return Incomplete();
  // So far only the id has matched; a manual run also needs the whole ref to equal the one the
  // search gave. For a non-manual text anchor PendingLines makes this comparison.
  if (req_.manual && !(anchor->second->ref == anchor_)) return Incomplete();
  anchor_sender_ = anchor->second->sender.senderName;
  return base::ok();
}

// Pending is what follows the latest own message, leaving out system notices. For other A, own B,
// other C, notice D, other E, the result is C and E, with RepliedAt taken from B.
base::Status Assembly::DerivePending() {
  std::vector<Item> items = window_;
  SortOldestFirst(items);
  const Item* latest_own = nullptr;
  const Item* oldest = nullptr;
  bool any_own = false;
  for (const Item& it : items) {
    if (isSystemNotice(it)) continue;
    if (oldest == nullptr) oldest = &it;
    if (it.fromSelf.value_or(false)) {
      latest_own = &it;
      any_own = true;
    }
  }
  bool reply_outside = !req_.replied_at.is_zero() && (latest_own == nullptr || latest_own->sentAt < req_.replied_at);
  if (reply_outside) {
    // The request knows of a reply newer than any own message in the window. That fits only if the
    // reply predates the whole window: replied at 10:00 with the oldest item at 10:05 and no own
    // message passes, while an own message from 9:50 in the window fails.
    if (any_own || oldest == nullptr || oldest->sentAt.is_zero() || !(req_.replied_at < oldest->sentAt)) {
      return Incomplete();
    }
    pack_.RepliedAt = req_.replied_at;
  } else if (latest_own != nullptr) {
    pack_.RepliedAt = latest_own->sentAt;
    latest_own_id_ = latest_own->ref.messageIdentityId;
  }
  // Without an own message in the window, everything but the notices counts as pending.
  bool after_own = latest_own == nullptr;
  for (const Item& it : items) {
    if (&it == latest_own) {
      after_own = true;
      continue;
    }
    if (!after_own || isSystemNotice(it)) continue;
    contextpack::Pending p;
    p.IdentityID = it.ref.messageIdentityId;
    p.VersionID = it.ref.messageVersionId;
    p.ContentHash = it.ref.contentHash;
    p.At = it.sentAt;
    p.IsText = IsTextItem(it);
    pending_.push_back(std::move(p));
  }
  pack_.Covered = pending_;
  return base::ok();
}

// Each attempt uses up one of the run's extra reads, and any failure becomes ErrIncomplete,
// whatever the caller reported. The item returned is not yet compared with the entry; PendingLines
// does that.
base::Result<Item> Assembly::ExtraRead(const contextpack::Pending& entry) {
  if (extra_reads_ >= kMaxExtraReads) return base::fail(ErrIncomplete);
  ++extra_reads_;
  auto res = a_.opt_.caller->Tool(ctx_, "get_message_context", args::MessageContext(snap_->token(), 0, 0, RefOf(entry)));
  if (!res) return base::fail(ErrIncomplete);
  auto window = DecodeContextResult(std::move(*res));
  if (!window || window->items.empty()) return base::fail(ErrIncomplete);
  return std::move(window->items.back());
}

base::Status Assembly::PendingLines() {
  bool certified = a_.opt_.session_caller;
  for (const contextpack::Pending& entry : pending_) {
    auto found = index_.find(entry.IdentityID);
    const Item* indexed = found == index_.end() ? nullptr : found->second;
    bool media = entry.IsVoice || entry.IsImage;
    // Non-text entries become placeholders, except voice or image outside the window with a
    // session caller, which is read separately for its content.
    if (!entry.IsText && (!certified || !media || indexed != nullptr)) {
      Line line;
      line.ID = entry.IdentityID;
      line.NonText = true;
      if (indexed != nullptr) {
        line.At = indexed->sentAt;
        if (indexed->recalled) {
          line.Recalled = true;
        } else if (!isVoiceMessage(*indexed) && !isImageMessage(*indexed)) {
          line.MetaLabel = MetaLabelOf(*indexed);
        }
      }
      pack_.Pending.push_back(std::move(line));
      continue;
    }
    Item extra;  // only for a message outside the window
    if (indexed == nullptr) {
      auto read = ExtraRead(entry);
      if (!read) return base::fail(read.error());
      extra = std::move(*read);
    }
    const Item& item = indexed != nullptr ? *indexed : extra;
    if (!(item.ref == RefOf(entry))) return Incomplete();
    Line line = LineOfItem(item, false);
    // An entry announced as text must also come out as text, or the draft would rest on a
    // placeholder.
    if (entry.IsText && line.NonText) return Incomplete();
    pack_.Pending.push_back(std::move(line));
  }
  return base::ok();
}

void Assembly::RecentLines(const std::set<std::string>& pending_ids) {
  size_t keep = size_t(std::max<int64_t>(req_.settings.recent_messages, 0));
  pack_.Recent = RecentLinesOf(window_, pending_ids, anchor_sender_, keep);
}

void Assembly::ApplySummary() {
  if (a_.cache_ == nullptr || !req_.settings.async_summary.enabled) return;
  auto summary = a_.cache_->GetSummary(a_.CacheScope(), req_.conversation_id);
  if (!summary) return;
  pack_.Recent = trimRecentForSummary(pack_.Recent, summary->AnchorSentAt, kSummaryKeptLines);
  pack_.Summary = std::move(*summary);
  // The summary takes the place of cross pairs and related history; the style part stays.
  pack_.Cross.clear();
  pack_.Related.clear();
}

base::Status Assembly::ManualChecks() const {
  if (!req_.manual) return base::ok();
  if (pack_.Pending.empty() && pack_.Recent.empty()) return Incomplete();
  // Summary trimming and truncation may have dropped the user's latest own message from the recent
  // lines; a manual pack is refused without it.
  if (latest_own_id_) {
    bool kept = std::any_of(pack_.Recent.begin(), pack_.Recent.end(),
                            [&](const Line& l) { return l.ID == *latest_own_id_; });
    if (!kept) return Incomplete();
  }
  return base::ok();
}

// Evidence is attached only if every pending message came from the window with an equal ref.
// Otherwise the pack goes out without it, and no error is raised.
void Assembly::SetRecovery() {
  if (extra_reads_ > 0 || !recovery_) return;
  for (const contextpack::Pending& p : pending_) {
    auto it = index_.find(p.IdentityID);
    if (it == index_.end() || !(it->second->ref == RefOf(p))) return;
  }
  pack_.Recovery = std::move(*recovery_);
}

}  // namespace quornell::contextpack

// Event triggers: direct triggers gathered for the aggregation wait, and batched keyword checks.
#include <algorithm>
#include <optional>
#include <utility>

#include "assistant/internal/config/store.h"
#include "assistant/internal/groupchat/engine_impl.h"

namespace quornell::groupchat {
namespace {

// What set off a draft: kind is a fixed ASCII key and label is Chinese display text. Both travel
// through the runtime entry into the queued task.
struct Source {
  std::string kind;
  std::string label;
};

// The first matching rule wins, so a message that both mentions the account and comes from a
// listed sender is labelled as a mention. An empty sender_key leaves before the loop, as it would
// otherwise equal a listed sender whose id is blank.
std::optional<Source> directTrigger(const config::GroupRule& rule, const dataplanectl::Event& ev) {
  if (rule.mention_me && ev.mentioned_self) return Source{"mention_me", "@我"};
  if (rule.mention_all && ev.mentioned_all) return Source{"mention_all", "@所有人"};
  if (rule.reply_to_me && ev.reply_to_self) return Source{"reply_to_me", "引用我"};
  if (ev.sender_key.empty()) return std::nullopt;
  for (const config::GroupVIPSender& vip : rule.vip_senders) {
    if (vip.sender_id != ev.sender_key) continue;
    if (vip.sender_name.empty()) return Source{"vip_sender", "重点关注"};
    return Source{"vip_sender", "重点关注:" + vip.sender_name};
  }
  return std::nullopt;
}

// Moves the timer out instead of destroying it here, because callers hold mu_. Setting armed to 0
// also turns away a callback that has already fired but not yet taken the lock: its id no longer
// equals the stored one.
void retire(std::unique_ptr<base::Timer>& timer, uint64_t& armed, std::vector<std::unique_ptr<base::Timer>>& to) {
  if (timer) to.push_back(std::move(timer));
  armed = 0;
}

}  // namespace

void GroupEngine::HandleEvent(const dataplanectl::Event& ev) {
  if (ev.conversation_kind != "group" || ev.kind == "refreshed") return;
  if (d_.cfg == nullptr || !d_.cfg->Usable()) return;
  const config::Config cfg = d_.cfg->Get();

  Retired retired;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (closed_) return;
  groupRuntime& rt = runtime_[ev.conversation_id];
  // Raised before the from_self test, so the account's own messages advance it too. An event whose
  // sender side is unknown stops at the next line, just like an own message.
  rt.latest_sort_seq = std::max(rt.latest_sort_seq, ev.sort_seq);
  if (!ev.from_self.has_value() || *ev.from_self) return;
  // A stop came after the trigger's draft was stored but before the caller learnt its task had ended.
  if (answered(ev)) return;
  const std::optional<config::EffectiveGroupRule> rule = cfg.ResolveGroup(ev.conversation_id);
  if (!rule) return;

  if (std::optional<Source> hit = directTrigger(rule->rule, ev)) {
    rt.pending_direct_hit = true;
    // Every direct hit starts the wait over and replaces the source. With a wait of 10 s and hits
    // at 0 s and 6 s, one task is queued at 16 s, labelled after the second hit.
    holdLocked(rt, ev);
    rt.pending_source_kind = std::move(hit->kind);
    rt.pending_source_label = std::move(hit->label);
    retire(rt.kw_timer, rt.kw_armed, retired);
    armAggregation(rt, ev.conversation_id, rule->aggregate_wait, retired);
    return;
  }
  if (rule->rule.keywords.empty() || rt.pending_direct_hit) return;
  // A check that is already waiting is not armed again, so unlike the direct wait this one runs
  // from its first event. Later messages need no timer of their own, since the check reads the
  // conversation's tail when it fires.
  if (keywordAllowedLocked(rt, now_(), *rule) && !rt.kw_timer) {
    const auto wait = rule->aggregate_wait > std::chrono::seconds::zero()
                          ? std::chrono::nanoseconds(rule->aggregate_wait)
                          : std::chrono::nanoseconds(kKeywordFallbackWait);
    holdLocked(rt, ev);
    armKeywordCheck(rt, ev.conversation_id, wait);
  }
}

void GroupEngine::armAggregation(groupRuntime& rt, const std::string& conversation_id,
                                 std::chrono::nanoseconds wait, Retired& retired) {
  retire(rt.agg_timer, rt.agg_armed, retired);
  // A fresh id for each arming lets flushDirectTrigger tell its own timer from a later one. The
  // lambda copies the conversation id, because the reference passed in may be gone when the timer
  // fires.
  const uint64_t id = ++next_arm_;
  rt.agg_armed = id;
  rt.agg_timer = clock_.after(wait, [this, conversation_id, id] { flushDirectTrigger(conversation_id, id); });
}

void GroupEngine::armKeywordCheck(groupRuntime& rt, const std::string& conversation_id,
                                  std::chrono::nanoseconds wait) {
  const uint64_t id = ++next_arm_;
  rt.kw_armed = id;
  // The check reads the tail for up to 5 s: it runs on a task of its own, not on the clock's thread.
  rt.kw_timer = clock_.after(wait, [this, conversation_id, id] {
    work_.spawn([this, conversation_id, id] { runBatchedKeywordCheck(conversation_id, id); });
  });
}

void GroupEngine::flushDirectTrigger(const std::string& conversation_id, uint64_t armed) {
  Retired retired;
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = runtime_.find(conversation_id);
  if (it == runtime_.end() || it->second.agg_armed != armed) return;  // stopped or armed anew meanwhile
  groupRuntime& rt = it->second;
  retire(rt.agg_timer, rt.agg_armed, retired);
  if (!rt.pending_direct_hit) return;
  queuedTask t;
  t.conv_id = conversation_id;
  t.mode = "reply";
  t.source_kind = std::move(rt.pending_source_kind);
  t.source_label = std::move(rt.pending_source_label);
  t.priority = kPriorityTrigger;
  // The highest sequence number seen by now, not that of the triggering message, so messages that
  // came during the wait are covered as well.
  t.latest_seq = rt.latest_sort_seq;
  t.events = std::exchange(rt.wait_events, {});
  rt.pending_direct_hit = false;
  rt.pending_source_kind.clear();
  rt.pending_source_label.clear();
  enqueueLocked(std::move(t));
}

// Also drops fire times that are an hour old or more, which keeps the list short. With a cooldown
// of 60 s and a firing at 12:00:00, 12:00:59 is refused and 12:01:00 passes. A limit of 0 per hour
// refuses always, as 0 < 0 is false. The firing itself is recorded by the caller.
bool GroupEngine::keywordAllowedLocked(groupRuntime& rt, base::Time now, const config::EffectiveGroupRule& rule) {
  if (rule.keyword_cooldown > std::chrono::seconds::zero() && !rt.last_keyword_fired_at.is_zero() &&
      now.sub(rt.last_keyword_fired_at) < rule.keyword_cooldown) {
    return false;
  }
  const base::Time hour_ago = now.add(-std::chrono::hours(1));
  std::erase_if(rt.keyword_fire_times, [&](const base::Time& t) { return !(t > hour_ago); });
  return static_cast<int64_t>(rt.keyword_fire_times.size()) < rule.keyword_max_per_hour;
}

// Works in three steps: claim the check and copy what it needs under mu_, read and match the tail
// without the lock, then lock again to record the result and queue a task. State may change during
// the unlocked step, so the last step tests closed_, the direct hit and the limits once more.
void GroupEngine::runBatchedKeywordCheck(const std::string& conversation_id, uint64_t armed) {
  std::optional<config::Config> cfg;  // copied before the lock: the lock is kept short
  if (d_.cfg != nullptr && d_.cfg->Usable()) cfg = d_.cfg->Get();

  std::optional<config::EffectiveGroupRule> rule;
  std::vector<keywordMatcher> matchers;
  int64_t checked = 0;
  // The events that armed this check are held until it ends, in a task or without one.
  std::vector<int64_t> events;
  {
    Retired retired;
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = runtime_.find(conversation_id);
    if (it == runtime_.end() || it->second.kw_armed != armed) return;
    groupRuntime& rt = it->second;
    retire(rt.kw_timer, rt.kw_armed, retired);
    if (rt.pending_direct_hit) return;  // the direct hit's task answers the events too
    // Taken out before the exits below, so a check that ends there does not leave its events to a
    // later task.
    events = std::exchange(rt.wait_events, {});
    if (!cfg || d_.tail == nullptr) return;
    rule = cfg->ResolveGroup(conversation_id);
    if (!rule || rule->rule.keywords.empty() || !keywordAllowedLocked(rt, now_(), *rule)) return;
    checking_events_.insert(events.begin(), events.end());
    if (std::string key = keywordsKey(rule->rule.keywords); key != rt.compiled_keywords_key) {
      rt.compiled_keywords = compileKeywords(rule->rule.keywords);
      rt.compiled_keywords_key = std::move(key);
    }
    // A copy, so matching can go on unlocked while another thread replaces the compiled list. The
    // patterns themselves are shared through their pointers.
    matchers = rt.compiled_keywords;
    checked = rt.last_keyword_checked;
  }

  const base::Context fetch_ctx = base::Context::detached(clock_, kTailTimeout);
  auto messages = d_.tail->FetchTail(fetch_ctx, conversation_id, kKeywordTailLimit);
  // A failed read counts as an empty tail: nothing matches, highest stays 0, and the max further
  // down keeps the old mark.
  if (!messages) messages = std::vector<TailMessage>{};

  std::string keyword;
  int64_t highest = 0;
  // highest covers the whole tail, even own messages and those after the match. With checked at 40
  // and messages 39, 40, 41 (own) and 42, only 42 is tested and highest becomes 42. While checked
  // is 0, the whole tail is tested apart from own messages.
  for (const TailMessage& m : *messages) {
    highest = std::max(highest, m.sort_seq);
    if (!keyword.empty() || m.from_self) continue;
    if (checked > 0 && m.sort_seq <= checked) continue;
    keyword = matchKeywords(matchers, m.text);
  }

  std::lock_guard lock(mu_);
  if (closed_) return;  // a stop cut the check short: its events stay held
  for (int64_t seq : events) checking_events_.erase(checking_events_.find(seq));
  groupRuntime& rt = runtime_[conversation_id];
  // The mark moves before the limits are tested, so a match refused by the cooldown is not found
  // again by the next check.
  rt.last_keyword_checked = std::max(rt.last_keyword_checked, highest);
  // A direct hit arrived while the tail was being read. Its task takes over these events and no
  // keyword task is queued beside it.
  if (rt.pending_direct_hit) rt.wait_events.insert(rt.wait_events.end(), events.begin(), events.end());
  if (keyword.empty() || rt.pending_direct_hit) return;
  const base::Time now = now_();
  if (!keywordAllowedLocked(rt, now, *rule)) return;
  rt.last_keyword_fired_at = now;
  rt.keyword_fire_times.push_back(now);
  queuedTask t;
  t.conv_id = conversation_id;
  t.mode = "reply";
  t.source_kind = "keyword";
  t.source_label = "关键词:" + keyword;
  t.priority = kPriorityTrigger;
  t.latest_seq = highest;
  t.events = std::move(events);
  enqueueLocked(std::move(t));
}

}  // namespace quornell::groupchat

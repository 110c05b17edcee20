// The schedule loop: every 30 s, due schedules become summary tasks, or are skipped when nothing new was
// said since the last summary.
#include <algorithm>
#include <utility>

#include "assistant/internal/config/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "shared/base/text.h"

namespace quornell::groupchat {

struct GroupEngine::candidate {
  std::string conv_id;
  std::string conv_kind;
  config::GroupSchedule schedule;
  std::string key;
  std::string slot;
  int64_t sort_seq = 0;
};

void GroupEngine::scheduleLoop(const base::Context& ctx) {
  base::MonoTime next = clock_.mono() + kScheduleTick;
  for (;;) {
    if (!base::sleep(clock_, ctx, next - clock_.mono())) return;
    CheckSchedules(ctx);
    // A pass that overran its tick drops the ticks it missed.
    const base::MonoTime now = clock_.mono();
    do {
      next += kScheduleTick;
    } while (next <= now);
  }
}

void GroupEngine::CheckSchedules(const base::Context& ctx) {
  if (d_.cfg == nullptr || !d_.cfg->Usable()) return;
  const config::Config cfg = d_.cfg->Get();
  if (!cfg.outbound_enabled) return;
  const base::Time now = now_();
  std::vector<candidate> due;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    due = dueCandidatesLocked(cfg, now);
  }
  std::map<std::string, int64_t> newest_seen;  // each conversation's tail is read at most once per pass
  for (const candidate& c : due) serveCandidate(ctx, c, newest_seen);
}

std::vector<GroupEngine::candidate> GroupEngine::dueCandidatesLocked(const config::Config& cfg, base::Time now) {
  std::vector<candidate> out;
  auto consider = [&](const std::string& conv, std::string_view kind, const config::GroupSchedule& s,
                      int64_t seq) {
    std::string key = watermarkKey(conv, s.id);
    auto it = watermarks_.find(key);
    const Watermark w = it == watermarks_.end() ? Watermark{} : it->second;
    if (std::optional<std::string> slot = dueScheduleSlot(w, now, s)) {
      out.push_back(candidate{conv, std::string(kind), s, std::move(key), std::move(*slot), seq});
    }
  };
  for (const config::GroupRule& rule : cfg.groups) {
    if (!rule.enabled) continue;
    const std::vector<config::GroupSchedule> schedules = rule.EffectiveSchedules();
    if (schedules.empty() || !cfg.ResolveGroup(rule.conversation_id)) continue;
    auto rt = runtime_.find(rule.conversation_id);
    const int64_t seq = rt == runtime_.end() ? 0 : rt->second.latest_sort_seq;
    for (const config::GroupSchedule& s : schedules) {
      if (s.enabled) consider(rule.conversation_id, "group", s, seq);
    }
  }
  for (const config::Conversation& conv : cfg.conversations) {
    for (const config::GroupSchedule& s : conv.schedules) {
      if (s.enabled) consider(conv.conversation_id, "direct", s, 0);
    }
  }
  return out;
}

int64_t GroupEngine::newestMessage(const base::Context& ctx, const std::string& conversation_id) {
  auto tail = d_.tail->FetchTail(ctx.with_timeout(clock_, kTailTimeout), conversation_id, 1);
  if (!tail) return 0;
  int64_t newest = 0;
  for (const TailMessage& m : *tail) newest = std::max(newest, m.sort_seq);
  return newest;
}

void GroupEngine::serveCandidate(const base::Context& ctx, const candidate& c,
                                 std::map<std::string, int64_t>& newest_seen) {
  const bool history = c.schedule.UseWeChatHistoryEnabled();
  int64_t newest = c.sort_seq;
  if (history && newest == 0 && d_.tail != nullptr) {
    auto seen = newest_seen.find(c.conv_id);
    if (seen == newest_seen.end()) seen = newest_seen.emplace(c.conv_id, newestMessage(ctx, c.conv_id)).first;
    newest = seen->second;
  }
  std::string label = base::trim_space(c.schedule.name);
  if (label.empty()) label = "定时草稿";

  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = watermarks_.find(c.key);
  const Watermark current = it == watermarks_.end() ? Watermark{} : it->second;
  if (history && current.last_summarized_sort_seq >= newest) {
    Watermark skipped = current;
    skipped.last_triggered_slot = c.slot;
    watermarks_[c.key] = std::move(skipped);
    (void)saveWatermarks(d_.state_path, watermarks_);  // a failed write is carried by the next one
    return;
  }
  if (!retryAllowedLocked(c, current)) return;
  queuedTask t;
  t.conv_id = c.conv_id;
  t.conv_kind = c.conv_kind;
  t.mode = "summary";
  t.schedule_id = c.schedule.id;
  t.source_kind = "scheduled_summary";
  t.source_label = std::move(label);
  t.priority = kPrioritySchedule;
  t.slot_key = c.slot;
  t.since = current.last_summarized_at;
  t.latest_seq = newest;
  enqueueLocked(std::move(t));
}

// A slot stays due until a task for it ends with a valid answer. It is queued at once, then again only
// after 1, 2, 4 ... up to 30 minutes, so a failing model is not called on every pass; the back-off starts
// afresh for another slot or once the watermark changed.
bool GroupEngine::retryAllowedLocked(const candidate& c, const Watermark& current) {
  const std::string slot = c.schedule.mode == "interval" ? "interval" : c.slot;
  const base::MonoTime mono = clock_.mono();
  auto [it, fresh] = backoff_.try_emplace(c.key);
  slotRetry& r = it->second;
  if (fresh || r.slot != slot || !(r.seen == current)) {
    r = slotRetry{slot, current, mono + kSlotRetryFirst, kSlotRetryFirst};
    return true;
  }
  if (mono < r.next) return false;
  r.delay = std::min<std::chrono::nanoseconds>(r.delay * 2, kSlotRetryMax);
  r.next = mono + r.delay;
  return true;
}

}  // namespace quornell::groupchat

// Doubles of Core's tests: a recording sender, a scripted matcher, a draft source, revocable coverage
// tokens and the engine's readers, over a FakeClock, and a fixture that wires them to one Core.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"
#include "shared/base/clock.h"

namespace quornell::core::testing {

inline constexpr auto kPatience = std::chrono::seconds(20);

// Every message sent to one link, in order.
class Sent {
 public:
  void add(const proto::Msg& m) {
    std::lock_guard lock(mu_);
    msgs_.push_back(m);
  }
  // Empties the list as it returns it, so the next call sees only what was sent in between.
  std::vector<proto::Msg> take() {
    std::lock_guard lock(mu_);
    return std::exchange(msgs_, {});
  }
  // Drains the messages too, through take(). It must not lock mu_ itself, because take() does and
  // the mutex is not recursive.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : take()) out.push_back(m.t);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<proto::Msg> msgs_;
};

// Scripted title matches; a title listed in `held` blocks in Match until release().
class ScriptedMatcher {
 public:
  void set(const std::string& title, std::string conv, std::string reason = "ok") {
    std::lock_guard lock(mu_);
    script_[title] = {std::move(conv), std::move(reason)};
  }
  void set_candidates(const std::string& title, convmatch::CandidateList list) {
    std::lock_guard lock(mu_);
    candidates_[title] = std::move(list);
  }
  // Call this before the match starts. It affects Match alone; MatchCandidates never blocks.
  void hold(const std::string& title) {
    std::lock_guard lock(mu_);
    held_.insert(title);
  }
  // Waits until a held match has started.
  bool wait_entered() {
    std::unique_lock lock(mu_);
    // entered_ is never set back to false, so once one held match has begun, later calls return
    // true at once. False means that kPatience ran out.
    return cv_.wait_for(lock, kPatience, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Lets go of every held title, not just one.
    held_.clear();
    cv_.notify_all();
  }
  convmatch::Decision Match(std::string_view title) {
    std::unique_lock lock(mu_);
    const std::string t(title);
    if (held_.count(t)) {
      entered_ = true;
      // The test in wait_entered() and the blocked matches share cv_, hence notify_all here and in
      // release().
      cv_.notify_all();
      // This wait has no time limit, so a test that holds a title must call release(). mu_ is free
      // meanwhile, and the script is read only afterwards, so a set() made during the hold decides
      // the result.
      cv_.wait(lock, [&] { return held_.count(t) == 0; });
    }
    auto it = script_.find(t);
    return it == script_.end() ? convmatch::Decision{"", "no_match"} : it->second;
  }
  convmatch::CandidateList MatchCandidates(std::string_view title) {
    std::lock_guard lock(mu_);
    auto it = candidates_.find(std::string(title));
    // Candidates are scripted apart from script_: a title given only to set() still answers
    // "no_match" here.
    return it == candidates_.end() ? convmatch::CandidateList{{}, "no_match"} : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, convmatch::Decision> script_;
  std::map<std::string, convmatch::CandidateList> candidates_;
  std::set<std::string> held_;
  bool entered_ = false;
};

// Drafts per conversation, newest first as the store keeps them.
class FakeDrafts {
 public:
  explicit FakeDrafts(base::Clock& clock) : clock_(clock) {}
  // Adds a draft living `ttl` from now, created `age` ago; returns it.
  drafts::Draft add(const std::string& conv, std::string text, std::chrono::seconds ttl = std::chrono::hours(1),
                    std::string kind = "draft", std::string conv_kind = "", std::chrono::seconds age = {}) {
    std::lock_guard lock(mu_);
    drafts::Draft d;
    // IDs start at 1 and run on across conversations, so an ID names one draft and 0 stays free
    // for "none".
    d.ID = ++next_;
    d.ConversationID = conv;
    d.ConversationKind = std::move(conv_kind);
    d.Kind = std::move(kind);
    d.Text = std::move(text);
    d.Created = clock_.now().add(-age);
    d.Expires = clock_.now().add(ttl);
    d.HistoryID = "h-" + std::to_string(d.ID);
    d.CandidateID = "c-" + std::to_string(d.ID);
    // Drafts pile up, but a conversation has one note slot, so a second draft of another kind
    // replaces the first.
    if (d.Kind == "draft") {
      byConv_[conv].drafts.push_back(d);
    } else {
      byConv_[conv].note = d;
    }
    return d;
  }
  drafts::Listing List(const std::string& conv) {
    std::lock_guard lock(mu_);
    // Works on a copy: expired drafts vanish from the answer but stay in byConv_, and the note is
    // returned whatever its expiry.
    drafts::Listing l = byConv_[conv];
    // A draft expiring exactly now is already left out, so a ttl of zero is never listed.
    std::erase_if(l.drafts, [&](const drafts::Draft& d) { return d.Expires <= clock_.now(); });
    return l;
  }
  drafts::Removed remove(const std::string& conv, uint64_t id, const char* why) {
    std::lock_guard lock(mu_);
    // Logged before the search, so removed() also shows calls for IDs that were not found.
    // Consuming draft 3 of c1 gives "consume:c1:3".
    removed_.push_back(std::string(why) + ":" + conv + ":" + std::to_string(id));
    auto& ds = byConv_[conv].drafts;
    for (auto it = ds.begin(); it != ds.end(); ++it) {
      if (it->ID == id) {
        // The draft is copied out first, since erase() invalidates the iterator.
        drafts::Removed r{*it, true};
        ds.erase(it);
        return r;
      }
    }
    return {};
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // Drops the drafts and the note but keeps the removed() log and the ID counter.
  void clear(const std::string& conv) {
    std::lock_guard lock(mu_);
    byConv_.erase(conv);
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, drafts::Listing> byConv_;
  std::vector<std::string> removed_;
};

// A published token per conversation; revoke() makes the current one stale.
class FakeCoverage : public PublishedCoverage {
 public:
  dataplanectl::PublishedToken Published(std::string_view conv) const override {
    std::lock_guard lock(mu_);
    if (conv.empty() || blocked_.count(std::string(conv))) return {};
    return {"store-1", std::string(conv), gen(conv), 0};
  }
  bool PublishedCurrent(std::string_view conv, const dataplanectl::PublishedToken& t) const override {
    // Without this test, a zero token could equal the default token that Published() returns for a
    // blocked conversation, and so count as current.
    if (t.IsZero()) return false;
    // Published() takes mu_, so this method must not hold it.
    return t == Published(conv);
  }
  void revoke(const std::string& conv) {
    std::lock_guard lock(mu_);
    ++gens_[conv];
  }
  void block(const std::string& conv) {
    std::lock_guard lock(mu_);
    blocked_.insert(conv);
  }

 private:
  // Call with mu_ held; it does not lock.
  uint64_t gen(std::string_view conv) const {
    auto it = gens_.find(std::string(conv));
    // The first generation is 1. After one revoke() it is 2, so a token taken earlier no longer
    // equals the published one.
    return 1 + (it == gens_.end() ? 0 : it->second);
  }
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> gens_;
  std::set<std::string> blocked_;
};

// The engine's per-conversation state as the controller reads it.
class FakeEngine {
 public:
  void set_status(const std::string& c, bool running, bool failed) {
    std::lock_guard lock(mu_);
    status_[c] = {running, failed};
  }
  void set_outcome(const std::string& c, uint64_t seq, std::string word) {
    std::lock_guard lock(mu_);
    outcome_[c] = {seq, std::move(word)};
  }
  void set_failure(const std::string& c, std::string code) {
    std::lock_guard lock(mu_);
    failure_[c] = std::move(code);
  }
  trigger::GenerationStatus status(std::string_view c) {
    std::lock_guard lock(mu_);
    auto it = status_.find(std::string(c));
    return it == status_.end() ? trigger::GenerationStatus{} : it->second;
  }
  trigger::GenerationOutcome outcome(std::string_view c) {
    std::lock_guard lock(mu_);
    auto it = outcome_.find(std::string(c));
    return it == outcome_.end() ? trigger::GenerationOutcome{} : it->second;
  }
  std::string failure(std::string_view c) {
    std::lock_guard lock(mu_);
    // Indexing adds an empty entry for an unknown conversation, so the answer is then an empty
    // string.
    return failure_[std::string(c)];
  }
  void no_draft(std::string_view c) {
    std::lock_guard lock(mu_);
    ensured_.push_back(std::string(c));
    cv_.notify_all();
  }
  // `n` counts all calls since the fixture was built, as ensured_ is never cleared: to await a
  // second call, pass 2.
  bool wait_ensured(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ensured_.size() >= n; });
  }
  std::vector<std::string> ensured() {
    std::lock_guard lock(mu_);
    return ensured_;
  }
  // Records the request even when the answer is a refusal.
  bool manual(std::string_view c) {
    std::lock_guard lock(mu_);
    manual_.push_back(std::string(c));
    return manual_ok_;
  }
  void set_manual_ok(bool ok) {
    std::lock_guard lock(mu_);
    manual_ok_ = ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, trigger::GenerationStatus> status_;
  std::map<std::string, trigger::GenerationOutcome> outcome_;
  std::map<std::string, std::string> failure_;
  std::vector<std::string> ensured_;
  std::vector<std::string> manual_;
  bool manual_ok_ = true;
};

// Log lines as "event key=value ...".
class LogLines {
 public:
  servicelog::LogFn fn() {
    // The function captures `this`, so the LogLines must outlive whatever logs through it.
    return [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      size_t i = 0;
      // Even positions are keys and odd ones values: a, 1, b, 2 become " a=1 b=2".
      for (const auto& v : kv) line += (i++ % 2 == 0 ? " " : "=") + v.render();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares plain prefixes, so "reject" also matches a "reject_low_confidence" line.
  bool has(std::string_view prefix) {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string find(std::string_view event) {
    for (const auto& l : lines()) {
      // The added space demands the whole event name, but it also means that a line logged without
      // values is not found; use has() for those.
      if (l.starts_with(std::string(event) + " ")) return l;
    }
    return "";
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One report from Core's insertion callback, in the order received.
struct Attempt {
  uint64_t draft = 0;
  std::string id;
  std::string state;
};

class CoreTest : public ::testing::Test {
 public:
  CoreTest() : drafts_(clock_) {}

  void SetUp() override { make(); }

  // May be called again for another Config or after changing with_candidates_. The doubles keep
  // their scripts and records across calls.
  void make(Config cfg = {}) {
    // Destroys the old Core before the new one is built; the assignment below alone would let both
    // live at once on the same doubles.
    core_.reset();
    Options o;
    o.cfg = cfg;
    o.matcher.Match = [this](std::string_view t) { return matcher_.Match(t); };
    // Left empty, Core falls back to Match for low-confidence titles.
    if (with_candidates_) o.matcher.MatchCandidates = [this](std::string_view t) { return matcher_.MatchCandidates(t); };
    o.drafts.List = [this](const std::string& c) { return drafts_.List(c); };
    o.drafts.ConsumeByID = [this](const std::string& c, uint64_t id) { return drafts_.remove(c, id, "consume"); };
    o.drafts.DismissByID = [this](const std::string& c, uint64_t id) { return drafts_.remove(c, id, "dismiss"); };
    o.log = log_.fn();
    o.clock = &clock_;
    o.send_ime = [this](const proto::Msg& m) { ime_.add(m); };
    o.send_screen = [this](const proto::Msg& m) { screen_.add(m); };
    core_ = std::make_unique<Core>(std::move(o));
    core_->SetCoverage(&coverage_);
    core_->SetGenerationStatus([this](std::string_view c) { return engine_.status(c); });
    core_->SetGenerationOutcome([this](std::string_view c) { return engine_.outcome(c); });
    core_->SetGenerationFailure([this](std::string_view c) { return engine_.failure(c); });
    core_->SetOnNoDraft([this](std::string_view c) { engine_.no_draft(c); });
    core_->SetOnManual([this](std::string_view c) { return engine_.manual(c); });
    core_->SetOnInsertion([this](const drafts::Draft& d, std::string_view id, std::string_view st) {
      std::lock_guard lock(attempts_mu_);
      attempts_.push_back({d.ID, std::string(id), std::string(st)});
    });
  }

  // Both clients with every capability, as the server negotiates them, and WeChat in front.
  void connect(bool presentation = false) {
    core_->SetScreenCaps(true, true, true);
    core_->SetScreenResults(true);
    core_->SetIMEPick(true);
    core_->SetIMEGenerate(true);
    core_->SetPresentation(presentation);
    core_->SetIMEWriteStream(false);
    core_->SetOnline(true, true, "granted");
    context();
    // Drops the messages caused by connecting, so a test starts with both senders empty.
    ime_.take();
    screen_.take();
  }
  void context(std::string reason = "activate") {
    core_->SetHintAnchor(proto::Anchor{300, 40, 18});
    core_->SetInputEmpty(true);
    // Sent after the anchor and input state, so Core already has them when it handles the context.
    // The first generation is 1.
    core_->OnIMEContext(reason, ++gen_);
  }
  // Builds a read that passes the window and stability checks. The epoch is taken at this moment,
  // so a message built before a context change carries the older one.
  proto::Msg title_msg(const std::string& title, std::string purpose = "switch", int64_t re = 0) {
    proto::Msg m;
    m.t = "screen.title";
    m.epoch = core_->Epoch();
    m.purpose = std::move(purpose);
    m.title = title;
    m.stable = true;
    m.reads = 2;
    m.window = proto::Window{"main"};
    m.re = re;
    return m;
  }
  void title(const std::string& t, std::string purpose = "switch", int64_t re = 0) {
    core_->OnScreenTitle(title_msg(t, std::move(purpose), re));
  }
  // A context change and the chat title `t` of conversation `conv`: the list is shown.
  void show(const std::string& conv, const std::string& t = "") {
    const std::string name = t.empty() ? "Chat " + conv : t;
    matcher_.set(name, conv);
    // Must come before title(), which stamps the epoch that this context leaves.
    context();
    title(name);
  }
  std::vector<Attempt> attempts() {
    std::lock_guard lock(attempts_mu_);
    return attempts_;
  }
  static std::optional<proto::Msg> last_of(const std::vector<proto::Msg>& msgs, std::string_view t) {
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (it->t == t) return *it;
    }
    return std::nullopt;
  }

  // Declared before drafts_, which keeps a reference to it.
  base::FakeClock clock_;
  ScriptedMatcher matcher_;
  FakeDrafts drafts_;
  FakeCoverage coverage_;
  FakeEngine engine_;
  LogLines log_;
  Sent ime_;
  Sent screen_;
  std::mutex attempts_mu_;
  std::vector<Attempt> attempts_;
  bool with_candidates_ = true;
  uint64_t gen_ = 0;
  // Declared last and so destroyed first, while the doubles its callbacks use still exist.
  std::unique_ptr<Core> core_;
};

}  // namespace quornell::core::testing

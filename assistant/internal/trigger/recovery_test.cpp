// Recovery of published drafts: restoring stored candidates instead of asking a model, deleting those that
// no longer hold, saving published replies, and the deletions owed after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "assistant/internal/config/store.h"
#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/progress_file.h"
#include "shared/base/digest.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::trigger::testing {
namespace {

constexpr const char* kRecoveryStore = "s1";
constexpr const char* kRecoveryRoot = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The stored candidates of the history store, with scripted failures.
class FakeActive : public ActiveStore {
 public:
  base::Result<std::vector<draftstate::Candidate>> Active(const base::Context& ctx, const std::string& scope,
                                                          const std::string& conv) override {
    std::unique_lock l(mu);
    calls.push_back("active");
    if (down) return base::fail(base::Error("history_unavailable"));
    if (stall_on) {
      // A store that does not answer in time: the call waits until the caller gives up.
      base::FakeClock* clock = std::exchange(stall_on, nullptr);
      mu.unlock();
      (void)base::sleep(*clock, ctx, 24h);
      mu.lock();
      return base::fail(base::Error("history_unavailable"));
    }
    if (list_error) {
      auto e = *list_error;
      list_error.reset();
      return base::fail(e);
    }
    std::vector<draftstate::Candidate> out;
    for (const auto& c : rows) {
      if (c.Scope == scope && c.ConversationID == conv) out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
    return out;
  }
  base::Status DeleteActive(const base::Context&, const std::string& scope, const std::string& conv,
                            const std::string& cand) override {
    std::lock_guard l(mu);
    calls.push_back("delete " + conv + "/" + cand);
    if (delete_fails > 0) {
      --delete_fails;
      return base::fail(base::Error("history_unavailable"));
    }
    std::erase_if(rows, [&](const draftstate::Candidate& c) {
      return c.Scope == scope && (conv.empty() || c.ConversationID == conv) &&
             (cand.empty() || c.CandidateID == cand);
    });
    return base::ok();
  }
  base::Status SaveActive(const base::Context&, const draftstate::Candidate& c) override {
    if (on_save) on_save();
    std::lock_guard l(mu);
    calls.push_back("save " + c.CandidateID);
    if (down) return base::fail(base::Error("history_unavailable"));
    // As the history store: a candidate that breaks the record's rules is refused.
    if (!draftstate::validActive(c)) return base::fail(base::Error("invalid_request"));
    // A write that fails after it was committed still leaves the row.
    if (save_result != SaveResult::kRefused) rows.push_back(c);
    if (save_result != SaveResult::kOk) return base::fail(base::Error("history_unavailable"));
    return base::ok();
  }
  bool Usable() override {
    std::lock_guard l(mu);
    return !down;
  }

  enum class SaveResult { kOk, kRefused, kFailedAfterCommit };
  std::mutex mu;
  std::vector<draftstate::Candidate> rows;
  std::vector<std::string> calls;
  std::optional<base::Error> list_error;
  bool down = false;  // the history cannot be used: every listing and save fails
  base::FakeClock* stall_on = nullptr;  // the next listing waits on this clock until its caller gives up
  int delete_fails = 0;
  SaveResult save_result = SaveResult::kOk;
  std::function<void()> on_save;  // runs as a save begins
};

// Answers polls from the scripted queue; once it is empty a poll waits until its context ends, as the data
// service holds a poll while nothing new comes.
class HeldSource : public EventSource {
 public:
  HeldSource(ScriptedSource& scripted, base::FakeClock& clock) : scripted_(scripted), clock_(clock) {}
  base::Result<dataplanectl::Events> MessageEvents(const base::Context& ctx, std::optional<int64_t> after,
                                                   std::string_view store, int64_t limit, int64_t wait) override {
    bool queued = false;
    {
      std::lock_guard l(scripted_.mu);
      queued = !scripted_.answers.empty();
    }
    if (queued) return scripted_.MessageEvents(ctx, after, store, limit, wait);
    (void)base::sleep(clock_, ctx, 24h);
    return base::fail(base::Error("dataplanectl: canceled"));
  }

 private:
  ScriptedSource& scripted_;
  base::FakeClock& clock_;
};

// Answers by the candidate's anchor identity: valid unless named otherwise.
class FakeValidator : public RecoveryValidator {
 public:
  base::Result<bool> ValidateRecovery(const base::Context&, std::string_view, const draftstate::Evidence& e) override {
    std::lock_guard l(mu);
    auto it = answers.find(e.Anchor.IdentityID);
    if (it == answers.end()) return true;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, base::Result<bool>> answers;
};

class FakeHistory : public HistorySink {
 public:
  void MarkIncomplete() override {
    std::lock_guard l(mu);
    incomplete = true;
  }
  bool Submit(const history::Event& ev) override {
    std::lock_guard l(mu);
    if (ev.Kind == "restore" || ev.Kind == "invalidate") events.push_back(ev.Kind + " " + ev.CandidateID);
    return true;
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  bool incomplete = false;
};

class OneMessageLookup : public PendingLookup {
 public:
  base::Result<std::vector<Pending>> Unanswered(const base::Context&, std::string_view) override {
    return std::vector<Pending>{message};
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context&) override { return recent; }
  Pending message;
  std::vector<std::string> recent{"c1"};
};

// Answers every run with one reply resting on `evidence`.
class ReplyDraft : public DraftGen {
 public:
  draftgen::Result Run(const base::Context& ctx, draftgen::Request) override {
    std::function<void(const base::Context&)> hook;
    {
      std::lock_guard l(mu);
      ++requests;
      hook = during;
    }
    if (hook) hook(ctx);
    std::lock_guard l(mu);
    draftgen::Result r;
    r.Verdict = std::string(draftgen::kVerdictReply);
    r.Text = "model reply";
    r.Recovery = evidence;
    return r;
  }
  int Requests() {
    std::lock_guard l(mu);
    return requests;
  }
  std::mutex mu;
  int requests = 0;
  draftstate::Evidence evidence;
  std::function<void(const base::Context&)> during;  // runs while the model is asked
};

// The engine's sweep loop on a thread of its own while the object lives.
class SweepLoop {
 public:
  explicit SweepLoop(ReplyEngine& engine) : thread_([this, &engine] { engine.SweepLoop(ctx_); }) {}
  ~SweepLoop() {
    ctx_.cancel();
    thread_.join();
  }

 private:
  base::Context ctx_ = base::Context::background().child();
  std::thread thread_;
};

class RecoveryTest : public EngineFixture {
 protected:
  void SetUp() override {
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    lookup.message.IdentityID = "m1";
    lookup.message.VersionID = "v1";
    lookup.message.IsText = true;
    lookup.message.EventSeq = 1;
    lookup.message.At = clock.now().add(-10min);
    draft.evidence = Evidence("m1", lookup.message.At);
    Build(kDirectCloud);
    Ready();
  }
  // The engine's tasks use the doubles below: it closes first.
  void TearDown() override { engine.reset(); }
  void Customize(EngineDeps& d) override {
    d.Launch = nullptr;
    d.Workers = workers;
    d.Active = late_active ? nullptr : &active;
    d.Recovery = &validator;
    d.History = &history;
    d.Store = drafts.get();
    d.Lookup = &lookup;
    d.Draft = &draft;
    d.HistoryRoot = [this] {
      std::lock_guard l(root_mu);
      return root;
    };
    d.Now = [this] { return clock.now(); };
    d.OpenProgress = opener;
    if (hold_polls) d.Src = &held;
    d.GroupStop = group_stop;
    d.Log = [this](std::string_view event, std::initializer_list<servicelog::Value>) {
      std::lock_guard l(log_mu);
      logged.emplace_back(event);
    };
  }
  void Ready() {
    source.Push(Answer(kRecoveryStore, 10, 10));
    Cursor cursor;
    ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
  }
  std::string Scope() const { return std::string(kRecoveryRoot) + "/wechat/" + kRecoveryStore; }
  std::string Token() { return *store->RecoveryToken(base::sha256_hex(Scope())); }
  std::string Fingerprint() { return ReplyEngine::RecoveryConfig(store->Get(), "c1"); }

  static draftstate::Evidence Evidence(const std::string& anchor, base::Time at) {
    draftstate::Evidence e;
    e.Anchor = {anchor, "v1", "h-" + anchor, at, false};
    e.Messages = std::vector<draftstate::Ref>{e.Anchor};
    return e;
  }
  // A candidate made `age` ago, valid under the current settings.
  draftstate::Candidate Stored(const std::string& id, std::chrono::nanoseconds age) {
    draftstate::Candidate c;
    c.Scope = Scope();
    c.ConversationID = "c1";
    c.HistoryID = "h-" + id;
    c.CandidateID = id;
    c.ConfigHash = Fingerprint();
    c.RecoverySaveToken = Token();
    c.Text = "text " + id;
    c.CreatedAt = clock.now().add(-age);
    c.ExpiresAt = c.CreatedAt.add(24h);
    c.Evidence = Evidence("m1", lookup.message.At);
    return c;
  }
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    for (const drafts::Draft& d : drafts->List("c1").drafts) out.push_back(d.Text);
    return out;
  }
  bool Logged(std::string_view event) {
    std::lock_guard l(log_mu);
    return std::find(logged.begin(), logged.end(), event) != logged.end();
  }

  void SetRoot(std::string r) {
    std::lock_guard l(root_mu);
    root = std::move(r);
  }

  size_t workers = 0;  // the engine's default
  bool late_active = false;  // built without the active store, as over a history that opens only later
  ProgressOpener opener;  // empty: progress kept in memory, not required
  std::mutex root_mu;
  std::string root = kRecoveryRoot;  // the history root; guarded by root_mu
  bool hold_polls = false;  // a poll with nothing queued waits until its context ends
  std::function<void()> group_stop;  // what the stop waits for before the engine closes
  HeldSource held{source, clock};
  FakeActive active;
  FakeValidator validator;
  FakeHistory history;
  OneMessageLookup lookup;
  ReplyDraft draft;
  std::unique_ptr<drafts::Store> drafts;
  std::mutex log_mu;
  std::vector<std::string> logged;
};

TEST_F(RecoveryTest, StoredCandidatesAreRestoredOrDeleted) {
  struct Case {
    std::string name;
    std::function<void(std::vector<draftstate::Candidate>&)> change;
    std::vector<std::string> published;  // newest first, as the draft store lists them
    std::vector<std::string> events;
    int model_requests;
  };
  const std::vector<Case> cases = {
      {"three valid, restored oldest first", [](auto&) {},
       {"text a", "text b", "text c"},
       {"restore c", "restore b", "restore a"},
       0},
      {"another fingerprint", [](auto& cs) { cs[0].ConfigHash = std::string(64, 'f'); },
       {"text b", "text c"},
       {"invalidate a", "restore c", "restore b"},
       0},
      {"another save token", [](auto& cs) { cs[1].RecoverySaveToken = std::string(64, 'e'); },
       {"text a", "text c"},
       {"invalidate b", "restore c", "restore a"},
       0},
      {"expiring now", [this](auto& cs) { cs[2].ExpiresAt = clock.now(); },
       {"text a", "text b"},
       {"invalidate c", "restore b", "restore a"},
       0},
      {"evidence no longer holds",
       [this](auto& cs) {
         for (auto& c : cs) c.Evidence.Anchor.IdentityID = c.CandidateID;
         for (auto& c : cs) c.Evidence.Messages = std::vector<draftstate::Ref>{c.Evidence.Anchor};
         validator.answers.emplace("a", false);
         validator.answers.emplace("b", false);
         validator.answers.emplace("c", false);
       },
       {"model reply"},
       {"invalidate a", "invalidate b", "invalidate c"},
       1},
      {"an unsure validation defers and keeps them",
       [this](auto&) { validator.answers.emplace("m1", base::fail(base::Error("tie at anchor"))); },
       {},
       {},
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine.reset();
    active.rows.clear();
    active.calls.clear();
    history.events.clear();
    validator.answers.clear();
    draft.requests = 0;
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Build(kDirectCloud);
    Ready();
    std::vector<draftstate::Candidate> cs = {Stored("a", 1min), Stored("b", 2min), Stored("c", 3min)};
    tc.change(cs);
    active.rows = cs;

    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(Published(), tc.published);
    EXPECT_EQ(history.Events(), tc.events);
    EXPECT_EQ(draft.Requests(), tc.model_requests);
    if (tc.events.empty()) {
      EXPECT_EQ(active.rows.size(), 3u);
    }
  }
}

TEST_F(RecoveryTest, RestoredDraftKeepsTheCandidateAndMovesTheReplyTime) {
  draftstate::Candidate c = Stored("a", 5min);
  c.RepliedAt = clock.now().add(-20min);
  active.rows = {c};
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  const auto listed = drafts->List("c1").drafts;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].CandidateID, "a");
  EXPECT_EQ(listed[0].HistoryID, "h-a");
  EXPECT_EQ(listed[0].Created, c.CreatedAt);
  EXPECT_EQ(listed[0].Expires, c.ExpiresAt);
  EXPECT_EQ(active.rows.size(), 1u);  // a restored candidate stays stored

  // A draft in memory is never restored again: the next pass neither lists candidates nor drafts.
  active.calls.clear();
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_TRUE(std::none_of(active.calls.begin(), active.calls.end(), [](auto& s) { return s == "active"; }));
  EXPECT_EQ(draft.Requests(), 0);
}

TEST_F(RecoveryTest, CandidateMadeBeforeTheUsersReplyIsInvalid) {
  // The user answered five minutes ago; the candidate was made before that.
  engine->Handle(Own(2, 2, clock.now().add(-5min)));
  draftstate::Candidate c = Stored("a", 8min);
  c.RepliedAt = clock.now().add(-30min);
  active.rows = {c};
  lookup.message.At = clock.now().add(-1min);
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(history.Events(), (std::vector<std::string>{"invalidate a"}));
  EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
}

TEST_F(RecoveryTest, ConfigurationCommitDeletesTheScopeAndInvalidatesOlderCandidates) {
  const draftstate::Candidate old = Stored("a", 1min);
  active.rows = {old};
  ASSERT_TRUE(store->Update([](config::Config& c) {
                     c.context.recent_messages = c.context.recent_messages;
                     c.generation.quiet_millis = 4000;
                     return base::ok();
                   })
                  .status);
  engine->ConfigChanged();
  EXPECT_EQ(active.calls, (std::vector<std::string>{"delete /"}));
  EXPECT_TRUE(active.rows.empty());
  EXPECT_NE(Token(), old.RecoverySaveToken);

  // A candidate that outlived the deletion (the service stopped right after the commit) fails the token.
  active.rows = {old};
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(history.Events(), (std::vector<std::string>{"invalidate a"}));
  EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
}

TEST_F(RecoveryTest, RevocationErrorOwesADeletionOfTheWholeScope) {
  active.rows = {Stored("a", 1min)};
  active.list_error = history::ErrActiveIncomplete;
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(draft.Requests(), 0);  // deferred: no model request either
  EXPECT_TRUE(Logged("draft_recovery"));
  EXPECT_TRUE(history.incomplete);

  // The next restore first deletes every candidate of the scope, then lists again and finds nothing.
  active.calls.clear();
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  ASSERT_GE(active.calls.size(), 2u);
  EXPECT_EQ(active.calls[0], "delete /");
  EXPECT_EQ(active.calls[1], "active");
}

TEST_F(RecoveryTest, FailedDeletionIsRepairedBeforeTheNextSave) {
  active.delete_fails = 1;
  engine->Handle(Own(2, 2, clock.now().add(-20min)));  // the user's reply deletes the conversation's candidates
  EXPECT_TRUE(Logged("draft_recovery"));
  active.calls.clear();
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  // The restore owes the whole scope's deletion first; then the reply is drafted and saved.
  ASSERT_FALSE(active.calls.empty());
  EXPECT_EQ(active.calls[0], "delete /");
  EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
  EXPECT_TRUE(std::any_of(active.calls.begin(), active.calls.end(), [](auto& s) { return s.starts_with("save "); }));
}

TEST_F(RecoveryTest, PublishedReplyIsSavedAsACandidate) {
  struct Case {
    std::string name;
    bool messages;
    FakeActive::SaveResult save;
    bool saved;      // a row is stored
    bool durable;    // its message is remembered as handled
    std::chrono::nanoseconds sent = -10min;  // when the message was sent, from now
  };
  const std::vector<Case> cases = {
      {"saved", true, FakeActive::SaveResult::kOk, true, true},
      {"evidence without messages", false, FakeActive::SaveResult::kOk, false, false},
      {"save refused", true, FakeActive::SaveResult::kRefused, false, false},
      {"save failed after committing", true, FakeActive::SaveResult::kFailedAfterCommit, true, false},
      // The clock stepped back two hours: no candidate can hold the message, yet it is handled.
      {"a message stamped ahead of the clock", true, FakeActive::SaveResult::kOk, false, true, 2h},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine.reset();
    active.rows.clear();
    active.save_result = tc.save;
    history.incomplete = false;
    {
      std::lock_guard l(log_mu);
      logged.clear();
    }
    lookup.message.At = clock.now().add(tc.sent);
    draft.evidence = Evidence("m1", lookup.message.At);
    draft.requests = 0;
    if (!tc.messages) draft.evidence.Messages = std::vector<draftstate::Ref>{};
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Build(kDirectCloud);
    Ready();

    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));  // published either way
    ASSERT_EQ(active.rows.size(), tc.saved ? 1u : 0u);
    if (tc.saved) {
      const draftstate::Candidate& c = active.rows[0];
      const drafts::Draft d = drafts->List("c1").drafts.at(0);
      EXPECT_EQ(c.Scope, Scope());
      EXPECT_EQ(c.CandidateID, d.CandidateID);
      EXPECT_FALSE(d.HistoryID.empty());
      EXPECT_EQ(d.CandidateID, d.HistoryID + ":1");  // the history record's first candidate
      EXPECT_EQ(c.CreatedAt, d.Created);
      EXPECT_EQ(c.ExpiresAt, d.Created.add(24h));
      EXPECT_EQ(c.ConfigHash, Fingerprint());
      EXPECT_EQ(c.RecoverySaveToken, Token());
    }
    EXPECT_EQ(Logged("draft_recovery"), !tc.durable || !tc.saved);
    EXPECT_EQ(history.incomplete, !tc.durable);
    const ProgressSnapshot progress = engine->ProgressCopy();
    const bool handled = progress.Records && progress.Records->contains("c1") &&
                         !progress.Records->at("c1").Messages.empty();
    EXPECT_EQ(handled, tc.durable);
    if (tc.durable) {  // its retry falls due and finds it handled: no second request
      clock.advance(31min);
      ASSERT_TRUE(engine->Sweep(base::Context::background()));
      EXPECT_EQ(draft.Requests(), 1);
    }
  }
}

// The host's end takes the data service it started with it, so a reply that is still on its way may finish
// after the event source went away, and after the assistant's own stop began. A reply it publishes is
// stored and its message noted (a successor shows it again and asks no model); one the stop cut short is
// not published, and its message waits for the next start.
TEST_F(RecoveryTest, AReplyFinishedAsTheHostEndsIsKeptAndNotedOrNotPublished) {
  struct Case {
    std::string name;
    bool sourceGone;  // the event source went away while the model was asked
    bool stopped;     // the service's stop began while the model was asked
    bool published;
    bool rootGone = false;  // the data root could no longer be resolved while the model was asked
    bool kept = true;       // a published reply is stored and its message noted
  };
  const std::vector<Case> cases = {
      {"the data service went away", true, false, true},
      {"the stop began", false, true, false},
      {"the data service went away, then the stop began", true, true, false},
      // The store stays ready, so nothing vouches for the scope the run began under.
      {"the data root went away while the store stayed ready", false, false, true, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine.reset();
    SetRoot(kRecoveryRoot);
    active.rows.clear();
    {
      std::lock_guard l(log_mu);
      logged.clear();
    }
    draft.requests = 0;
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Build(kDirectCloud);
    Ready();
    std::thread stop;
    draft.during = [&](const base::Context& ctx) {
      if (tc.rootGone) SetRoot("");
      if (tc.sourceGone) {
        source.Push(base::fail(base::Error("dataplanectl: connection closed")));
        Cursor cursor{kRecoveryStore, 10};
        (void)engine->Step(base::Context::background(), cursor, 1500);
        ASSERT_EQ(engine->GetEventStatus().state, "unavailable");
      }
      if (tc.stopped) {
        stop = std::thread([this] { engine->Close(); });
        ASSERT_TRUE(testsupport::wait_until([&] { return ctx.done(); }));  // the stop cancelled the run
      }
    };

    (void)engine->Sweep(base::Context::background());
    if (stop.joinable()) stop.join();
    draft.during = nullptr;
    EXPECT_EQ(draft.Requests(), 1);
    const ProgressSnapshot progress = engine->ProgressCopy();
    const bool noted = progress.Records && progress.Records->contains("c1") &&
                       !progress.Records->at("c1").Messages.empty();
    if (tc.published && !tc.kept) {
      EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
      EXPECT_TRUE(active.rows.empty()) << "a reply stored under a scope no longer current";
      EXPECT_FALSE(noted);
      EXPECT_TRUE(Logged("draft_recovery"));
    } else if (tc.published) {
      EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
      ASSERT_EQ(active.rows.size(), 1u) << "a reply shown without its stored copy";
      EXPECT_EQ(active.rows[0].Scope, Scope());
      EXPECT_TRUE(noted) << "a reply shown without its message noted is drafted again after a restart";
      EXPECT_FALSE(Logged("draft_recovery"));
    } else {
      EXPECT_TRUE(Published().empty());
      EXPECT_TRUE(active.rows.empty());  // saved and withdrawn, or never saved
      EXPECT_FALSE(noted);
    }
  }
}

// The service's stop begins once the model has answered, before the reply's copy is stored (the engine's
// own close comes later). A reply whose copy could not be stored is not shown, and the next start drafts its
// message once, at once; one whose copy was stored is shown and noted, and the next start shows it again
// without asking the model.
TEST_F(RecoveryTest, AStopBegunAfterTheAnswerShowsOnlyAReplyWhoseCopyWasStored) {
  struct Case {
    std::string name;
    FakeActive::SaveResult save;
    bool published;
  };
  const std::vector<Case> cases = {
      {"the copy failed", FakeActive::SaveResult::kRefused, false},
      {"the copy was stored", FakeActive::SaveResult::kOk, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir state{"qtrigger-stop-"};
    const std::string path = state.file("state/message-progress.json");
    opener = disk_progress_opener();
    hold_polls = true;
    // As in the service, the engine closes a while after its stop began: here once the run has ended.
    group_stop = [this] { ASSERT_TRUE(testsupport::wait_until([&] { return engine->TaskCount() == 0; })); };
    active.rows.clear();
    active.save_result = tc.save;
    draft.requests = 0;
    auto start = [&] {
      engine.reset();
      drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
      Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0}})");
      ASSERT_TRUE(engine->InitProgress(path, kRecoveryRoot));
      Ready();
    };
    start();
    // The start-up sweep of the loop drafts the message; the stop begins as its copy is about to be stored.
    const base::Context serving = base::Context::background().child();
    active.on_save = [&] { serving.cancel(); };
    std::thread loop([&] { engine->Run(serving); });
    loop.join();
    active.on_save = nullptr;
    ASSERT_EQ(draft.Requests(), 1);
    EXPECT_EQ(Published().empty(), !tc.published) << "a reply shown that goes with the process, unnoted";

    // The next start.
    group_stop = nullptr;
    start();
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
    EXPECT_EQ(draft.Requests(), tc.published ? 1 : 2);
    ASSERT_TRUE(testsupport::wait_until([&] { return engine->TaskCount() == 0; }));
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(draft.Requests(), tc.published ? 1 : 2) << "drafted a second time";
  }
}

// A stop came after the reply was stored and before the progress noted its message: the stored reply is
// shown again (by this engine, or by start-up before it), and neither its retry nor a replay of its event
// asks the model again.
TEST_F(RecoveryTest, AStoredReplyWhoseMessageTheProgressMissedCountsAsHandled) {
  for (const bool shown_at_start : {false, true}) {
    SCOPED_TRACE(shown_at_start ? "shown by start-up" : "shown by the engine");
    ProgressRecord left;
    left.Retries.push_back({message_key(lookup.message), 1, clock.now().add(30min), false, "owner"});
    ProgressSnapshot snap{3, kRecoveryRoot, kRecoveryStore, ProgressRecords{{"c1", left}}, std::nullopt};
    opener = [snap](const std::string&) -> base::Result<OpenedProgress> {
      return OpenedProgress{std::make_unique<MemoryProgressStorage>(), snap};
    };
    engine.reset();
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Build(kDirectCloud);
    ASSERT_TRUE(engine->InitProgress(dir.file("state/message-progress.json"), kRecoveryRoot));
    Ready();
    const draftstate::Candidate kept = Stored("a", 1min);
    active.rows = {kept};
    if (shown_at_start) {
      drafts::Draft d;
      d.Kind = std::string(drafts::kKindDraft);
      d.ConversationID = "c1";
      d.Text = kept.Text;
      d.Created = kept.CreatedAt;
      d.Expires = kept.ExpiresAt;
      d.HistoryID = kept.HistoryID;
      d.CandidateID = kept.CandidateID;
      ASSERT_TRUE(drafts->PutPrepared(d).ok);
    }

    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(Published(), (std::vector<std::string>{"text a"}));
    source.Push(Answer(kRecoveryStore, 11, 11, {Incoming(11, "m1")}));
    Cursor cursor{kRecoveryStore, 10};
    ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
    clock.advance(31min);  // past the quiet time and the retry
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    ASSERT_TRUE(testsupport::wait_until([&] { return engine->TaskCount() == 0; }));  // the replay's preparation
    EXPECT_EQ(draft.Requests(), 0);
    EXPECT_EQ(Published(), (std::vector<std::string>{"text a"}));
  }
}

// A preparation that runs out of time leaves its message waiting; the sweep, which just finished a pass
// and would otherwise wait its five minutes, takes the chat again as soon as the pause after a pass that
// launched nothing allows (30 s after that pass), and it is drafted.
TEST_F(RecoveryTest, APreparationThatRanOutOfTimeIsTakenAgainBySweepWithinThirtySeconds) {
  Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0}})");
  Ready();
  lookup.recent.clear();
  const SweepLoop loop(*engine);
  auto sleeps = [&](std::chrono::nanoseconds d) {
    return testsupport::wait_until([&] { return clock.next_due() == clock.mono() + d; });
  };
  ASSERT_TRUE(sleeps(300s)) << "the first pass found nothing and waits its full delay";

  {
    std::lock_guard l(active.mu);
    active.stall_on = &clock;
  }
  source.Push(Answer(kRecoveryStore, 11, 11, {Incoming(11, "m1")}));
  Cursor cursor{kRecoveryStore, 10};
  ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
  ASSERT_TRUE(sleeps(5s)) << "the preparation's deadline";
  clock.advance(5s);
  ASSERT_TRUE(sleeps(25s)) << "the sweep was not woken for the chat left waiting";
  clock.advance(25s);
  ASSERT_TRUE(testsupport::wait_until([&] { return !Published().empty(); }));
  EXPECT_EQ(Published(), (std::vector<std::string>{"model reply"}));
  EXPECT_EQ(draft.Requests(), 1);
}

// A history that opens again, or only after start-up: the chat whose preparation could not list its
// stored drafts meanwhile is drafted once by the sweep within 30 s (not its full 300 s delay), and an
// engine built without the active store keeps every reply from then on as one built with it.
TEST_F(RecoveryTest, MessagesThatWaitedForTheHistoryAreDraftedOnceItOpens) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "opened only after start-up" : "opened again after an outage");
    engine.reset();
    late_active = late;
    active.down = !late;
    active.rows.clear();
    draft.requests = 0;
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0}})");
    Ready();
    lookup.recent.clear();
    const SweepLoop loop(*engine);
    ASSERT_TRUE(testsupport::wait_until([&] { return clock.next_due() == clock.mono() + 300s; }))
        << "the first pass found nothing and waits its full delay";
    if (!late) {
      // A chat with a draft shown waits too: its reply would have no stored copy.
      drafts::Draft shown;
      shown.Kind = std::string(drafts::kKindDraft);
      shown.ConversationID = "c1";
      shown.Text = "shown before";
      ASSERT_TRUE(drafts->PutBeforeVisible(shown).ok);
    }
    source.Push(Answer(kRecoveryStore, 11, 11, {Incoming(11, "m1")}));
    Cursor cursor{kRecoveryStore, 10};
    ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
    if (!late) {
      ASSERT_TRUE(testsupport::wait_until([&] { return Logged("preparation"); })) << "not deferred";
      EXPECT_EQ(draft.Requests(), 0);
    } else {
      // Without the active store the chat is drafted at once, its reply shown without a stored copy.
      ASSERT_TRUE(testsupport::wait_until([&] { return draft.Requests() == 1; }));
      EXPECT_TRUE(active.rows.empty());
      lookup.message.IdentityID = "m2";
      lookup.message.EventSeq = 2;
      draft.evidence = Evidence("m2", lookup.message.At);
    }
    {
      std::lock_guard l(active.mu);
      active.down = false;
    }
    engine->HistoryOpened(&active);
    if (late) {
      source.Push(Answer(kRecoveryStore, 12, 12, {Incoming(12, "m2")}));
      ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
    }
    clock.advance(30s);
    auto stored = [&] {
      std::lock_guard l(active.mu);
      return active.rows;
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return draft.Requests() == (late ? 2 : 1) && stored().size() == 1; }))
        << "requests " << draft.Requests() << ", stored " << stored().size();
    EXPECT_EQ(stored()[0].Evidence.Anchor.IdentityID, late ? "m2" : "m1");
  }
}

// A burst of chats on two workers: each chat's preparation is followed by its run before the next chats'
// preparations begin, and every chat is drafted and saved as a candidate.
TEST_F(RecoveryTest, ABurstOnTwoWorkersCarriesEachDraftThroughBeforeBeginningMore) {
  constexpr int kChats = 30;
  workers = 2;
  Build(R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":0}})");
  Ready();
  std::mutex mu;
  std::vector<std::string> order;  // chats in the order their drafts were published
  size_t begun_at_first = 0;        // preparations begun when the first draft was published
  drafts->OnPut([&](const drafts::Draft& d) {
    size_t begun = 0;
    {
      std::lock_guard l(active.mu);
      begun = static_cast<size_t>(std::count(active.calls.begin(), active.calls.end(), "active"));
    }
    std::lock_guard l(mu);
    if (order.empty()) begun_at_first = begun;
    order.push_back(d.ConversationID);
  });
  std::vector<dataplanectl::Event> events;
  for (int i = 0; i < kChats; ++i) {
    dataplanectl::Event e = Incoming(11 + i, "m-" + std::to_string(i));
    e.conversation_id = "b" + std::to_string(i);
    events.push_back(std::move(e));
  }
  source.Push(Answer(kRecoveryStore, 10 + kChats, 10 + kChats, std::move(events)));
  Cursor cursor{kRecoveryStore, 10};
  ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
  while (engine->TaskCount() > 0) std::this_thread::yield();

  EXPECT_LE(engine->PeakWorkers(), 2u);
  std::lock_guard l(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(kChats));
  EXPECT_LT(begun_at_first, static_cast<size_t>(kChats) / 2) << "every preparation ran before any draft";
  for (int i = 0; i < kChats; ++i) {
    const std::string id = "b" + std::to_string(i);
    EXPECT_EQ(drafts->List(id).drafts.size(), 1u) << id;
    std::lock_guard a(active.mu);
    EXPECT_EQ(std::count_if(active.rows.begin(), active.rows.end(), [&](const auto& c) { return c.ConversationID == id; }),
              1)
        << id;
  }
}

TEST(RecoveryFingerprint, FollowsTheDraftingSettingsOnly) {
  config::Config base_cfg;
  base_cfg.outbound_enabled = true;
  base_cfg.defaults.direct_tier = "cloud";
  base_cfg.providers = {{"p1", "openai-compatible", "https://a.example", "m1", "secret-1"}};
  base_cfg.generation.provider_id = "p1";
  const std::string fp = ReplyEngine::RecoveryConfig(base_cfg, "c1");
  EXPECT_TRUE(base::valid_sha256_hex(fp));

  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"another api key", [](config::Config& c) { c.providers[0].api_key = "secret-2"; }, true},
      {"another quiet time", [](config::Config& c) { c.generation.quiet_millis = 3000; }, true},
      {"another conversation's tier", [](config::Config& c) { c.conversations.push_back({"", "c2", "off"}); }, true},
      {"outbound off", [](config::Config& c) { c.outbound_enabled = false; }, false},
      {"own tier", [](config::Config& c) { c.conversations.push_back({"", "c1", "agent"}); }, false},
      {"profile", [](config::Config& c) { c.conversations.push_back({"", "c1", "cloud", {"friend"}}); }, false},
      {"context", [](config::Config& c) { c.context.max_chars = 3000; }, false},
      {"model", [](config::Config& c) { c.providers[0].model = "m2"; }, false},
      {"agent", [](config::Config& c) { c.agent.timeout_seconds = 60; }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg = base_cfg;
    tc.change(cfg);
    EXPECT_EQ(ReplyEngine::RecoveryConfig(cfg, "c1") == fp, tc.same);
  }
}

}  // namespace
}  // namespace quornell::trigger::testing

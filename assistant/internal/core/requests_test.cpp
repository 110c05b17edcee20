// Manual generate requests, dismissing and reopening.
#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

// The builders return messages that pass the checks on a connected core, so that a test can break
// one condition at a time.
class RequestTest : public CoreTest {
 public:
  proto::Msg generate_msg(int64_t id) {
    proto::Msg m;
    m.t = "ime.generate";
    m.id = id;
    m.ime_gen = gen_;
    m.caret = proto::Caret{true, true, true};
    m.empty = true;
    return m;
  }
  proto::Msg reopen_msg(int64_t id, bool empty = true) {
    proto::Msg m;
    m.t = "ime.reopen";
    m.id = id;
    // Epoch 0 passes `zero_or_equal` in any epoch, so the tests need not follow epoch changes.
    m.epoch = 0;
    m.ime_gen = gen_;
    m.caret = proto::Caret{true, true, true};
    m.empty = empty;
    return m;
  }
  // Takes the whole queue of the input method: other messages waiting there are lost, and a second
  // call for the same answer fails.
  proto::Msg ack_of(int64_t id) {
    for (const auto& m : ime_.take()) {
      if (m.t == "ime.generate_ack" && m.re == id) return m;
    }
    ADD_FAILURE() << "no answer to " << id;
    return {};
  }
  // The id has to be sent back with the title, or the confirmation does not count. This also
  // empties the screen's queue, so earlier hints must be checked before the call.
  int64_t last_observe_id() {
    auto o = last_of(screen_.take(), "screen.observe");
    EXPECT_TRUE(o);
    EXPECT_EQ(o ? o->purpose : "", "verify");
    return o ? o->id : 0;
  }
  void dismiss() {
    proto::Msg m;
    m.t = "ime.dismiss";
    // The current epoch is needed because a dismissal with any other, zero included, is ignored.
    m.epoch = core_->Epoch();
    core_->OnIMEDismiss(m);
  }
};

// Each case starts from a request with id 7 that would be accepted, then breaks what its reason
// stands for. A refusal must answer "no", log the reason and leave view, epoch and state
// untouched.
TEST_F(RequestTest, ManualRequestsAreRefusedInTheTableOrder) {
  struct Case {
    std::string why;
    std::function<void(RequestTest&, proto::Msg&)> make;
  };
  // The three `SetScreenCaps` cases also show the order of its arguments: advice, drafts,
  // progress.
  const std::vector<Case> cases = {
      {"invalid_id", [](RequestTest&, proto::Msg& m) { m.id = 0; }},
      {"stale_id", [](RequestTest& t, proto::Msg& m) {
         // Id 5 is taken and then times out. Sending 5 again must hit the stale check although
         // nothing is in flight any more.
         t.core_->OnIMEGenerate(t.generate_msg(5));
         t.clock_.advance(std::chrono::seconds(2));  // unconfirmed: answered no, the id stays used
         t.ime_.take();
         m.id = 5;
       }},
      {"stale_ime_generation", [](RequestTest&, proto::Msg& m) { m.ime_gen += 1; }},
      {"ime_capability", [](RequestTest& t, proto::Msg&) { t.core_->SetIMEGenerate(false); }},
      {"screen_result_capability", [](RequestTest& t, proto::Msg&) { t.core_->SetScreenResults(false); }},
      {"screen_progress_capability", [](RequestTest& t, proto::Msg&) { t.core_->SetScreenCaps(true, true, false); }},
      {"screen_drafts_capability", [](RequestTest& t, proto::Msg&) { t.core_->SetScreenCaps(true, false, true); }},
      {"screen_advice_capability", [](RequestTest& t, proto::Msg&) { t.core_->SetScreenCaps(false, true, true); }},
      {"ime_offline", [](RequestTest& t, proto::Msg&) { t.core_->SetOnline(false, true, ""); }},
      {"screen_offline", [](RequestTest& t, proto::Msg&) { t.core_->SetOnline(true, false, ""); }},
      {"screen_permission", [](RequestTest& t, proto::Msg&) { t.core_->ScreenStatus("denied"); }},
      {"wechat_not_frontmost", [](RequestTest& t, proto::Msg& m) {
         // The message carries the same generation as the reported context, so the generation
         // check passes and the front application decides.
         t.core_->OnIMEContext("other_app", t.gen_);
         m.ime_gen = t.gen_;
       }},
      {"invalid_caret", [](RequestTest&, proto::Msg& m) { m.caret->sel_empty = false; }},
      {"empty_unknown", [](RequestTest&, proto::Msg& m) { m.empty.reset(); }},
      {"input_nonempty", [](RequestTest&, proto::Msg& m) { m.empty = false; }},
      {"input_busy", [](RequestTest& t, proto::Msg&) { t.core_->SetInputEmpty(false); }},
      {"manual_handler_unavailable", [](RequestTest& t, proto::Msg&) { t.core_->SetOnManual(nullptr); }},
      {"request_in_flight", [](RequestTest& t, proto::Msg&) {
         // Request 1 is left unconfirmed. Id 7 is higher and gets past the id checks, so the state
         // check refuses it; a second request 1 would have been ignored without an answer.
         t.core_->OnIMEGenerate(t.generate_msg(1));
         t.ime_.take();
       }},
  };
  // One case for each reason `manual_refusal` can return; a new reason needs a case and a new
  // count here.
  ASSERT_EQ(cases.size(), 18u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh core for each case: a capability switched off earlier would otherwise refuse the
    // later cases with its own reason.
    make();
    connect();
    proto::Msg m = generate_msg(7);
    c.make(*this, m);
    // Setting up a case sends messages too. The queues are emptied, and epoch and state are read
    // after it, so the checks below see just the effect of the request.
    ime_.take();
    screen_.take();
    const uint64_t epoch = core_->Epoch();
    const std::string state = core_->StateName();
    core_->OnIMEGenerate(m);
    const proto::Msg ack = ack_of(m.id);
    EXPECT_EQ(ack.ok, std::optional<bool>(false));
    EXPECT_EQ(ack.ime_gen, m.ime_gen);  // the requester's generation
    EXPECT_EQ(ack.epoch, epoch);
    EXPECT_TRUE(screen_.take().empty());  // the view is left alone
    EXPECT_EQ(core_->StateName(), state);
    EXPECT_TRUE(log_.has("ime_generate_reject epoch=" + std::to_string(epoch) + " state=" + state + " why=" + c.why));
  }
}

TEST_F(RequestTest, AcceptedRequestLaunchesAndShowsProgress) {
  connect();
  matcher_.set("Chat c1", "c1");
  core_->OnIMEGenerate(generate_msg(3));
  EXPECT_EQ(core_->StateName(), "manual_confirm");
  const int64_t oid = last_observe_id();
  EXPECT_GT(oid, 0);
  // The engine must report a running generation before the title arrives, because `finish_manual`
  // shows the result of the launch at once.
  engine_.set_status("c1", true, false);
  title("Chat c1", "verify", oid);
  const proto::Msg ack = ack_of(3);
  EXPECT_EQ(ack.ok, std::optional<bool>(true));
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "progress");
  EXPECT_EQ(shown->text, kTextGenerating);

  // The same id is stale now, and accepted again after a context change with a new generation.
  core_->OnIMEGenerate(generate_msg(3));
  EXPECT_EQ(ack_of(3).ok, std::optional<bool>(false));
  context();
  core_->OnIMEGenerate(generate_msg(3));
  EXPECT_EQ(core_->StateName(), "manual_confirm");
}

// Three ways for a confirmation to end without a launch. Each must still answer the request, or
// the input method would be left waiting.
TEST_F(RequestTest, AnUnconfirmedRequestIsAnsweredNo) {
  const std::vector<std::pair<const char*, std::function<void(RequestTest&, int64_t)>>> ends = {
      {"time-out", [](RequestTest& t, int64_t) { t.clock_.advance(2s); }},
      {"low-confidence title", [](RequestTest& t, int64_t oid) {
         // The title would match chat c1, but a low-confidence read cannot confirm a manual
         // request: `apply_title` passes it on as "no_match".
         proto::Msg m = t.title_msg("Chat c1", "verify", oid);
         m.low_confidence = true;
         t.core_->OnScreenTitle(m);
       }},
      {"another epoch", [](RequestTest& t, int64_t) { t.context(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    make();
    connect();
    matcher_.set("Chat c1", "c1");
    core_->OnIMEGenerate(generate_msg(4));
    const int64_t oid = last_observe_id();
    end(*this, oid);
    EXPECT_EQ(ack_of(4).ok, std::optional<bool>(false));
    EXPECT_NE(core_->StateName(), "manual_confirm");
  }
}

// Covers both sides of the dismissal memory: an unchanged list stays hidden across a context
// change, and one unknown draft id brings back the whole list, the old draft included.
TEST_F(RequestTest, DismissMemoryHoldsUntilTheListChanges) {
  connect();
  drafts_.add("c1", "one");
  show("c1");
  dismiss();
  EXPECT_EQ(core_->StateName(), "dismissed");
  EXPECT_EQ(screen_.types().back(), "hint.hide");

  show("c1");  // the input context changes and the same chat comes back: the list stays hidden
  EXPECT_EQ(core_->StateName(), "dismissed");
  EXPECT_FALSE(last_of(screen_.take(), "hint.show"));
  EXPECT_TRUE(log_.has("dismiss_suppressed"));

  drafts_.add("c1", "two");  // a new draft: shown again
  // The notice clears the dismissal and asks for the title; the new list appears when that title
  // is answered.
  core_->OnDraftChanged("c1");
  title("Chat c1");
  EXPECT_EQ(core_->StateName(), "armed");
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->items.size(), 2u);
}

TEST_F(RequestTest, DismissingOneDraftRemembersThePageAndAsksTheStore) {
  connect();
  // Seven drafts fill page 1 with five and leave d6 and d7 for page 2. With d7 dismissed, page 2
  // still exists and holds d6 alone, which is what the end of the test checks.
  for (int i = 1; i <= 7; ++i) drafts_.add("c1", "d" + std::to_string(i));
  show("c1");
  proto::Msg page;
  page.t = "hint.page";
  page.epoch = core_->Epoch();
  page.delta = 1;
  core_->OnPage(page);
  screen_.take();
  proto::Msg d;
  d.t = "hint.dismiss_draft";
  d.epoch = core_->Epoch();
  d.draft_id_num = 7;
  core_->OnDismissDraft(d);
  // The dismissal goes to the store with the chat's id, since the message itself names just the
  // draft.
  EXPECT_EQ(drafts_.removed(), std::vector<std::string>{"dismiss:c1:7"});
  core_->OnDraftChanged("c1");  // the store's notice
  title("Chat c1");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->page, 2);  // the preferred page
  EXPECT_EQ(shown->items, std::vector<std::string>{"d6"});
}

// The same request is refused while the list is armed over an empty box and taken once it was
// dismissed. The refusal must leave the list armed.
TEST_F(RequestTest, ReopenFromDismissedIsConfirmedAndFromAnArmedEmptyBoxRefused) {
  connect();
  drafts_.add("c1", "one");
  show("c1");
  ime_.take();
  core_->OnIMEReopen(reopen_msg(11));  // armed, empty box
  auto refusal = ime_.take();
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].re, 11);
  EXPECT_EQ(refusal[0].armed, std::optional<bool>(false));
  EXPECT_EQ(core_->StateName(), "armed");

  dismiss();
  ime_.take();
  screen_.take();
  core_->OnIMEReopen(reopen_msg(12));  // epoch 0 from "dismissed"
  EXPECT_EQ(core_->StateName(), "reopening");
  const int64_t oid = last_observe_id();
  // The title answers the read by its id, which turns "reopening" into an armed list. The answer
  // to request 12 is the arm message itself.
  title("Chat c1", "verify", oid);
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->re, 12);
  EXPECT_EQ(arm->armed, std::optional<bool>(true));
  EXPECT_EQ(core_->StateName(), "armed");
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->kind, "drafts");
}

// The input method stops waiting for the answer after 1.5 s; a confirmation that comes later arms nothing,
// and the next Tab is taken.
TEST_F(RequestTest, AReopenNotConfirmedInTimeReturnsToDismissedAndTheNextOneIsTaken) {
  connect();
  drafts_.add("c1", "one");
  show("c1");
  dismiss();
  ime_.take();
  screen_.take();
  core_->OnIMEReopen(reopen_msg(13));
  const int64_t late = last_observe_id();
  // 1300 ms is past the reopen limit but within the 1.5 s the input method waits, so the "no"
  // still reaches it in time.
  clock_.advance(1300ms);
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->re, 13);
  EXPECT_EQ(arm->armed, std::optional<bool>(false));
  EXPECT_EQ(core_->StateName(), "dismissed");
  EXPECT_TRUE(log_.has("reopen_failed"));

  // The epoch has not changed, so the late title is not stale by epoch. It is dropped because the
  // core is no longer waiting for a read.
  title("Chat c1", "verify", late);  // the read comes in after all
  EXPECT_FALSE(last_of(ime_.take(), "ime.arm"));
  EXPECT_EQ(core_->StateName(), "dismissed");

  core_->OnIMEReopen(reopen_msg(14));
  title("Chat c1", "verify", last_observe_id());
  arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->re, 14);
  EXPECT_EQ(arm->armed, std::optional<bool>(true));
  EXPECT_EQ(core_->StateName(), "armed");
}

}  // namespace
}  // namespace quornell::core::testing

namespace quornell::core::testing {
namespace {

// A peek shows drafts over a box with text in it: the answer says `armed` false but `panel` true,
// and the state is idle, not armed.
TEST_F(RequestTest, APeekReopenedWithABusyBoxRefreshesInPlace) {
  connect();
  drafts_.add("c1", "one");
  show("c1");
  core_->SetInputEmpty(false);
  ime_.take();
  screen_.take();
  // `empty` is false here, which makes this a peek request; without it the busy box would have it
  // refused.
  core_->OnIMEReopen(reopen_msg(21, false));
  title("Chat c1", "verify", last_observe_id());
  auto panel = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->re, 21);
  EXPECT_EQ(panel->armed, std::optional<bool>(false));
  EXPECT_EQ(panel->panel, std::optional<bool>(true));
  EXPECT_EQ(core_->StateName(), "idle");
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->items, std::vector<std::string>{"one"});

  drafts_.add("c1", "two");
  // The change notice keeps the peek alive through the epoch change by way of `preserve_peek_`, so
  // the next title redraws it with both drafts instead of closing it.
  core_->OnDraftChanged("c1");
  title("Chat c1");
  EXPECT_TRUE(log_.has("peek_refreshed"));
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->items, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(last_of(ime_.take(), "ime.arm")->panel, std::optional<bool>(true));
}

}  // namespace
}  // namespace quornell::core::testing

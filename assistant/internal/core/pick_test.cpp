// Pick, verification and insertion.
#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

class PickTest : public CoreTest {
 public:
  // A pick that passes the epoch and caret checks. Without an index it is the plain key, which
  // takes the first draft; with one it is an explicit pick and needs picking granted.
  proto::Msg tab_msg(std::optional<int> index = std::nullopt) {
    proto::Msg m;
    m.t = "ime.tab";
    m.epoch = core_->Epoch();
    m.caret = proto::Caret{true, true, true};
    if (index) m.index = base::Json(*index);
    return m;
  }
  void tab(std::optional<int> index = std::nullopt) { core_->OnIMETab(tab_msg(index)); }
  // Epoch and generation are left unset, which the core accepts, so the token decides whether the
  // result counts. A missing ok stands for an unknown outcome.
  void inserted(const std::string& token, std::optional<bool> ok) {
    proto::Msg m;
    m.t = "ime.inserted";
    m.token = token;
    m.ok = ok;
    core_->OnIMEInserted(m);
  }
  // Shows c1 with two drafts and picks the first; returns the token of the insert.
  std::string pick_and_verify(const std::string& conv = "c1") {
    show(conv);
    // Both queues are emptied before the pick, so the observe message found below comes from the
    // pick and not from the context change in show().
    ime_.take();
    screen_.take();
    tab();
    auto observe = last_of(screen_.take(), "screen.observe");
    EXPECT_TRUE(observe);
    if (observe) {
      EXPECT_EQ(observe->purpose, "verify");
      EXPECT_EQ(observe->id, 0);
      EXPECT_EQ(observe->debounce_ms, 0);
    }
    // The same title resolves to the same chat, which confirms the pick and releases the insert.
    title("Chat " + conv, "verify");
    auto ins = last_of(ime_.take(), "ime.insert");
    EXPECT_TRUE(ins);
    return ins ? ins->token : "";
  }
  // Empties the input method's queue as it reads, so a second call returns just the cancels sent
  // since the first.
  std::vector<std::string> cancels() {
    std::vector<std::string> out;
    for (const auto& m : ime_.take()) {
      if (m.t == "ime.cancel") out.push_back(m.reason);
    }
    return out;
  }
  // Each attempt id: "pending" first, then exactly one end state.
  void expect_attempts_closed() {
    std::map<std::string, std::vector<std::string>> by_id;
    // Reports are grouped in order of arrival, so states[0] is the first one made for an id and
    // states[1] the one that closed it.
    for (const auto& a : attempts()) by_id[a.id].push_back(a.state);
    for (const auto& [id, states] : by_id) {
      EXPECT_EQ(id.size(), 26u);
      EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
      ASSERT_EQ(states.size(), 2u) << id;
      EXPECT_EQ(states[0], "pending");
      EXPECT_TRUE(states[1] == "accepted" || states[1] == "failed" || states[1] == "unknown") << states[1];
    }
  }
};

TEST_F(PickTest, TabVerifiesThenInsertsWithRisingTokens) {
  connect();
  drafts_.add("c1", "first");
  drafts_.add("c1", "second");
  const std::string t1 = pick_and_verify();
  // Tokens are a counter raised before use, so a fresh core starts at "1".
  EXPECT_EQ(t1, "1");
  EXPECT_EQ(core_->StateName(), "inserting");
  inserted(t1, true);
  // An accepted insert ends in a full reset: the hint is hidden and the input method is disarmed.
  EXPECT_EQ(screen_.types(), std::vector<std::string>{"hint.hide"});
  EXPECT_EQ(last_of(ime_.take(), "ime.arm")->armed, std::optional<bool>(false));
  EXPECT_EQ(pick_and_verify(), "2");  // a later epoch, the next token
  inserted("2", true);
  expect_attempts_closed();
  // Two picks with two reports apiece make four; index 1 is the end state of the first pick.
  EXPECT_EQ(attempts().size(), 4u);
  EXPECT_EQ(attempts()[1].state, "accepted");
}

// A refused pick sends one cancel with its reason, hides the hint and goes back to idle, whichever
// check of OnIMETab stopped it.
TEST_F(PickTest, RefusedPicks) {
  struct Case {
    const char* name;
    std::function<void(PickTest&)> before;  // before the list is shown
    std::function<void(PickTest&)> after;   // once it is armed
    std::optional<int> index;
    std::string reason;
  };
  auto none = [](PickTest&) {};
  // With two drafts listed, 3 is past the end and 0 is no index at all. The outcome is set before
  // the list is shown because that is when the plain key gets held back. The third draft is added
  // without telling the core, so the pick's own snapshot check has to notice it.
  const std::vector<Case> cases = {
      {"index past the page", none, none, 3, "invalid_selection"},
      {"index zero", none, none, 0, "invalid_selection"},
      {"explicit pick without picking granted", [](PickTest& t) { t.core_->SetIMEPick(false); }, none, 1,
       "invalid_selection"},
      {"plain pick while an outcome shows", [](PickTest& t) { t.engine_.set_outcome("c1", 3, "needs_user"); }, none,
       std::nullopt, "invalid_selection"},
      {"busy box", none, [](PickTest& t) { t.core_->SetInputEmpty(false); }, std::nullopt, "caret_conditions"},
      {"list changed", none, [](PickTest& t) { t.drafts_.add("c1", "third"); }, std::nullopt, "list_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // The doubles outlast make(), so drafts and outcome of the round before are removed by hand.
    drafts_.clear("c1");
    engine_.set_outcome("c1", 0, "");
    connect();
    drafts_.add("c1", "first");
    drafts_.add("c1", "second");
    c.before(*this);
    show("c1");
    ASSERT_EQ(core_->StateName(), "armed");
    c.after(*this);
    // Emptied after the case's change, so that what follows is the answer to the pick alone.
    ime_.take();
    screen_.take();
    tab(c.index);
    EXPECT_EQ(cancels(), std::vector<std::string>{c.reason});
    EXPECT_EQ(core_->StateName(), "idle");
    EXPECT_EQ(screen_.types(), std::vector<std::string>{"hint.hide"});
  }
}

TEST_F(PickTest, ASecondTabWhileVerifyingIsStaleWithItsOwnEpoch) {
  connect();
  drafts_.add("c1", "first");
  show("c1");
  tab();
  ime_.take();
  proto::Msg second = tab_msg();
  // Any epoch but the current one will do. The cancel must repeat 99, not the core's epoch, and
  // the first pick must go on being verified.
  second.epoch = 99;
  core_->OnIMETab(second);
  auto msgs = ime_.take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].reason, "stale_or_not_armed");
  EXPECT_EQ(msgs[0].epoch, 99u);
  EXPECT_EQ(core_->StateName(), "verifying");
}

TEST_F(PickTest, VerificationFailuresCancelWithTheNotice) {
  struct Case {
    const char* name;
    std::function<void(PickTest&)> answer;
    std::string reason;
  };
  // Three ways for the second read to fail: it finds another chat, it reports an error, whose code
  // is appended to "read_failed_", or it does not come within the limit.
  const std::vector<Case> cases = {
      {"another chat", [](PickTest& t) {
         t.matcher_.set("Chat c2", "c2");
         t.title("Chat c2", "verify");
       }, "mismatch"},
      {"read failed", [](PickTest& t) {
         proto::Msg f;
         f.t = "screen.title_failed";
         f.epoch = t.core_->Epoch();
         f.purpose = "verify";
         f.reason = "vision_timeout";
         t.core_->OnScreenTitleFailed(f);
       }, "read_failed_vision_timeout"},
      {"time-out", [](PickTest& t) {
         // The limit is 2 s: at 1999 ms the pick still waits, and one more millisecond ends it.
         t.clock_.advance(1999ms);
         EXPECT_EQ(t.core_->StateName(), "verifying");
         t.clock_.advance(1ms);
       }, "verify_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    drafts_.clear("c1");
    connect();
    drafts_.add("c1", "first");
    show("c1");
    tab();
    ime_.take();
    screen_.take();
    c.answer(*this);
    EXPECT_EQ(cancels(), std::vector<std::string>{c.reason});
    auto notice = last_of(screen_.take(), "hint.show");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, "notice");
    EXPECT_EQ(notice->text, kTextPickCancelled);
    EXPECT_EQ(core_->StateName(), "idle");
  }
}

TEST_F(PickTest, InsertResultsEndTheAttemptOnce) {
  struct Case {
    const char* name;
    std::function<void(PickTest&, const std::string&)> end;
    std::string state;
  };
  // The last two cases send no ime.inserted at all, yet the attempt must still be closed, as
  // "unknown".
  const std::vector<Case> cases = {
      {"accepted", [](PickTest& t, const std::string& tok) { t.inserted(tok, true); }, "accepted"},
      {"late refusal", [](PickTest& t, const std::string& tok) { t.inserted(tok, false); }, "failed"},
      {"no ok", [](PickTest& t, const std::string& tok) { t.inserted(tok, std::nullopt); }, "unknown"},
      {"no answer in 3 s", [](PickTest& t, const std::string&) { t.clock_.advance(3s); }, "unknown"},
      {"input method lost", [](PickTest& t, const std::string&) { t.core_->SetOnline(false, true, ""); }, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // Emptied in every round, so that the two reports counted below belong to this one.
    attempts_.clear();
    drafts_.clear("c1");
    connect();
    drafts_.add("c1", "first");
    const std::string tok = pick_and_verify();
    inserted("wrong", true);  // another token changes nothing
    EXPECT_EQ(core_->StateName(), "inserting");
    c.end(*this, tok);
    EXPECT_EQ(core_->StateName(), "idle");
    expect_attempts_closed();
    ASSERT_EQ(attempts().size(), 2u);
    EXPECT_EQ(attempts()[1].state, c.state);
  }
}

TEST_F(PickTest, AnAcceptedGroupDraftIsConsumedAndADirectOneStays) {
  connect();
  // The draft's ID is kept because the consumption is recorded with the chat and that ID.
  const auto group = drafts_.add("g1", "group text", 1h, "draft", "group");
  const std::string tok = pick_and_verify("g1");
  inserted(tok, true);
  make();  // the consumption runs after unlocking; nothing else is pending
  EXPECT_EQ(drafts_.removed(), std::vector<std::string>{"consume:g1:" + std::to_string(group.ID)});

  connect();
  drafts_.add("c1", "direct text");
  inserted(pick_and_verify("c1"), true);
  // Still one entry, the group's: a direct draft is not consumed on acceptance.
  EXPECT_EQ(drafts_.removed().size(), 1u);
}

}  // namespace
}  // namespace quornell::core::testing

namespace quornell::core::testing {
namespace {

TEST_F(PickTest, AnOutcomeEndingWhileAPickIsVerifiedReShowsTheListWithoutItsHeader) {
  connect();
  drafts_.add("c1", "first");
  // The outcome holds back the plain key and puts its text in the list's header. Its 3 s start
  // with the first showing and are not restarted by the second.
  engine_.set_outcome("c1", 2, "no_reply");
  show("c1");
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->text, "无需回复");
  tab(1);  // an explicit pick is allowed while the plain key is held back
  ASSERT_EQ(core_->StateName(), "verifying");
  screen_.take();
  // The verification limit passes here, 2 s into the outcome's display, which leaves 1 s of it.
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(cancels(), std::vector<std::string>{"verify_timeout"});
  screen_.take();

  show("c1");  // the outcome is still within its first 3 s: shown with its header
  EXPECT_EQ(last_of(screen_.take(), "hint.show")->text, "无需回复");
  tab(1);
  screen_.take();
  // This reaches 3 s in total, but just 1 s of the second pick's 2 s limit, so the display ends
  // while the pick is still open.
  clock_.advance(std::chrono::seconds(1));  // its display ends while the pick is verified
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "drafts");
  // The list is sent again with an empty header, and the pick is neither cancelled nor restarted.
  EXPECT_EQ(shown->text, "");
  EXPECT_EQ(core_->StateName(), "verifying");
}

}  // namespace
}  // namespace quornell::core::testing

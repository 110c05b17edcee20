// Capability negotiation across both links, replacement of a client, and the access switch.
#include <gtest/gtest.h>

#include "assistant/internal/server/fakes_test.h"

namespace quornell::server::testing {
namespace {

// The seven controller calls of one negotiation, ending with SetOnline.
std::string grants(const std::string& screen, bool result, const std::string& ime, const std::string& online) {
  // Example: grants("010", false, "1000", "1,1,") starts with SetScreenCaps(010), gives SetIMEPick
  // a 1 and the next three calls a 0, and ends with SetOnline(1,1,).
  std::string s = "SetScreenCaps(" + screen + ") SetScreenResults(" + b(result) + ")";
  // The order must match both the order in which the controller is called and the digits of `ime`,
  // which needs at least four characters: digit 0 is the pick, digit 3 the write stream.
  const char* names[] = {"SetIMEPick", "SetIMEGenerate", "SetPresentation", "SetIMEWriteStream"};
  for (int i = 0; i < 4; ++i) s += std::string(" ") + names[i] + "(" + ime[i] + ")";
  return s + " SetOnline(" + online + ")";
}

// The negotiation calls that end with the last call equal to `online_call`.
std::string last_negotiation(const RecordingCore& core, const std::string& online_call) {
  auto calls = core.entries();
  // Searching from the back finds the latest match, since the same SetOnline call can occur in
  // several negotiations.
  auto it = std::find(calls.rbegin(), calls.rend(), online_call);
  // For a reverse iterator this difference is the number of calls from the start up to and
  // including the match. Below seven there is no complete group, and `it + 6` would step past the
  // beginning.
  if (it == calls.rend() || calls.rend() - it < 7) return "<none>";
  std::string s;
  // `it + 6` is the call six places before the match, and counting down moves forward in time, so
  // the calls are joined in the order they were made, as grants() builds them.
  for (auto c = it + 6; c >= it; --c) s += (s.empty() ? "" : " ") + *c;
  return s;
}

// One row of the table: what each side offers, and the two results that have to agree, the
// capabilities acknowledged to the input method and the calls made to the controller.
struct MatrixCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  bool access;
  std::optional<std::vector<std::string>> screen;  // none: no screen helper
  std::vector<std::string> ime;
  const char* ack;      // the input method's hello_ack
  std::string granted;  // the controller's calls after the input method's hello
};

// Joins the fixture with the parameter, so each row runs against its own server and recording
// controller.
class Matrix : public ServerFixture, public ::testing::WithParamInterface<MatrixCase> {};

// Connects the screen helper first, so the input method's hello is negotiated with both offers
// known and its first hello_ack already holds the final grant.
TEST_P(Matrix, InputMethodHelloAck) {
  const MatrixCase& c = GetParam();
  start(c.access);
  // Declared outside the `if` because destroying the peer ends its connection, and the helper must
  // stay connected until the checks are done.
  std::unique_ptr<Peer> scr;
  if (c.screen) {
    scr = screen(*c.screen);
    EXPECT_EQ(caps_text(last_ack_.caps), caps_text(kScreenAll));  // never depends on the offer
  }
  auto im = ime(c.ime);
  EXPECT_EQ(caps_text(last_ack_.caps), c.ack);
  // The second digit says whether a screen helper is connected, not whether it was granted
  // anything: the access_off row still expects 1,1.
  std::string online = std::string("SetOnline(1,") + (c.screen ? "1" : "0") + ",)";
  // SetOnline is the last call of the group, so once it is recorded the six before it are there
  // too.
  ASSERT_TRUE(core_.wait_for(online));
  EXPECT_EQ(last_negotiation(core_, online), c.granted);
}

const std::vector<std::string> kScreenDrafts = {"screen.observe", "screen.hint", "screen.hint.drafts"};
// All but the position. The screen grants stay 111, yet presentation and the write stream are
// withheld from an input method that offers both.
const std::vector<std::string> kScreenNoPosition = {"screen.observe", "screen.hint", "screen.hint.advice",
                                                    "screen.hint.drafts", "screen.hint.progress",
                                                    "screen.hint.result"};
// Has the position but no result, advice or progress, so presentation is granted while generate
// and the write stream are not.
const std::vector<std::string> kScreenNoResult = {"screen.observe", "screen.hint", "screen.hint.drafts",
                                                  "screen.hint.position"};
// Leaves out pick and generate, which shows that a grant also needs the input method's own offer,
// however much the screen helper supports.
const std::vector<std::string> kIMEPresentationStream = {"ime.arm", "ime.insert", "ime.presentation",
                                                         "ime.write.stream.v1"};

// In each row the 1s of the third grants() argument match the optional names in the ack text. For
// screen_without_result, "1010" stands for pick and presentation, and the ack lists exactly those
// two after the required pair.
INSTANTIATE_TEST_SUITE_P(
    Caps, Matrix,
    ::testing::Values(
        MatrixCase{"everything", true, kScreenAll, kIMEAll,
                   "ime.arm ime.insert ime.pick ime.generate ime.presentation ime.write.stream.v1",
                   grants("111", true, "1111", "1,1,")},
        MatrixCase{"no_screen", true, std::nullopt, kIMEAll, "ime.arm ime.insert",
                   grants("000", false, "0000", "1,0,")},
        MatrixCase{"screen_required_only", true, kScreenBase, kIMEAll, "ime.arm ime.insert",
                   grants("000", false, "0000", "1,1,")},
        MatrixCase{"screen_drafts_only", true, kScreenDrafts, kIMEAll, "ime.arm ime.insert ime.pick",
                   grants("010", false, "1000", "1,1,")},
        MatrixCase{"screen_without_position", true, kScreenNoPosition, kIMEAll,
                   "ime.arm ime.insert ime.pick ime.generate", grants("111", true, "1100", "1,1,")},
        MatrixCase{"screen_without_result", true, kScreenNoResult, kIMEAll,
                   "ime.arm ime.insert ime.pick ime.presentation", grants("010", false, "1010", "1,1,")},
        MatrixCase{"ime_offers_part", true, kScreenAll, kIMEPresentationStream,
                   "ime.arm ime.insert ime.presentation ime.write.stream.v1",
                   grants("111", true, "0011", "1,1,")},
        MatrixCase{"ime_offers_nothing_optional", true, kScreenAll, kIMEBase, "ime.arm ime.insert",
                   grants("111", true, "0000", "1,1,")},
        MatrixCase{"access_off", false, kScreenAll, kIMEAll, "ime.arm ime.insert",
                   grants("000", false, "0000", "1,1,")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, ScreenHelloPermission) {
  start();
  struct Case {
    const char* sent;
    const char* told;
  };
  // A hello without a permission is reported as unknown, while a given one is passed on as sent.
  // Each peer is destroyed at the end of its round, so the second case starts with a new
  // connection.
  for (Case c : {Case{"", "SetOnline(0,1,unknown)"}, Case{"denied", "SetOnline(0,1,denied)"}}) {
    auto scr = screen(kScreenBase, c.sent);
    EXPECT_TRUE(core_.wait_for(c.told)) << c.sent;
  }
}

TEST_F(ServerFixture, ScreenHelperLossWithdrawsTheInputMethodsOptions) {
  start();
  auto scr = screen(kScreenAll);
  auto im = ime(kIMEAll);
  // Makes sure all six capabilities were granted at first, so that the two seen later are a real
  // withdrawal.
  ASSERT_EQ(last_ack_.caps.size(), 6u);
  scr.reset();
  // This hello_ack answers no hello: the server sends it unasked because the loss of the helper
  // changed what the input method may use.
  proto::Msg ack = im->read_msg();
  EXPECT_EQ(ack.t, "hello_ack");
  EXPECT_EQ(caps_text(ack.caps), "ime.arm ime.insert");
  ASSERT_TRUE(core_.wait_for("SetOnline(1,0,)"));
  EXPECT_EQ(last_negotiation(core_, "SetOnline(1,0,)"), grants("000", false, "0000", "1,0,"));
}

TEST_F(ServerFixture, NewInputMethodReplacesTheCurrentOne) {
  start();
  auto first = ime(kIMEBase);
  ASSERT_TRUE(core_.wait_for("SetOnline(1,0,)"));
  // Both clients lead to the same SetOnline(1,0,), so without clearing, the next wait would be met
  // by the first client's call.
  core_.clear();
  auto second = ime(kIMEBase);  // gets its own hello_ack
  EXPECT_TRUE(first->wait_closed());
  ASSERT_TRUE(core_.wait_for("SetOnline(1,0,)"));
  auto calls = core_.entries();
  auto offline = std::find(calls.begin(), calls.end(), "SetOnline(0,0,)");
  auto online = std::find(calls.begin(), calls.end(), "SetOnline(1,0,)");
  // A missing offline call also fails here, because find then returns the end, which is not before
  // `online`.
  EXPECT_LT(offline, online) << "told first that no input method is online";
  // Shows that the link works for the new client and was not shut by the old one's departure.
  second->send(R"({"t":"ime.dismiss"})");
  EXPECT_TRUE(core_.wait_for("OnIMEDismiss(ime.dismiss)"));
}

TEST_F(ServerFixture, AccessOffAndOn) {
  start();
  auto scr = screen(kScreenAll);
  auto im = ime(kIMEAll);
  ASSERT_TRUE(core_.wait_for("SetOnline(1,1,)"));
  // Leaves only what the switch causes, so that the first recorded call can be checked below.
  core_.clear();

  server_.SetAssistantAccess(false);
  proto::Msg ack = im->read_msg();
  EXPECT_EQ(caps_text(ack.caps), "ime.arm ime.insert");
  auto calls = core_.entries();
  ASSERT_FALSE(calls.empty());
  // The controller must hear of the switch before the renegotiated grants that follow from it.
  EXPECT_EQ(calls.front(), "SetAssistantAccess(0)");
  // Both links still count as online, since switching access off takes away grants and not
  // connections.
  EXPECT_EQ(last_negotiation(core_, "SetOnline(1,1,)"), grants("000", false, "0000", "1,1,"));

  server_.SetAssistantAccess(false);  // no change: nothing happens
  EXPECT_EQ(core_.count("SetAssistantAccess(0)"), 1u);

  // Only "screen.status" is routed while access is off.
  im->send(R"({"t":"ime.tab","epoch":1})");
  // Waits until the server has dealt with the tab line; otherwise the zero count below could pass
  // merely because the line had not been read yet.
  barrier(*im, "ime");
  scr->send(R"({"t":"screen.title","title":"x"})");
  // Sent after the title on the same link, so its arrival at the controller proves that the title
  // was already handled and left unrouted.
  scr->send(R"({"t":"screen.status","permission":"denied"})");
  EXPECT_TRUE(core_.wait_for("ScreenStatus(denied)"));
  EXPECT_EQ(core_.count("OnIMETab(ime.tab)"), 0u);
  EXPECT_EQ(core_.count("OnScreenTitle(screen.title)"), 0u);

  server_.SetAssistantAccess(true);
  ack = im->read_msg();
  EXPECT_EQ(ack.caps.size(), 6u);
  EXPECT_TRUE(core_.wait_for("SetAssistantAccess(1)"));
  im->send(R"({"t":"ime.tab","epoch":1})");
  EXPECT_TRUE(core_.wait_for("OnIMETab(ime.tab)"));
}

TEST_F(ServerFixture, UnchangedGrantsSendNoNewHelloAck) {
  start();
  auto im = ime(kIMEAll);  // no screen helper: only the required capabilities
  auto scr = screen(kScreenBase);  // still nothing optional to grant
  // Here the helper joins last, so this negotiation answers its hello and carries its permission.
  // Where the input method joins last, the third part is empty.
  ASSERT_TRUE(core_.wait_for("SetOnline(1,1,granted)"));
  im->send(R"({"t":"ime.inserted","token":"k","ok":true})");
  ASSERT_TRUE(core_.wait_for("OnIMEInserted(ime.inserted)"));
  // A marker: lines arrive in order, so a needless second hello_ack would be read before this
  // cancel.
  server_.SendIME(msg("ime.cancel"));
  EXPECT_EQ(im->read_msg().t, "ime.cancel") << "the next line after the first hello_ack";
}

}  // namespace
}  // namespace quornell::server::testing

/*
 * Checks the draft-key caret band against a fake environment and a scripted text field. The
 * fixture fixes one window and places the caret by offsets from its lower left corner, so a case
 * reads directly as the anchor expected back. Tests change the shared field, frame, screen height
 * or foreground flag and ask again, so the order of steps within a test matters. GoogleTest builds
 * a new fixture for each test, so nothing carries over between them.
 */
#include "input-method/textclient/caret_band.h"

#include <gtest/gtest.h>

#include "input-method/platform/scripted_text_client.h"

namespace quornell::im::textclient {
namespace {

struct FakeEnvironment : support::Environment {
  std::optional<Rect> frame;
  std::optional<double> screen;
  std::optional<Rect> wechatWindowFrame() override { return frame; }
  std::optional<double> primaryScreenHeight() override { return screen; }
  double nowMs() override { return 0; }
};

class CaretBandTest : public ::testing::Test {
 protected:
  // WeChat's window, 1000 x 800 at (50, 100) in window-server coordinates on a 1000 pt high screen: its
  // bottom edge lies at y = 100 and its left edge at x = 50 in client coordinates.
  FakeEnvironment env;
  bool front = true;
  // The lambda reads `front` at call time, so a test can put WeChat in the background after `band`
  // is built.
  CaretBand band{env, [this] { return front; }};
  support::RecordingLog log;
  GeometryLog geometry{log};
  std::shared_ptr<platform::ScriptedTextClient> field =
      std::make_shared<platform::ScriptedTextClient>("com.tencent.xinWeChat");
  std::shared_ptr<IMKClient> client = IMKClient::make(field, geometry);

  void SetUp() override {
    env.frame = Rect{50, 100, 1000, 800};
    env.screen = 1000;
    field->set_text("");
  }
  void caretAt(double dx, double dy, double h = 18) { field->line_rect_answer = Rect{50 + dx, 100 + dy, 2, h}; }
};

TEST_F(CaretBandTest, BandEdges) {
  struct Case {
    double dx, dy, h;
    bool inside;
  };
  // With a height of 800, 399.9 gives a ratio just under 0.5 and 400 meets it; across, 200 is
  // accepted and 1000, the right edge, is not.
  const std::vector<Case> cases{
      {200, 0, 18, true},      {200, 399.9, 18, true}, {200, 400, 18, false},  // dy = 0.5 h is outside
      {199.9, 10, 18, false},  {999, 10, 18, true},    {1000, 10, 18, false},
      {300, -0.1, 18, false},  {300, 10, 300, false},  // a caret over 200 pt is no caret
  };
  for (const auto& c : cases) {
    caretAt(c.dx, c.dy, c.h);
    const auto anchor = band.hintAnchor(*client);
    const auto blocker = band.inputBlocker(*client, false);
    if (c.inside) {
      ASSERT_TRUE(anchor) << c.dx << "," << c.dy;
      // Doubles are compared exactly, so an inside case needs offsets that survive adding and
      // removing the window origin without rounding.
      EXPECT_EQ(*anchor, (HintAnchor{c.dx, c.dy, c.h}));
      EXPECT_EQ(blocker, std::nullopt);
    } else {
      EXPECT_EQ(anchor, std::nullopt) << c.dx << "," << c.dy;
      EXPECT_EQ(blocker, TabPass::notInBand) << c.dx << "," << c.dy;
    }
  }
  caretAt(200, 0);
  EXPECT_EQ(band.hintAnchor(*client)->dictionary(),
            (std::map<std::string, double>{{"dx", 200}, {"dy", 0}, {"h", 18}}));
}

TEST_F(CaretBandTest, BlockersInCheckOrder) {
  caretAt(200, 10);
  EXPECT_EQ(band.inputBlocker(*client, true), std::nullopt);  // empty field
  field->set_text("hi");
  EXPECT_EQ(band.inputBlocker(*client, false), std::nullopt);
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::selNotEmpty);
  field->set_selection({0, 0});
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::selNotEmpty);  // text after the caret
  field->set_length_unknown(true);
  EXPECT_TRUE(CaretBand::inputEmpty(*client));  // an unknown length counts as empty
  EXPECT_EQ(band.inputBlocker(*client, true), std::nullopt);

  env.screen = std::nullopt;
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::noWindow);
  env.frame = std::nullopt;
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::noWindow);
  // The frame is still missing, so this answer proves that the client test comes before the window
  // test.
  field->set_bundle_id("com.example.editor");
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::notWeChat);
  field->set_bundle_id("com.tencent.xinWeChat");
  front = false;
  EXPECT_EQ(band.inputBlocker(*client, true), TabPass::notWeChat);
  EXPECT_EQ(rawValue(TabPass::selNotEmpty), "sel_not_empty");
  EXPECT_EQ(rawValue(TabPass::notArmed), "not_armed");
}

TEST_F(CaretBandTest, BandDiagnostics) {
  caretAt(200, 400);
  EXPECT_EQ(band.bandDiag(*client), " rel_y=0.50 rel_x=0.20 win_h=800 caret_zero=false");
  // The zero rectangle is measured like a real caret: (0 - 100) / 800 = -0.125 and (0 - 50) / 1000
  // = -0.05.
  field->line_rect_answer = Rect{};
  EXPECT_EQ(band.bandDiag(*client), " rel_y=-0.12 rel_x=-0.05 win_h=800 caret_zero=true");
  // A window of zero width cannot serve as the divisor for rel_x, so it counts as unusable.
  env.frame = Rect{0, 0, 0, 800};
  EXPECT_EQ(band.bandDiag(*client), "");
  env.frame = std::nullopt;
  EXPECT_EQ(band.bandDiag(*client), "");
}

}  // namespace
}  // namespace quornell::im::textclient

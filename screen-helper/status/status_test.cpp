#include <gtest/gtest.h>

#include "screen-helper/status/icon.h"
#include "screen-helper/status/menu.h"

namespace quornell::screen::status {
namespace {

using render::PathElement;
using render::StrokeCommand;

TEST(StatusMenu, FollowsThePermission) {
  platform::StatusItem item;
  int quits = 0;
  updateMenu(item, true, [&] { ++quits; });
  EXPECT_EQ(item.title, "");
  ASSERT_EQ(item.menu.size(), 3u);
  EXPECT_EQ(item.menu[0].title, "屏幕录制：已授权");
  EXPECT_FALSE(item.menu[0].enabled());
  EXPECT_TRUE(item.menu[1].separator);
  EXPECT_EQ(item.menu[2].title, "退出");
  EXPECT_EQ(item.menu[2].keyEquivalent, "q");
  EXPECT_EQ(item.imagePosition, platform::ImagePosition::leading);
  updateMenu(item, false, [&] { ++quits; });
  EXPECT_EQ(item.title, "\u26A0\uFE0E");
  EXPECT_EQ(item.menu[0].title, "需要屏幕录制权限（系统设置 → 隐私与安全性）");
  EXPECT_EQ(item.menu.size(), 3u);  // rebuilt, not appended to
  EXPECT_FALSE(item.choose("屏幕录制：已授权"));
  EXPECT_TRUE(item.choose("退出"));
  EXPECT_EQ(quits, 1);
}

TEST(QuornellIcon, MenuImageAndGlyph) {
  auto image = QuornellIcon::menuImage();
  EXPECT_EQ(image.width, 18);
  EXPECT_EQ(image.height, 18);
  EXPECT_TRUE(image.isTemplate);
  EXPECT_FALSE(image.draw(nullptr));
  render::PathList list;
  ASSERT_TRUE(image.draw(&list));
  std::vector<const StrokeCommand*> strokes;
  for (const auto& c : list.commands())
    if (const auto* s = std::get_if<StrokeCommand>(&c)) strokes.push_back(s);
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_DOUBLE_EQ(strokes[0]->width, 1.3);
  EXPECT_EQ(strokes[0]->cap, render::LineCap::round);
  // The design's y-down (4.5, 2.5) lands at y-up (4.5, 15.5) in an 18-point square; the tail's tip at
  // (4.3, 1.8).
  const auto& bubble = strokes[0]->path.elements;
  EXPECT_EQ(bubble.front().kind, PathElement::Kind::move);
  EXPECT_DOUBLE_EQ(bubble.front().x, 4.5);
  EXPECT_DOUBLE_EQ(bubble.front().y, 15.5);
  bool tip = false;
  for (const auto& e : bubble) tip = tip || (e.kind == PathElement::Kind::line && std::abs(e.x - 4.3) < 1e-9 &&
                                             std::abs(e.y - 1.8) < 1e-9);
  EXPECT_TRUE(tip);
  EXPECT_EQ(bubble.back().kind, PathElement::Kind::close);
  // At 36 points everything doubles, the line width too.
  render::PathList big;
  QuornellIcon::drawMenuGlyph(big, 36);
  EXPECT_DOUBLE_EQ(std::get<StrokeCommand>(big.commands()[1]).width, 2.6);
}

TEST(QuornellIcon, AppIcon) {
  render::PathList list;
  QuornellIcon::drawAppIcon(list, 512);
  int fills = 0, gradients = 0, strokes = 0, shadows = 0;
  for (const auto& c : list.commands()) {
    fills += std::holds_alternative<render::FillCommand>(c);
    gradients += std::holds_alternative<render::LinearGradientCommand>(c);
    strokes += std::holds_alternative<render::StrokeCommand>(c);
    if (const auto* s = std::get_if<render::ShadowCommand>(&c); s != nullptr && s->color) {
      ++shadows;
      EXPECT_DOUBLE_EQ(s->blur, 12);
      EXPECT_DOUBLE_EQ(s->offsetY, -5);
    }
  }
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(gradients, 1);
  EXPECT_EQ(strokes, 1);
  EXPECT_EQ(shadows, 1);
  const auto& square = std::get<render::FillCommand>(list.commands()[3]);
  EXPECT_EQ(square.color, render::Color::hex(0x534AB7));
}

}  // namespace
}  // namespace quornell::screen::status

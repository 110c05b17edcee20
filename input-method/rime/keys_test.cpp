/*
 * Feeds hand-made key codes, flags and text to the key translation and compares the resulting
 * keysym and mask pairs with literal values. The tracker and deferral tests drive one object
 * through a sequence of events, so each step relies on the state left by the ones before and
 * cannot be moved or removed alone. In the deferral test a recording lambda stands where librime
 * would receive the keys.
 */
#include "input-method/rime/keys.h"

#include <gtest/gtest.h>

namespace quornell::im::rime {
namespace {

// Text defaults to none, which is enough for the predicates that go by key code and flags.
KeyInput down(uint16_t code, uint64_t flags = 0, std::optional<std::string> chars = std::nullopt) {
  return {KeyInput::Kind::keyDown, code, flags, std::move(chars), false};
}

TEST(KeyInput, DraftKeyPredicates) {
  const uint64_t ctrl = KeyFlag::control, shift = KeyFlag::shift;
  EXPECT_TRUE(down(5, ctrl | 0x1).isGenerate(false));  // device bits do not count
  // The match is exact in both directions: an extra Shift fails here, and a missing one fails when
  // Control+Shift is asked for.
  EXPECT_FALSE(down(5, ctrl | shift).isGenerate(false));
  EXPECT_TRUE(down(5, ctrl | shift).isGenerate(true));
  EXPECT_FALSE(down(5, ctrl).isGenerate(true));
  EXPECT_FALSE(down(5, ctrl | KeyFlag::capsLock).isGenerate(false));
  // The right code and flags are not enough; the event must also be a key-down.
  EXPECT_FALSE((KeyInput{KeyInput::Kind::flagsChanged, 5, ctrl, {}, false}).isGenerate(false));

  EXPECT_TRUE(down(48).isPlainTab());
  EXPECT_FALSE(down(48, KeyFlag::capsLock).isPlainTab());  // any bit of the modifier byte disqualifies
  EXPECT_FALSE(down(49, KeyFlag::function).isPlainSpace());
  // Bit 0x100 lies below the modifier byte 0xFF0000, so the key still counts as plain.
  EXPECT_TRUE(down(49, 0x100).isPlainSpace());
  EXPECT_TRUE(down(53).isDismiss());

  const std::vector<std::pair<uint16_t, int>> digits{{18, 1}, {19, 2}, {20, 3}, {21, 4}, {23, 5},
                                                     {22, 6}, {26, 7}, {28, 8}, {25, 9}};
  for (auto [code, index] : digits) EXPECT_EQ(down(code).draftIndex(), index) << code;
  EXPECT_EQ(down(29).draftIndex(), std::nullopt);  // 0
  EXPECT_EQ(down(83).draftIndex(), std::nullopt);  // keypad 1
  // The keypad flag is bit 21, inside the modifier byte, so it rules out even a top-row key code.
  EXPECT_EQ(down(18, KeyFlag::numericPad).draftIndex(), std::nullopt);

  EXPECT_EQ(down(121).draftPageDelta(false), 1);
  EXPECT_EQ(down(116).draftPageDelta(false), -1);
  EXPECT_EQ(down(24).draftPageDelta(false), std::nullopt);
  EXPECT_EQ(down(24).draftPageDelta(true), 1);
  EXPECT_EQ(down(27).draftPageDelta(true), -1);

  EXPECT_TRUE(down(0, 0, "a").isLetter());
  EXPECT_TRUE(down(0, 0, "Z").isLetter());
  EXPECT_FALSE(down(0, 0, "ab").isLetter());
  // Two bytes but one scalar, U+00E9, so it passes the single-scalar check and fails the ASCII
  // range.
  EXPECT_FALSE(down(0, 0, "\xC3\xA9").isLetter());
  EXPECT_FALSE(down(0).isLetter());
}

TEST(KeyMap, TranslatesSpecialsAndPrintableAscii) {
  ASSERT_EQ(KeyMap::special().size(), 15u);
  EXPECT_EQ(KeyMap::translate(49, 0, "x"), (RimeKey{0x20, 0}));  // Space by key code, not by character
  EXPECT_EQ(KeyMap::translate(36, 0, std::nullopt), (RimeKey{Keysym::returnKey, 0}));
  EXPECT_EQ(KeyMap::translate(0, KeyFlag::shift, "A"), (RimeKey{0x41, RimeMask::shift}));
  // Caps Lock does not raise the keysym: "A" becomes 0x61 with the lock bit in the mask. The next
  // check is the reverse, where the Shift flag raises a lower-case "a" to 0x41.
  EXPECT_EQ(KeyMap::translate(0, KeyFlag::capsLock, "A"), (RimeKey{0x61, RimeMask::lock}));
  EXPECT_EQ(KeyMap::translate(0, KeyFlag::shift, "a"), (RimeKey{0x41, RimeMask::shift}));
  EXPECT_EQ(KeyMap::translate(18, KeyFlag::shift, "!"), (RimeKey{'!', RimeMask::shift}));
  EXPECT_EQ(KeyMap::translate(0, 0, "\xE4\xBD\xA0"), std::nullopt);  // a Chinese character
  EXPECT_EQ(KeyMap::translate(122, 0, std::nullopt), std::nullopt);  // F1
  // Rejected for its length, while the Chinese character above is a single scalar and fails for
  // lying over 0x7E.
  EXPECT_EQ(KeyMap::translate(0, 0, "ab"), std::nullopt);
  // The function flag and the device bit 0x2 are added to show that they leave no trace in the
  // mask.
  EXPECT_EQ(KeyMap::mask(KeyFlag::shift | KeyFlag::capsLock | KeyFlag::control | KeyFlag::option |
                         KeyFlag::command | KeyFlag::function | 0x2),
            RimeMask::shift | RimeMask::lock | RimeMask::control | RimeMask::alt | RimeMask::superKey);
  EXPECT_EQ((RimeKey{0xFFE1, 0x40000001}).description(), "(0xffe1, 0x40000001)");
}

TEST(ModifierTracker, LeftAndRightSidesPressAndRelease) {
  ModifierTracker t;
  const uint64_t shift = KeyFlag::shift;
  EXPECT_EQ(t.update(56, shift | 0x2), (std::vector<RimeKey>{{Keysym::shiftL, 0x1}}));
  // One mask bit serves both Shift keys, so a second press leaves the mask at 0x1. For the same
  // reason the left release that follows still carries 0x1 while the right key is down.
  EXPECT_EQ(t.update(60, shift | 0x2 | 0x4), (std::vector<RimeKey>{{Keysym::shiftR, 0x1}}));
  EXPECT_EQ(t.update(56, shift | 0x4), (std::vector<RimeKey>{{Keysym::shiftL, 0x40000001}}));
  EXPECT_EQ(t.update(60, 0), (std::vector<RimeKey>{{Keysym::shiftR, 0x40000000}}));
  EXPECT_TRUE(t.pressed().empty());

  // Two modifiers in one event: presses in modifier order, each mask holding the presses before it.
  EXPECT_EQ(t.update(59, shift | KeyFlag::control | 0x2 | 0x1),
            (std::vector<RimeKey>{{Keysym::shiftL, 0x1}, {Keysym::controlL, 0x5}}));
  // Releases come before presses.
  EXPECT_EQ(t.update(58, KeyFlag::option | 0x20),
            (std::vector<RimeKey>{{Keysym::shiftL, 0x40000004}, {Keysym::controlL, 0x40000000}, {Keysym::altL, 0x8}}));

  // Caps Lock alone emits nothing but enters later masks.
  EXPECT_TRUE(t.update(57, KeyFlag::capsLock | KeyFlag::option | 0x20).empty());
  // Option was already held, so Command is the one new key. Device bit 0x10 makes it the right
  // one, and the mask adds up lock, Option and Command.
  EXPECT_EQ(t.update(55, KeyFlag::capsLock | KeyFlag::option | 0x20 | KeyFlag::command | 0x10),
            (std::vector<RimeKey>{{Keysym::superR, 0x2 | 0x8 | 0x4000000}}));
}

TEST(ModifierTracker, MissingDeviceBitsTakeTheSideFromStateOrKeyCode) {
  ModifierTracker t;
  // Without device bits and with nothing held, code 62 is Control's right key and so picks the
  // right side.
  EXPECT_EQ(t.update(62, KeyFlag::control), (std::vector<RimeKey>{{Keysym::controlR, 0x4}}));
  EXPECT_EQ(t.update(59, KeyFlag::control), std::vector<RimeKey>{});  // held side kept
  // The release names the right key from the stored side, as the flags are zero and say nothing
  // about it.
  EXPECT_EQ(t.update(62, 0), (std::vector<RimeKey>{{Keysym::controlR, 0x40000000}}));
  // Code 54 is the right Command key. Sides are compared with Shift's own right code, 60, so this
  // falls back to left.
  EXPECT_EQ(t.update(54, KeyFlag::shift), (std::vector<RimeKey>{{Keysym::shiftL, 0x1}}));  // not Shift's right code
}

TEST(ShiftDeferral, ShiftUsedForShiftTabNeverReachesRime) {
  ShiftDeferral d;
  std::vector<RimeKey> sent;
  // Answers true every time, so the result of routeModifierKeys tells whether anything was sent.
  auto send = [&](const RimeKey& k) {
    sent.push_back(k);
    return true;
  };
  const RimeKey press{Keysym::shiftL, 0x1}, release{Keysym::shiftL, 0x40000000};

  // Candidates on screen: the press is held back, Shift+Tab takes it, its release is swallowed.
  EXPECT_FALSE(d.routeModifierKeys({press}, [] { return true; }, send));
  EXPECT_TRUE(sent.empty());
  // Stands in for the Shift+Tab itself: the left Shift moves from the held presses to the releases
  // to swallow.
  d.consumeDeferred();
  EXPECT_FALSE(d.routeModifierKeys({release}, [] { return true; }, send));
  EXPECT_TRUE(sent.empty());
  // The entry is used up by the one release. If it stayed, the release of the lone tap below would
  // be dropped as well.
  EXPECT_TRUE(d.consumedShiftReleases().empty());

  // A lone tap without candidates reaches Rime as press then release.
  EXPECT_TRUE(d.routeModifierKeys({press}, [] { return false; }, send));
  EXPECT_TRUE(d.routeModifierKeys({release}, [] { return false; }, send));
  EXPECT_EQ(sent, (std::vector<RimeKey>{press, release}));

  // A held-back press is sent before the next other key.
  sent.clear();
  d.routeModifierKeys({press}, [] { return true; }, send);
  // Holding is still on, but it applies to Shift presses alone, so Control goes out at once and
  // takes the held Shift along ahead of it.
  d.routeModifierKeys({{Keysym::controlL, 0x5}}, [] { return true; }, send);
  EXPECT_EQ(sent, (std::vector<RimeKey>{press, {Keysym::controlL, 0x5}}));
  // Sending also forgets the press, so the next key cannot send it again.
  EXPECT_TRUE(d.deferredShifts().empty());
}

}  // namespace
}  // namespace quornell::im::rime

/*
 * Turns key events into the keysym and mask pairs that librime takes, along two paths. A key-down
 * goes through KeyMap::translate, which tries the key code first and the character second. A
 * modifier change goes through ModifierTracker::update, which compares the sides held before with
 * those in the new flags and returns the difference as releases and presses; ShiftDeferral then
 * sends, holds or drops each of them. The tracker and the deferral carry state from event to
 * event, so they need the modifier changes in the order they happened, while translation and the
 * KeyInput predicates keep none.
 */
#include "input-method/rime/keys.h"

#include <array>
#include <cstdio>

#include "shared/base/text.h"

namespace quornell::im::rime {
namespace {

using Mod = ModifierTracker::Mod;
using Side = ModifierTracker::Side;

// update() walks this array, so its order is the order of the emitted keys and must stay the order
// of the enum.
constexpr std::array kMods{Mod::shift, Mod::control, Mod::option, Mod::command};

struct ModRow {
  uint64_t independent;
  uint64_t leftBit, rightBit;
  uint16_t leftCode, rightCode;
  int32_t leftSym, rightSym;
};

constexpr ModRow row(Mod mod) {
  switch (mod) {
    case Mod::shift: return {KeyFlag::shift, 0x2, 0x4, 56, 60, Keysym::shiftL, Keysym::shiftR};
    case Mod::control: return {KeyFlag::control, 0x1, 0x2000, 59, 62, Keysym::controlL, Keysym::controlR};
    case Mod::option: return {KeyFlag::option, 0x20, 0x40, 58, 61, Keysym::altL, Keysym::altR};
    // The right Command key has the lower code, 54 against 55; for the other three modifiers the
    // left key has it.
    case Mod::command: return {KeyFlag::command, 0x8, 0x10, 55, 54, Keysym::superL, Keysym::superR};
  }
  return {};
}

constexpr int32_t modMask(Mod mod) {
  switch (mod) {
    case Mod::shift: return RimeMask::shift;
    case Mod::control: return RimeMask::control;
    case Mod::option: return RimeMask::alt;
    case Mod::command: return RimeMask::superKey;
  }
  return 0;
}

// The one Unicode scalar of `chars`, if it is exactly one.
std::optional<char32_t> single_scalar(const std::optional<std::string>& chars) {
  if (!chars || chars->empty()) return std::nullopt;
  const auto rune = base::decode_rune(*chars, 0);
  // A first scalar shorter than the string means that more text follows: "ab" decodes to a length
  // of 1 out of 2 bytes and gives none.
  if (!rune.valid || rune.len != chars->size()) return std::nullopt;
  return rune.cp;
}

bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The keys that translate by key code (KeyMap::special()); a short list is searched faster than a map.
constexpr std::array<std::pair<uint16_t, int32_t>, 15> kSpecial{{
    {36, Keysym::returnKey}, {76, Keysym::kpEnter},   {48, Keysym::tab},      {49, Keysym::space},
    {51, Keysym::backSpace}, {117, Keysym::deleteKey}, {53, Keysym::escape},  {115, Keysym::home},
    {119, Keysym::end},      {116, Keysym::pageUp},   {121, Keysym::pageDown}, {123, Keysym::left},
    {124, Keysym::right},    {126, Keysym::up},       {125, Keysym::down},
}};

std::optional<int32_t> special_keysym(uint16_t keyCode) {
  for (const auto& [code, sym] : kSpecial) {
    if (code == keyCode) return sym;
  }
  return std::nullopt;
}

}  // namespace

std::string RimeKey::description() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "(0x%x, 0x%x)", unsigned(keysym), unsigned(mask));
  return buf;
}

bool KeyInput::isGenerate(bool useControlShift) const {
  if (kind != Kind::keyDown || keyCode != 5) return false;
  // Clears the device-dependent left and right bits, then compares for equality, so any further
  // modifier, Caps Lock included, rules the key out. Left Control gives 0x40001, which becomes
  // 0x40000 and matches.
  const uint64_t high = flags & ~uint64_t(0xFFFF);
  return high == (useControlShift ? (KeyFlag::control | KeyFlag::shift) : KeyFlag::control);
}

bool KeyInput::isPlainTab() const { return kind == Kind::keyDown && keyCode == 48 && noModifierByte(); }
bool KeyInput::isPlainSpace() const { return kind == Kind::keyDown && keyCode == 49 && noModifierByte(); }
bool KeyInput::isDismiss() const { return kind == Kind::keyDown && keyCode == 53 && noModifierByte(); }

std::optional<int> KeyInput::draftIndex() const {
  if (kind != Kind::keyDown || !noModifierByte()) return std::nullopt;
  // A table, because the codes do not follow the digits: 5 is code 23 but 6 is 22, and 9 is 25 but
  // 7 is 26.
  static const std::map<uint16_t, int> digits{{18, 1}, {19, 2}, {20, 3}, {21, 4}, {23, 5},
                                              {22, 6}, {26, 7}, {28, 8}, {25, 9}};
  const auto it = digits.find(keyCode);
  if (it == digits.end()) return std::nullopt;
  return it->second;
}

std::optional<int> KeyInput::draftPageDelta(bool allowMinusEqual) const {
  if (kind != Kind::keyDown || !noModifierByte()) return std::nullopt;
  if (keyCode == 121) return 1;
  if (keyCode == 116) return -1;
  if (allowMinusEqual && keyCode == 24) return 1;
  if (allowMinusEqual && keyCode == 27) return -1;
  return std::nullopt;
}

bool KeyInput::isLetter() const {
  const auto c = single_scalar(chars);
  return c && ascii_letter(*c);
}

const std::map<uint16_t, int32_t>& KeyMap::special() {
  static const std::map<uint16_t, int32_t> table(kSpecial.begin(), kSpecial.end());
  return table;
}

int32_t KeyMap::mask(uint64_t flags) {
  int32_t m = 0;
  if (flags & KeyFlag::shift) m |= RimeMask::shift;
  if (flags & KeyFlag::capsLock) m |= RimeMask::lock;
  if (flags & KeyFlag::control) m |= RimeMask::control;
  if (flags & KeyFlag::option) m |= RimeMask::alt;
  if (flags & KeyFlag::command) m |= RimeMask::superKey;
  return m;
}

std::optional<RimeKey> KeyMap::translate(uint16_t keyCode, uint64_t flags, const std::optional<std::string>& chars) {
  const int32_t m = mask(flags);
  // The key code wins over the character, so code 49 gives Space even with the text "x", and
  // Return needs no text at all.
  if (const auto sym = special_keysym(keyCode)) return RimeKey{*sym, m};
  const auto c = single_scalar(chars);
  // Control characters fall below the range, so a key-down whose text is 0x01 gives none.
  if (!c || *c < 0x20 || *c > 0x7E) return std::nullopt;
  if (ascii_letter(*c)) {
    // Bit 0x20 makes an ASCII letter lower-case, and Shift takes it off again. "A" typed with Caps
    // Lock alone goes from 0x41 to 0x61, and the lock shows only in the mask.
    const char32_t lower = *c | 0x20;
    return RimeKey{int32_t((flags & KeyFlag::shift) ? lower - 0x20 : lower), m};
  }
  return RimeKey{int32_t(*c), m};
}

int32_t ModifierTracker::keysym(Mod mod, Side side) {
  const ModRow r = row(mod);
  return side == Side::right ? r.rightSym : r.leftSym;
}

int32_t ModifierTracker::mask(const std::map<Mod, unsigned>& pressed, bool caps) {
  int32_t m = caps ? RimeMask::lock : 0;
  for (const auto& [mod, sides] : pressed) {
    // A modifier with no side left counts as released; update() leaves such entries in its working
    // map.
    if (sides != 0) m |= modMask(mod);
  }
  return m;
}

std::vector<RimeKey> ModifierTracker::update(uint16_t keyCode, uint64_t flags) {
  // Set before any mask is built, so the keys of this event already carry the new Caps Lock state.
  capsLockOn_ = (flags & KeyFlag::capsLock) != 0;
  std::map<Mod, unsigned> next;
  for (Mod mod : kMods) {
    const ModRow r = row(mod);
    // Without the device-independent flag both sides count as up, whatever the device bits say.
    if ((flags & r.independent) == 0) continue;
    unsigned sides = ((flags & r.leftBit) ? Side::left : 0u) | ((flags & r.rightBit) ? Side::right : 0u);
    // The flags name no side, so a side already held is kept. Otherwise the key code decides, and
    // a code that is not this modifier's right key means left.
    if (sides == 0) {
      const auto old = pressed_.find(mod);
      if (old != pressed_.end() && old->second != 0) {
        sides = old->second;
      } else {
        sides = keyCode == r.rightCode ? Side::right : Side::left;
      }
    }
    next[mod] = sides;
  }
  // Moves from the old state to the new one key at a time, so each mask shows what is held at that
  // key's turn.
  std::map<Mod, unsigned> working = pressed_;
  std::vector<RimeKey> keys;
  std::vector<std::pair<Mod, Side>> presses;
  for (Mod mod : kMods) {
    const unsigned old = pressed_.contains(mod) ? pressed_.at(mod) : 0;
    const unsigned now = next.contains(mod) ? next.at(mod) : 0;
    for (Side side : {Side::left, Side::right}) {
      if ((old & side) && !(now & side)) {
        // Cleared before the mask is taken. With both Shifts held, letting go of the left leaves
        // the right, so the mask is release plus Shift, 0x40000001; letting go of the last one
        // gives 0x40000000.
        working[mod] &= ~unsigned(side);
        keys.push_back({keysym(mod, side), mask(working, capsLockOn_) | RimeMask::release});
      } else if (!(old & side) && (now & side)) {
        // Kept for later, because a modifier further on in the loop may still have a release, and
        // releases go out first.
        presses.emplace_back(mod, side);
      }
    }
  }
  for (const auto& [mod, side] : presses) {
    working[mod] |= side;
    keys.push_back({keysym(mod, side), mask(working, capsLockOn_)});
  }
  // Rebuilt from `next` rather than `working`, so pressed() holds no empty entries and is empty
  // when nothing is held.
  pressed_.clear();
  for (const auto& [mod, sides] : next) {
    if (sides != 0) pressed_[mod] = sides;
  }
  return keys;
}

bool ShiftDeferral::isShiftPress(const RimeKey& key) {
  return (key.keysym == Keysym::shiftL || key.keysym == Keysym::shiftR) && (key.mask & RimeMask::release) == 0;
}

bool ShiftDeferral::isShiftRelease(const RimeKey& key) {
  return (key.keysym == Keysym::shiftL || key.keysym == Keysym::shiftR) && (key.mask & RimeMask::release) != 0;
}

bool ShiftDeferral::routeModifierKeys(const std::vector<RimeKey>& keys, const std::function<bool()>& holdShiftPresses,
                                      const Send& send) {
  bool handled = false;
  for (const RimeKey& key : keys) {
    // The erase is part of the test, so one consumed press swallows one release and the following
    // one passes.
    if (isShiftRelease(key) && consumedShiftReleases_.erase(key.keysym) > 0) continue;
    // Asked anew for each Shift press, since an earlier send in this loop may have changed the
    // answer.
    if (isShiftPress(key) && holdShiftPresses()) {
      deferredShifts_.push_back(key);
      continue;
    }
    // A Shift release comes this way too, so a lone tap held back while candidates show still
    // reaches librime as press, then release.
    sendDeferred(send);
    // The send stands first so that an earlier true cannot short-circuit it away.
    handled = send(key) || handled;
  }
  return handled;
}

void ShiftDeferral::sendDeferred(const Send& send) {
  std::vector<RimeKey> held;
  // Emptied before sending, so a send that calls back into this object finds nothing held and
  // cannot send the same press twice.
  held.swap(deferredShifts_);
  for (const RimeKey& key : held) (void)send(key);
}

void ShiftDeferral::consumeDeferred() {
  // Stored by keysym, so left and right Shift are swallowed independently of each other.
  for (const RimeKey& key : deferredShifts_) consumedShiftReleases_.insert(key.keysym);
  deferredShifts_.clear();
}

}  // namespace quornell::im::rime

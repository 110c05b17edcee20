// Key translation for librime: key events of the platform become an X11 keysym and a librime mask.
//
// KeyInput is one key event as the input controller delivers it; its predicates name the draft keys.
// KeyMap translates key-downs; ModifierTracker turns modifier-change events into separate press and
// release keys for the left and right Shift, Control, Option and Command keys; ShiftDeferral holds back
// Shift presses while candidates are shown, so that a Shift used only for Shift+Tab never reaches librime.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quornell::im::rime {

struct RimeKey {
  int32_t keysym = 0;
  int32_t mask = 0;
  // "(0x<keysym>, 0x<mask>)" in lower-case hex.
  std::string description() const;
  friend bool operator==(const RimeKey&, const RimeKey&) = default;
};

namespace RimeMask {
inline constexpr int32_t shift = 0x1;
inline constexpr int32_t lock = 0x2;
inline constexpr int32_t control = 0x4;
inline constexpr int32_t alt = 0x8;
inline constexpr int32_t superKey = 0x4000000;
inline constexpr int32_t release = 0x40000000;
}  // namespace RimeMask

namespace Keysym {
inline constexpr int32_t returnKey = 0xFF0D, kpEnter = 0xFF8D, tab = 0xFF09, space = 0x20;
inline constexpr int32_t backSpace = 0xFF08, deleteKey = 0xFFFF, escape = 0xFF1B;
inline constexpr int32_t home = 0xFF50, end = 0xFF57, pageUp = 0xFF55, pageDown = 0xFF56;
inline constexpr int32_t left = 0xFF51, up = 0xFF52, right = 0xFF53, down = 0xFF54;
inline constexpr int32_t shiftL = 0xFFE1, shiftR = 0xFFE2, controlL = 0xFFE3, controlR = 0xFFE4;
inline constexpr int32_t capsLock = 0xFFE5, altL = 0xFFE9, altR = 0xFFEA, superL = 0xFFEB, superR = 0xFFEC;
}  // namespace Keysym

// The platform's modifier flags (the low 16 bits carry the device-dependent left/right bits).
namespace KeyFlag {
inline constexpr uint64_t capsLock = 1ull << 16, shift = 1ull << 17, control = 1ull << 18;
inline constexpr uint64_t option = 1ull << 19, command = 1ull << 20, numericPad = 1ull << 21;
inline constexpr uint64_t help = 1ull << 22, function = 1ull << 23;
}  // namespace KeyFlag

struct KeyInput {
  enum class Kind { keyDown, flagsChanged };
  Kind kind = Kind::keyDown;
  uint16_t keyCode = 0;
  uint64_t flags = 0;
  std::optional<std::string> chars;  // none for modifier changes
  bool isARepeat = false;

  // Key code 5 (G) with exactly Control, or exactly Control+Shift when `useControlShift`.
  bool isGenerate(bool useControlShift) const;
  bool isPlainTab() const;    // 48 without a modifier byte
  bool isPlainSpace() const;  // 49
  bool isDismiss() const;     // 53 (Escape)
  // A top-row digit key 1..9 without a modifier byte.
  std::optional<int> draftIndex() const;
  // Page Down +1, Page Up -1; with `allowMinusEqual` also "=" +1 and "-" -1.
  std::optional<int> draftPageDelta(bool allowMinusEqual) const;
  // `chars` is exactly one of A-Z, a-z.
  bool isLetter() const;

 private:
  bool noModifierByte() const { return (flags & 0xFF0000) == 0; }
};

namespace KeyMap {
// The 15 keys that translate by key code.
const std::map<uint16_t, int32_t>& special();
// Shift, Caps Lock, Control, Option and Command as librime mask bits; other bits ignored.
int32_t mask(uint64_t flags);
// A special key's keysym, or a single printable ASCII character's (letters upper-case exactly when Shift
// is held, whatever Caps Lock says); none otherwise.
std::optional<RimeKey> translate(uint16_t keyCode, uint64_t flags, const std::optional<std::string>& chars);
}  // namespace KeyMap

class ModifierTracker {
 public:
  enum class Mod { shift, control, option, command };
  enum Side : unsigned { none = 0, left = 1, right = 2 };
  static constexpr uint16_t capsLockKeyCode = 57;

  // The keys one modifier-change event causes: all releases first, then all presses, each in Mod order
  // and left before right. A release's mask no longer holds its own side; a press's mask holds it.
  std::vector<RimeKey> update(uint16_t keyCode, uint64_t flags);

  static int32_t keysym(Mod mod, Side side);
  static int32_t mask(const std::map<Mod, unsigned>& pressed, bool caps);

  const std::map<Mod, unsigned>& pressed() const { return pressed_; }
  bool capsLockOn() const { return capsLockOn_; }

 private:
  std::map<Mod, unsigned> pressed_;
  bool capsLockOn_ = false;
};

// The Shift presses held back while candidates are on screen, and the Shift releases to swallow.
class ShiftDeferral {
 public:
  using Send = std::function<bool(const RimeKey&)>;

  static bool isShiftPress(const RimeKey& key);
  static bool isShiftRelease(const RimeKey& key);

  // Sends the keys of one modifier event: a release whose press was consumed is dropped; a Shift press
  // is held back while `holdShiftPresses()` answers true; any other key first sends what is held back.
  // True when any send returned true.
  bool routeModifierKeys(const std::vector<RimeKey>& keys, const std::function<bool()>& holdShiftPresses,
                         const Send& send);
  // Sends the held-back presses (results ignored) and forgets them.
  void sendDeferred(const Send& send);
  // The held-back presses will never be sent: their releases are swallowed instead.
  void consumeDeferred();

  const std::vector<RimeKey>& deferredShifts() const { return deferredShifts_; }
  const std::set<int32_t>& consumedShiftReleases() const { return consumedShiftReleases_; }

 private:
  std::vector<RimeKey> deferredShifts_;
  std::set<int32_t> consumedShiftReleases_;
};

}  // namespace quornell::im::rime

/*
 * Translates a key code to text by searching a fixed table for the code and returning its plain or
 * shifted string. Nothing is remembered between calls, so dead keys or earlier modifiers cannot
 * influence a result.
 */
#include "input-method/platform/abc_layout.h"

#include <array>

namespace quornell::im::platform {
namespace {

// One row of the table; both strings point to literals, so they live as long as the program and
// can be copied at any time.
struct KeyChars {
  uint16_t code;
  const char* plain;
  // Equal to plain where Shift changes nothing, as for Return, Tab, Space and the keypad, so the
  // lookup needs no special case.
  const char* shifted;
};

// Key codes of the ANSI keyboard and the characters the US layout gives them.
constexpr std::array kKeys{
    KeyChars{0, "a", "A"},   KeyChars{1, "s", "S"},    KeyChars{2, "d", "D"},    KeyChars{3, "f", "F"},
    KeyChars{4, "h", "H"},   KeyChars{5, "g", "G"},    KeyChars{6, "z", "Z"},    KeyChars{7, "x", "X"},
    KeyChars{8, "c", "C"},   KeyChars{9, "v", "V"},    KeyChars{11, "b", "B"},   KeyChars{12, "q", "Q"},
    KeyChars{13, "w", "W"},  KeyChars{14, "e", "E"},   KeyChars{15, "r", "R"},   KeyChars{16, "y", "Y"},
    KeyChars{17, "t", "T"},  KeyChars{18, "1", "!"},   KeyChars{19, "2", "@"},   KeyChars{20, "3", "#"},
    KeyChars{21, "4", "$"},  KeyChars{22, "6", "^"},   KeyChars{23, "5", "%"},   KeyChars{24, "=", "+"},
    KeyChars{25, "9", "("},  KeyChars{26, "7", "&"},   KeyChars{27, "-", "_"},   KeyChars{28, "8", "*"},
    KeyChars{29, "0", ")"},  KeyChars{30, "]", "}"},   KeyChars{31, "o", "O"},   KeyChars{32, "u", "U"},
    KeyChars{33, "[", "{"},  KeyChars{34, "i", "I"},   KeyChars{35, "p", "P"},   KeyChars{36, "\r", "\r"},
    KeyChars{37, "l", "L"},  KeyChars{38, "j", "J"},   KeyChars{39, "'", "\""},  KeyChars{40, "k", "K"},
    KeyChars{41, ";", ":"},  KeyChars{42, "\\", "|"},  KeyChars{43, ",", "<"},   KeyChars{44, "/", "?"},
    KeyChars{45, "n", "N"},  KeyChars{46, "m", "M"},   KeyChars{47, ".", ">"},   KeyChars{48, "\t", "\t"},
    KeyChars{49, " ", " "},  KeyChars{50, "`", "~"},   KeyChars{51, "\x08", "\x08"},
    KeyChars{53, "\x1b", "\x1b"},                      KeyChars{65, ".", "."},   KeyChars{67, "*", "*"},
    KeyChars{69, "+", "+"},  KeyChars{75, "/", "/"},   KeyChars{76, "\x03", "\x03"},
    KeyChars{78, "-", "-"},  KeyChars{81, "=", "="},   KeyChars{82, "0", "0"},   KeyChars{83, "1", "1"},
    KeyChars{84, "2", "2"},  KeyChars{85, "3", "3"},   KeyChars{86, "4", "4"},   KeyChars{87, "5", "5"},
    KeyChars{88, "6", "6"},  KeyChars{89, "7", "7"},   KeyChars{91, "8", "8"},   KeyChars{92, "9", "9"},
};

}  // namespace

// Key code 20 gives "3", or "#" with Shift, while code 10 has no row and gives none.
std::optional<std::string> abc_character(uint16_t key_code, bool shift) {
  // The codes have gaps, such as 10, 52 and 66, so a row's position is not its code and the table
  // must be searched.
  for (const auto& k : kKeys) {
    if (k.code == key_code) return std::string(shift ? k.shifted : k.plain);
  }
  return std::nullopt;
}

}  // namespace quornell::im::platform

/*
 * Translates key codes for the remote session: GetRFBKeyCodeWithKeyCode turns a platform virtual
 * key code into the value sent to the remote side, VirtualKeyOfX11KeyCode turns an X11 key code
 * into a virtual key code, and ModifierFlagOfKey gives the modifier flag a key stands for. Each
 * table is searched from the start and the first match wins, so entry order only matters if a code
 * appears twice. A code found in no table yields -1, kVK_None or 0 respectively.
 */
#include "app/RemoteView/keymap.h"

namespace keymap {
namespace {

// A letter key with its lowercase ASCII character; the uppercase one is derived by a fixed offset,
// so only a to z may appear here.
struct Letter {
  uint16_t code;
  char lower;
};
constexpr Letter kLetters[] = {
    {kVK_ANSI_A, 'a'}, {kVK_ANSI_S, 's'}, {kVK_ANSI_D, 'd'}, {kVK_ANSI_F, 'f'},
    {kVK_ANSI_H, 'h'}, {kVK_ANSI_G, 'g'}, {kVK_ANSI_Z, 'z'}, {kVK_ANSI_X, 'x'},
    {kVK_ANSI_C, 'c'}, {kVK_ANSI_V, 'v'}, {kVK_ANSI_B, 'b'}, {kVK_ANSI_Q, 'q'},
    {kVK_ANSI_W, 'w'}, {kVK_ANSI_E, 'e'}, {kVK_ANSI_R, 'r'}, {kVK_ANSI_Y, 'y'},
    {kVK_ANSI_T, 't'}, {kVK_ANSI_O, 'o'}, {kVK_ANSI_U, 'u'}, {kVK_ANSI_I, 'i'},
    {kVK_ANSI_P, 'p'}, {kVK_ANSI_L, 'l'}, {kVK_ANSI_J, 'j'}, {kVK_ANSI_K, 'k'},
    {kVK_ANSI_N, 'n'}, {kVK_ANSI_M, 'm'},
};

// A digit or punctuation key with the ASCII characters it gives without and with shift, as on a US
// layout.
struct Symbol {
  uint16_t code;
  char plain;
  char shifted;
};
constexpr Symbol kSymbols[] = {
    {kVK_ANSI_1, '1', '!'}, {kVK_ANSI_2, '2', '@'}, {kVK_ANSI_3, '3', '#'},
    {kVK_ANSI_4, '4', '$'}, {kVK_ANSI_5, '5', '%'}, {kVK_ANSI_6, '6', '^'},
    {kVK_ANSI_7, '7', '&'}, {kVK_ANSI_8, '8', '*'}, {kVK_ANSI_9, '9', '('},
    {kVK_ANSI_0, '0', ')'}, {kVK_ANSI_Minus, '-', '_'}, {kVK_ANSI_Equal, '=', '+'},
    {kVK_ANSI_LeftBracket, '[', '{'}, {kVK_ANSI_RightBracket, ']', '}'},
    {kVK_ANSI_Backslash, '\\', '|'}, {kVK_ANSI_Semicolon, ';', ':'},
    {kVK_ANSI_Quote, '\'', '"'}, {kVK_ANSI_Comma, ',', '<'}, {kVK_ANSI_Period, '.', '>'},
    {kVK_ANSI_Slash, '/', '?'}, {kVK_ANSI_Grave, '`', '~'},
};

// A key that sends one fixed value whatever the case or shift state.
struct Special {
  uint16_t code;
  int32_t keysym;
};
constexpr Special kSpecials[] = {
    {kVK_Return, 0xFF0D}, {kVK_Tab, 0xFF09}, {kVK_Space, 0x0020}, {kVK_Delete, 0xFF08},
    {kVK_Escape, 0xFF1B}, {kVK_ForwardDelete, 0xFFFF}, {kVK_Home, 0xFF50},
    {kVK_End, 0xFF57}, {kVK_PageUp, 0xFF55}, {kVK_PageDown, 0xFF56},
    {kVK_LeftArrow, 0xFF51}, {kVK_RightArrow, 0xFF53}, {kVK_DownArrow, 0xFF54},
    {kVK_UpArrow, 0xFF52}, {kVK_Command, 0xFFEB}, {kVK_RightCommand, 0xFFEC},
    {kVK_Shift, 0xFFE1}, {kVK_RightShift, 0xFFE2}, {kVK_Control, 0xFFE3},
    {kVK_RightControl, 0xFFE4}, {kVK_Option, 0xFFE9}, {kVK_RightOption, 0xFFEA},
    {kVK_CapsLock, 0xFFE5}, {kVK_F1, 0xFFBE}, {kVK_F2, 0xFFBF}, {kVK_F3, 0xFFC0},
    {kVK_F4, 0xFFC1}, {kVK_F5, 0xFFC2}, {kVK_F6, 0xFFC3}, {kVK_F7, 0xFFC4},
    {kVK_F8, 0xFFC5}, {kVK_F9, 0xFFC6}, {kVK_F10, 0xFFC7}, {kVK_F11, 0xFFC8},
    {kVK_F12, 0xFFC9}, {kVK_F13, 0xFFCA}, {kVK_F14, 0xFFCB}, {kVK_F15, 0xFFCC},
    // F16 to F19 follow F15 in the keysym set.
    {kVK_F16, 0xFFCD}, {kVK_F17, 0xFFCE}, {kVK_F18, 0xFFCF}, {kVK_F19, 0xFFD0},
    {kVK_ANSI_KeypadClear, 0xFF0B}, {kVK_ANSI_KeypadEnter, 0xFF8D},
    {kVK_ANSI_KeypadDecimal, 0xFFAE}, {kVK_ANSI_KeypadMultiply, 0xFFAA},
    {kVK_ANSI_KeypadPlus, 0xFFAB}, {kVK_ANSI_KeypadDivide, 0xFFAF},
    {kVK_ANSI_KeypadMinus, 0xFFAD}, {kVK_ANSI_KeypadEquals, 0xFFBD},
    {kVK_ANSI_Keypad0, 0xFFB0}, {kVK_ANSI_Keypad1, 0xFFB1}, {kVK_ANSI_Keypad2, 0xFFB2},
    {kVK_ANSI_Keypad3, 0xFFB3}, {kVK_ANSI_Keypad4, 0xFFB4}, {kVK_ANSI_Keypad5, 0xFFB5},
    {kVK_ANSI_Keypad6, 0xFFB6}, {kVK_ANSI_Keypad7, 0xFFB7}, {kVK_ANSI_Keypad8, 0xFFB8},
    {kVK_ANSI_Keypad9, 0xFFB9},
};

// X11 (evdev) key codes of a US keyboard: the kernel's key number plus 8.
struct X11Key {
  uint16_t x11;
  uint16_t code;
};
// Lookup is by the x11 field only; codes absent from this list, such as 78, give kVK_None.
constexpr X11Key kX11Keys[] = {
    {9, kVK_Escape}, {10, kVK_ANSI_1}, {11, kVK_ANSI_2}, {12, kVK_ANSI_3},
    {13, kVK_ANSI_4}, {14, kVK_ANSI_5}, {15, kVK_ANSI_6}, {16, kVK_ANSI_7},
    {17, kVK_ANSI_8}, {18, kVK_ANSI_9}, {19, kVK_ANSI_0}, {20, kVK_ANSI_Minus},
    {21, kVK_ANSI_Equal}, {22, kVK_Delete}, {23, kVK_Tab}, {24, kVK_ANSI_Q},
    {25, kVK_ANSI_W}, {26, kVK_ANSI_E}, {27, kVK_ANSI_R}, {28, kVK_ANSI_T},
    {29, kVK_ANSI_Y}, {30, kVK_ANSI_U}, {31, kVK_ANSI_I}, {32, kVK_ANSI_O},
    {33, kVK_ANSI_P}, {34, kVK_ANSI_LeftBracket}, {35, kVK_ANSI_RightBracket},
    {36, kVK_Return}, {37, kVK_Control}, {38, kVK_ANSI_A}, {39, kVK_ANSI_S},
    {40, kVK_ANSI_D}, {41, kVK_ANSI_F}, {42, kVK_ANSI_G}, {43, kVK_ANSI_H},
    {44, kVK_ANSI_J}, {45, kVK_ANSI_K}, {46, kVK_ANSI_L}, {47, kVK_ANSI_Semicolon},
    {48, kVK_ANSI_Quote}, {49, kVK_ANSI_Grave}, {50, kVK_Shift}, {51, kVK_ANSI_Backslash},
    {52, kVK_ANSI_Z}, {53, kVK_ANSI_X}, {54, kVK_ANSI_C}, {55, kVK_ANSI_V},
    {56, kVK_ANSI_B}, {57, kVK_ANSI_N}, {58, kVK_ANSI_M}, {59, kVK_ANSI_Comma},
    {60, kVK_ANSI_Period}, {61, kVK_ANSI_Slash}, {62, kVK_RightShift},
    {63, kVK_ANSI_KeypadMultiply}, {64, kVK_Option}, {65, kVK_Space}, {66, kVK_CapsLock},
    {67, kVK_F1}, {68, kVK_F2}, {69, kVK_F3}, {70, kVK_F4}, {71, kVK_F5}, {72, kVK_F6},
    {73, kVK_F7}, {74, kVK_F8}, {75, kVK_F9}, {76, kVK_F10}, {77, kVK_ANSI_KeypadClear},
    {79, kVK_ANSI_Keypad7}, {80, kVK_ANSI_Keypad8}, {81, kVK_ANSI_Keypad9},
    {82, kVK_ANSI_KeypadMinus}, {83, kVK_ANSI_Keypad4}, {84, kVK_ANSI_Keypad5},
    {85, kVK_ANSI_Keypad6}, {86, kVK_ANSI_KeypadPlus}, {87, kVK_ANSI_Keypad1},
    {88, kVK_ANSI_Keypad2}, {89, kVK_ANSI_Keypad3}, {90, kVK_ANSI_Keypad0},
    {91, kVK_ANSI_KeypadDecimal}, {95, kVK_F11}, {96, kVK_F12},
    {104, kVK_ANSI_KeypadEnter}, {105, kVK_RightControl}, {106, kVK_ANSI_KeypadDivide},
    {108, kVK_RightOption}, {110, kVK_Home}, {111, kVK_UpArrow}, {112, kVK_PageUp},
    {113, kVK_LeftArrow}, {114, kVK_RightArrow}, {115, kVK_End}, {116, kVK_DownArrow},
    {117, kVK_PageDown}, {118, kVK_Help}, {119, kVK_ForwardDelete},
    {125, kVK_ANSI_KeypadEquals}, {133, kVK_Command}, {134, kVK_RightCommand},
    {191, kVK_F13}, {192, kVK_F14}, {193, kVK_F15}, {194, kVK_F16}, {195, kVK_F17},
    {196, kVK_F18}, {197, kVK_F19},
};

}  // namespace

// For letters the case comes from isUpperChar alone, for symbols from isShiftdown alone, so the
// caller decides how shift and caps lock combine, and specials ignore both. Example: kVK_ANSI_A
// with isUpperChar gives 'a' - 'a' + 'A' = 'A' (65), and kVK_ANSI_1 with isShiftdown gives '!'
// (33).
int32_t GetRFBKeyCodeWithKeyCode(uint16_t keyCode, bool isUpperChar, bool isShiftdown) {
  for (const Letter& l : kLetters)
    if (l.code == keyCode)
      return isUpperChar ? l.lower - 'a' + 'A' : l.lower;
  // The cast keeps the character non-negative as an int32_t; all entries are printable ASCII, so
  // this answers 32 to 126.
  for (const Symbol& s : kSymbols)
    if (s.code == keyCode)
      return static_cast<unsigned char>(isShiftdown ? s.shifted : s.plain);
  for (const Special& s : kSpecials)
    if (s.code == keyCode)
      return s.keysym;
  // -1 marks a key that no table holds; every table value is non-negative, so it cannot be
  // confused with a mapping.
  return -1;
}

// Example: X11 code 38 finds {38, kVK_ANSI_A}, which GetRFBKeyCodeWithKeyCode then turns into 'a'
// or 'A'.
uint16_t VirtualKeyOfX11KeyCode(uint32_t x11KeyCode) {
  for (const X11Key& k : kX11Keys)
    if (k.x11 == x11KeyCode)
      return k.code;
  return kVK_None;
}

// Left and right variants map to the same flag, so the flag cannot tell which side was pressed;
// every other key, kVK_Help and the function keys included, answers 0.
uint32_t ModifierFlagOfKey(uint16_t keyCode) {
  switch (keyCode) {
    case kVK_Shift:
    case kVK_RightShift: return NSEventModifierFlagShift;
    case kVK_Control:
    case kVK_RightControl: return NSEventModifierFlagControl;
    case kVK_Option:
    case kVK_RightOption: return NSEventModifierFlagOption;
    case kVK_Command:
    case kVK_RightCommand: return NSEventModifierFlagCommand;
    case kVK_CapsLock: return NSEventModifierFlagCapsLock;
    default: return 0;
  }
}

}  // namespace keymap

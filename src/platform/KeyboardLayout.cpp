/*
 * Translates between Linux codes, table codes, PC codes and typed characters by scanning one
 * constant table, so a key is added or changed in a single row. Two private searches find a row by
 * Linux code or by table code, and the public functions return one field of that row or a miss
 * value of their own. Nothing is written at run time, so calls may come in any order. Linux codes
 * and table codes occur once each in the table, but PC codes repeat, so a PC code alone cannot
 * identify a row.
 */
#include "platform/KeyboardLayout.h"

#include <linux/input-event-codes.h>

#include <iterator>

namespace platform {
namespace {

// The US layout, key by key: Linux code, the tables' code, PC virtual-key code, character.
constexpr KeyboardLayoutKey kUsLayout[] = {
    {KEY_A, 0x00, 0x41, 'a'},      {KEY_S, 0x01, 0x53, 's'},      {KEY_D, 0x02, 0x44, 'd'},
    {KEY_F, 0x03, 0x46, 'f'},      {KEY_H, 0x04, 0x48, 'h'},      {KEY_G, 0x05, 0x47, 'g'},
    {KEY_Z, 0x06, 0x5A, 'z'},      {KEY_X, 0x07, 0x58, 'x'},      {KEY_C, 0x08, 0x43, 'c'},
    {KEY_V, 0x09, 0x56, 'v'},      {KEY_B, 0x0B, 0x42, 'b'},      {KEY_Q, 0x0C, 0x51, 'q'},
    {KEY_W, 0x0D, 0x57, 'w'},      {KEY_E, 0x0E, 0x45, 'e'},      {KEY_R, 0x0F, 0x52, 'r'},
    {KEY_Y, 0x10, 0x59, 'y'},      {KEY_T, 0x11, 0x54, 't'},      {KEY_1, 0x12, 0x31, '1'},
    {KEY_2, 0x13, 0x32, '2'},      {KEY_3, 0x14, 0x33, '3'},      {KEY_4, 0x15, 0x34, '4'},
    {KEY_6, 0x16, 0x36, '6'},      {KEY_5, 0x17, 0x35, '5'},      {KEY_EQUAL, 0x18, 0xBB, '='},
    {KEY_9, 0x19, 0x39, '9'},      {KEY_7, 0x1A, 0x37, '7'},      {KEY_MINUS, 0x1B, 0xBD, '-'},
    {KEY_8, 0x1C, 0x38, '8'},      {KEY_0, 0x1D, 0x30, '0'},      {KEY_RIGHTBRACE, 0x1E, 0xDD, ']'},
    {KEY_O, 0x1F, 0x4F, 'o'},      {KEY_U, 0x20, 0x55, 'u'},      {KEY_LEFTBRACE, 0x21, 0xDB, '['},
    {KEY_I, 0x22, 0x49, 'i'},      {KEY_P, 0x23, 0x50, 'p'},      {KEY_ENTER, 0x24, 0x0D, 0},
    {KEY_L, 0x25, 0x4C, 'l'},      {KEY_J, 0x26, 0x4A, 'j'},      {KEY_APOSTROPHE, 0x27, 0xDE, '\''},
    {KEY_K, 0x28, 0x4B, 'k'},      {KEY_SEMICOLON, 0x29, 0xBA, ';'}, {KEY_BACKSLASH, 0x2A, 0xDC, '\\'},
    {KEY_COMMA, 0x2B, 0xBC, ','},  {KEY_SLASH, 0x2C, 0xBF, '/'},  {KEY_N, 0x2D, 0x4E, 'n'},
    {KEY_M, 0x2E, 0x4D, 'm'},      {KEY_DOT, 0x2F, 0xBE, '.'},    {KEY_TAB, 0x30, 0x09, 0},
    {KEY_SPACE, 0x31, 0x20, ' '},  {KEY_GRAVE, 0x32, 0xC0, '`'},  {KEY_BACKSPACE, 0x33, 0x08, 0},
    {KEY_ESC, 0x35, 0x1B, 0},      {KEY_LEFTMETA, 0x37, 0x5B, 0}, {KEY_LEFTSHIFT, 0x38, 0x10, 0},
    {KEY_CAPSLOCK, 0x39, 0x14, 0}, {KEY_LEFTALT, 0x3A, 0x12, 0},  {KEY_LEFTCTRL, 0x3B, 0x11, 0},
    {KEY_RIGHTSHIFT, 0x3C, 0x10, 0}, {KEY_RIGHTALT, 0x3D, 0x12, 0}, {KEY_RIGHTCTRL, 0x3E, 0x11, 0},
    {KEY_KPDOT, 0x41, 0x6E, 0},    {KEY_KPASTERISK, 0x43, 0x6A, 0}, {KEY_KPPLUS, 0x45, 0x6B, 0},
    {KEY_NUMLOCK, 0x47, 0x0C, 0},  {KEY_KPSLASH, 0x4B, 0x6F, 0},  {KEY_KPENTER, 0x4C, 0x0D, 0},
    {KEY_KPMINUS, 0x4E, 0x6D, 0},  {KEY_KP0, 0x52, 0x60, 0},      {KEY_KP1, 0x53, 0x61, 0},
    {KEY_KP2, 0x54, 0x62, 0},      {KEY_KP3, 0x55, 0x63, 0},      {KEY_KP4, 0x56, 0x64, 0},
    {KEY_KP5, 0x57, 0x65, 0},      {KEY_KP6, 0x58, 0x66, 0},      {KEY_KP7, 0x59, 0x67, 0},
    {KEY_KP8, 0x5B, 0x68, 0},      {KEY_KP9, 0x5C, 0x69, 0},      {KEY_F5, 0x60, 0x74, 0},
    {KEY_F6, 0x61, 0x75, 0},       {KEY_F7, 0x62, 0x76, 0},       {KEY_F3, 0x63, 0x72, 0},
    {KEY_F8, 0x64, 0x77, 0},       {KEY_F9, 0x65, 0x78, 0},       {KEY_F11, 0x67, 0x7A, 0},
    {KEY_F10, 0x6D, 0x79, 0},      {KEY_F12, 0x6F, 0x7B, 0},      {KEY_INSERT, 0x72, 0x2D, 0},
    {KEY_HOME, 0x73, 0x24, 0},     {KEY_PAGEUP, 0x74, 0x21, 0},   {KEY_DELETE, 0x75, 0x2E, 0},
    {KEY_F4, 0x76, 0x73, 0},       {KEY_END, 0x77, 0x23, 0},      {KEY_F2, 0x78, 0x71, 0},
    {KEY_PAGEDOWN, 0x79, 0x22, 0}, {KEY_F1, 0x7A, 0x70, 0},       {KEY_LEFT, 0x7B, 0x25, 0},
    {KEY_RIGHT, 0x7C, 0x27, 0},    {KEY_DOWN, 0x7D, 0x28, 0},     {KEY_UP, 0x7E, 0x26, 0},
};

// The 16-bit field widens to int for the comparison, so a negative code or one above 65535 matches
// no row instead of wrapping onto a real key. The returned pointer refers to static storage and
// stays valid.
const KeyboardLayoutKey *ByLinux(int code) {
  for (const KeyboardLayoutKey &k : kUsLayout)
    if (k.linuxCode == code) return &k;
  return nullptr;
}

// Code 0 is a real row (the A key), so a miss has to be reported as a null pointer and not through
// the code itself.
const KeyboardLayoutKey *ByTable(int code) {
  for (const KeyboardLayoutKey &k : kUsLayout)
    if (k.tableCode == code) return &k;
  return nullptr;
}

}  // namespace

const KeyboardLayoutKey *KeyboardLayout_Keys(int *count) {
  // A caller that only wants the rows may pass null.
  if (count != nullptr) *count = static_cast<int>(std::size(kUsLayout));
  return kUsLayout;
}

// Two cases give 0: table code 0x24 (Enter) has a row whose character is 0, while 0x0A has no row.
char KeyboardLayout_Character(int tableCode) {
  const KeyboardLayoutKey *k = ByTable(tableCode);
  return k != nullptr ? k->character : 0;
}

// Several keys share a result: left and right Shift both give 0x10, and both Enter keys give 0x0D.
// No row has PC code 0, which leaves 0 free to mean a miss.
int KeyboardLayout_LinuxToPc(int linuxCode) {
  const KeyboardLayoutKey *k = ByLinux(linuxCode);
  return k != nullptr ? k->pcCode : 0;
}

int KeyboardLayout_LinuxToTable(int linuxCode) {
  const KeyboardLayoutKey *k = ByLinux(linuxCode);
  return k != nullptr ? k->tableCode : -1;
}

// Left and right keys stay distinct here: 0x38 gives KEY_LEFTSHIFT and 0x3C gives KEY_RIGHTSHIFT.
int KeyboardLayout_TableToLinux(int tableCode) {
  const KeyboardLayoutKey *k = ByTable(tableCode);
  return k != nullptr ? k->linuxCode : 0;
}

}  // namespace platform

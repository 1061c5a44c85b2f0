// A fixed US keyboard layout in place of the desktop's layout services. Keys are named by
// three codes: the Linux input key code (what the X server's key code is, minus 8), the
// key-code tables' own code (VKMAC2PCLUT's index), and the PC virtual-key code the tables
// map to. Tables only; any thread.
#pragma once

#include <cstdint>

namespace platform {

struct KeyboardLayoutKey {
  uint16_t linuxCode;  // input-event key code (KEY_*)
  uint16_t tableCode;  // index of the key-code tables
  uint8_t pcCode;      // PC virtual-key code
  char character;      // what the key types without modifiers; 0 = nothing printable
};

// The whole layout, one row per key, and its length.
const KeyboardLayoutKey *KeyboardLayout_Keys(int *count);

// The character a key (by the tables' code) types under the US layout with no modifier
// (letters lower-case); 0 when the key types nothing printable or is unknown.
char KeyboardLayout_Character(int tableCode);
// Linux key code -> PC virtual-key code (0 = no such key) / the tables' code (-1 = no such
// key; 0 is the A key). And back from the tables' code to the Linux code (0 = none).
int KeyboardLayout_LinuxToPc(int linuxCode);
int KeyboardLayout_LinuxToTable(int linuxCode);
int KeyboardLayout_TableToLinux(int tableCode);

}  // namespace platform

/*
 * Checks the keyboard table that links three codes of a key, Linux, table and PC, with the
 * character it types. A few known keys are converted in each direction offered, then the letters
 * and digits are followed from table code to Linux code to PC code and compared with their
 * character. A last pass over the raw rows makes sure that no code stands twice, since a repeated
 * one would make a lookup ambiguous.
 */
#include "platform/KeyboardLayout.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cctype>
#include <set>

namespace {

TEST(KeyboardLayout, KnownKeys) {
  struct Case {
    const char *name;
    int linuxCode;
    int tableCode;
    int pc;
    // 0 for a key that types no character, such as Return or F1.
    char character;
  };
  const Case cases[] = {
      {"A", KEY_A, 0x00, 0x41, 'a'},
      {"0", KEY_0, 0x1D, 0x30, '0'},
      {"M", KEY_M, 0x2E, 0x4D, 'm'},
      {"slash", KEY_SLASH, 0x2C, 0xBF, '/'},
      {"Return", KEY_ENTER, 0x24, 0x0D, 0},
      {"keypad Enter", KEY_KPENTER, 0x4C, 0x0D, 0},
      {"F1", KEY_F1, 0x7A, 0x70, 0},
      {"Up", KEY_UP, 0x7E, 0x26, 0},
      {"forward delete", KEY_DELETE, 0x75, 0x2E, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::KeyboardLayout_LinuxToPc(c.linuxCode), c.pc);
    EXPECT_EQ(platform::KeyboardLayout_LinuxToTable(c.linuxCode), c.tableCode);
    EXPECT_EQ(platform::KeyboardLayout_TableToLinux(c.tableCode), c.linuxCode);
    EXPECT_EQ(platform::KeyboardLayout_Character(c.tableCode), c.character);
  }
  // Codes without a row. The table code answers -1 because 0 is a real one, the A key's; the other
  // lookups answer 0.
  EXPECT_EQ(platform::KeyboardLayout_LinuxToPc(KEY_F13), 0);
  EXPECT_EQ(platform::KeyboardLayout_LinuxToTable(KEY_F13), -1);
  EXPECT_EQ(platform::KeyboardLayout_TableToLinux(0xFF), 0);
  EXPECT_EQ(platform::KeyboardLayout_Character(0x34), 0);  // no key there
}

// For example, table code 0 types 'a' and leads to KEY_A, whose PC code 0x41 is 'A'.
TEST(KeyboardLayout, LetterAndDigitKeysTypeTheirPcCode) {
  // The 36 letter and digit keys the key-code tables ask the layout about: each types one
  // character, and its upper-case form is the key's PC code.
  const int lettersAndDigits[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 17, 18,
                                  19, 20, 21, 22, 23, 25, 26, 28, 29, 31, 32, 34, 35, 37, 38, 40, 45, 46};
  std::set<char> typed;
  for (int code : lettersAndDigits) {
    SCOPED_TRACE(code);
    const char c = platform::KeyboardLayout_Character(code);
    // Also stops the test at a code that types nothing, as 0 is not alphanumeric. The cast matters
    // because a negative char is undefined for these functions.
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    typed.insert(c);
    EXPECT_EQ(platform::KeyboardLayout_LinuxToPc(platform::KeyboardLayout_TableToLinux(code)),
              std::toupper(static_cast<unsigned char>(c)));
  }
  // Fewer than 36 would mean that two codes type the same character.
  EXPECT_EQ(typed.size(), 36u);
}

TEST(KeyboardLayout, EachKeyHasOneRow) {
  int count = 0;
  const platform::KeyboardLayoutKey *keys = platform::KeyboardLayout_Keys(&count);
  std::set<int> linuxCodes, tableCodes;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(keys[i].linuxCode);
    // insert reports false in second when the code was already there.
    EXPECT_TRUE(linuxCodes.insert(keys[i].linuxCode).second);
    EXPECT_TRUE(tableCodes.insert(keys[i].tableCode).second);
    // 0 is the answer for an unknown key, so no row may use it.
    EXPECT_NE(keys[i].pcCode, 0);
    EXPECT_LT(keys[i].tableCode, 128);
  }
}

}  // namespace

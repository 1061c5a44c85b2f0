// The reader against inputs it meets in support: good dumps of each form, damaged ones.
#include "DumpRead.h"

#include <gtest/gtest.h>

#include <string>

#include "app/DumpScrambler.h"

namespace {

// Builds dumps in memory and checks how dumpread::ReadDump splits and decodes them. An input is a
// header, a "-----" line and a body: Scrambled makes a file body, and Hex on top of it makes a
// clipboard one. Good input must give back form, header and body; bad input must give false with
// an error text, and the partial flag tells a dump that was cut off from one that cannot be read
// at all. This plain body ends with both end markers, which a complete dump carries.
const std::string kBody = "L0\nL1\n******END OF COREDUMP*******\n******END OF LASTCALL*******\n";

// A new DumpScrambler for each call means that no state carries over between bodies. The output is
// as long as the input, which lets the tests cut scrambled text by plain offsets.
std::string Scrambled(const std::string &plain) {
  std::string out(plain.size(), '\0');
  DumpScrambler s;
  s.Scramble(plain.data(), out.data(), plain.size());
  return out;
}

std::string Hex(const std::string &bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string h;
  // Unsigned, because a negative char shifted right would index before the digit table; 0xFF must
  // give "FF".
  for (unsigned char c : bytes) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

TEST(DumpReadTest, Forms) {
  const std::string fileHeader = "Zozaveriru version 9.6.4436\nDumped at 10:00 on 01-02-2024\nManual or watchdog core dump\n";
  // Holds two separator lines of its own, so splitting at the first one would put report text into
  // the body. The real body starts after the third.
  const std::string crashHeader = "Zozaveriru version 9.6.4436\nCrash report\n-----\nthread 0\n-----\nend of report\n";
  const std::string clipHeader = "Zozaveriruversion 9.6.4436\nDumped at 9:5 on 1-2-2024\n";
  const std::string mediaHeader = "Mediadump Zozaveriruversion 9.6.4436\nDumped at 9:5 on 1-2-2024\n";
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end: 3 bytes plus "media" is 8.
  const std::string media("\x00\x01\xFFmedia", 8);

  struct Case {
    const char *name;
    std::string input;
    dumpread::Form form;
    std::string header;
    std::string body;
  } cases[] = {
      {"file", fileHeader + "-----\n" + Scrambled(kBody), dumpread::Form::File, fileHeader, kBody},
      {"file whose crash report holds separator lines", crashHeader + "-----\n" + Scrambled(kBody),
       dumpread::Form::File, crashHeader, kBody},
      {"clipboard", clipHeader + "-----\n" + Hex(Scrambled(kBody)), dumpread::Form::Clipboard, clipHeader, kBody},
      {"clipboard with a final newline", clipHeader + "-----\n" + Hex(Scrambled(kBody)) + "\n",
       dumpread::Form::Clipboard, clipHeader, kBody},
      {"media clipboard (not scrambled)", mediaHeader + "-----\n" + Hex(media), dumpread::Form::ClipboardMedia,
       mediaHeader, media},
      {"lower-case hex", mediaHeader + "-----\n" + "0aff", dumpread::Form::ClipboardMedia, mediaHeader,
       std::string("\x0a\xff", 2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dumpread::Dump dump;
    std::string error;
    ASSERT_TRUE(dumpread::ReadDump(c.input, dump, error)) << error;
    EXPECT_EQ(dump.form, c.form);
    EXPECT_EQ(dump.header, c.header);
    EXPECT_EQ(dump.body, c.body);
  }
}

TEST(DumpReadTest, Refusals) {
  const std::string fileHeader = "Zozaveriru version 9.6.4436\n";
  const std::string scrambled = Scrambled(kBody);
  struct Case {
    const char *name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"no separator", fileHeader + scrambled},
      {"separator not at a line start", "Zozaveriru version 9.6.4436 -----\n" + scrambled},
      {"truncated file body", fileHeader + "-----\n" + scrambled.substr(0, scrambled.size() - 3)},
      {"plain body", fileHeader + "-----\n" + kBody},
      {"odd hex length", "Zozaveriruversion 9.6.4436\n-----\nABC"},
      {"non-hex character", "Mediadump Zozaveriruversion 9.6.4436\n-----\nAG"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dumpread::Dump dump;
    std::string error;
    EXPECT_FALSE(dumpread::ReadDump(c.input, dump, error));
    EXPECT_FALSE(error.empty());
    // Of these inputs, just the file body cut by 3 bytes counts as partial; the rest is refused
    // outright.
    EXPECT_EQ(dump.partial, std::string(c.name) == "truncated file body");
  }
}

// A file cut off anywhere in its body still gives what decodes, marked partial; the header
// may itself hold "-----" lines (a crash report).
TEST(DumpReadTest, CutOffFilesGiveWhatDecodes) {
  const std::string header = "Zozaveriru version 9.6.4436\nreport\n-----\nthread 0\n";
  const std::string full = header + "-----\n" + Scrambled(kBody);
  struct Case {
    const char *name;
    // 3 keeps "L0\n"; 20 keeps both lines and 14 characters of the first marker; the last case
    // loses a single byte.
    size_t keep;  // body bytes kept
  } cases[] = {
      {"one line left", 3},
      {"cut in the middle of a marker", 20},
      {"only the final newline missing", kBody.size() - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The 6 is the length of the separator line "-----\n" between header and body.
    const std::string input = full.substr(0, header.size() + 6 + c.keep);
    dumpread::Dump dump;
    std::string error;
    EXPECT_FALSE(dumpread::ReadDump(input, dump, error));
    EXPECT_TRUE(dump.partial);
    EXPECT_NE(error.find("cut off"), std::string::npos) << error;
    EXPECT_EQ(dump.header, header);
    // Exactly the bytes kept come back, including half a marker: nothing is rounded to whole
    // lines.
    EXPECT_EQ(dump.body, kBody.substr(0, c.keep));
  }
  // Other scrambler constants: noise, not a partial dump.
  dumpread::Key other = dumpread::DeploymentKey();
  // Changes the key used for reading while the input stays scrambled with the default one.
  other.w ^= 0x5A5A5A5A;
  other.s[2] ^= 0x1234567;
  dumpread::Dump dump;
  std::string error;
  // Decoded with the wrong key, the end markers cannot be found either, just as in a cut-off file.
  // The result must still be a plain refusal, or noise would be shown as a partial dump.
  EXPECT_FALSE(dumpread::ReadDump(full + Scrambled(std::string(400, 'x')), dump, error, other));
  EXPECT_FALSE(dump.partial);
}

}  // namespace

#include "app/LogStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { LogStoreResetForTest(); }
  void TearDown() override { LogStoreResetForTest(); }

  static std::string Slot(unsigned s) {
    char buf[kLogLineSize];
    LogReadSlot(s, buf);
    return std::string(buf, strnlen(buf, kLogLineSize));
  }
  static std::string CallSlot(unsigned s) {
    char buf[kLogLineSize];
    LogReadCallSlot(s, buf);
    return std::string(buf, strnlen(buf, kLogLineSize));
  }
  // Writes lines "L<n>\n" until g_LogInd reaches `upto`.
  static void WriteUpTo(uint64_t upto) {
    while (g_LogInd.load() < upto) LogWrite("L%llu\n", static_cast<unsigned long long>(g_LogInd.load()));
  }
};

TEST_F(LogStoreTest, SlotRule) {
  struct Case {
    uint64_t line;
    unsigned slot;
  } cases[] = {
      {0, 4096}, {1, 4097}, {4095, 8191}, {4096, 0}, {4097, 1}, {8191, 4095}, {8192, 0}, {(1ull << 32) + 5, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LogSlotOf(c.line), c.slot);
  }
}

TEST_F(LogStoreTest, StartupHalfIsKeptAndRingCycles) {
  WriteUpTo(8193);
  EXPECT_EQ(Slot(8191), "L4095\n");  // last start-up line, kept
  EXPECT_EQ(Slot(4096), "L0\n");     // first start-up line, kept
  EXPECT_EQ(Slot(0), "L8192\n");     // line 8192 overwrote line 4096
  EXPECT_EQ(Slot(1), "L4097\n");
}

TEST_F(LogStoreTest, LineCut) {
  struct Case {
    const char *name;
    size_t textLen;
    size_t storedLen;
    bool endsWithNewline;
  } cases[] = {
      {"short", 10, 10, false},
      {"383 kept whole", 383, 383, false},
      {"384 cut", 384, 383, true},
      {"400 cut", 400, 383, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    std::string text(c.textLen, 'x');
    LogWrite("%s", text.c_str());
    std::string got = Slot(LogSlotOf(0));
    ASSERT_EQ(got.size(), c.storedLen);
    EXPECT_EQ(got.back() == '\n', c.endsWithNewline);
    if (c.endsWithNewline) {
      EXPECT_EQ(got.substr(0, 382), text.substr(0, 382));
    }
  }
}

TEST_F(LogStoreTest, FixedTextIsNotFormatted) {
  LogWriteText("100% sure %s\n");
  EXPECT_EQ(Slot(LogSlotOf(0)), "100% sure %s\n");
}

TEST_F(LogStoreTest, CallCopyWindow) {
  WriteUpTo(5000);
  LogCallStartHere();
  ASSERT_EQ(LogCall.load(), 5000u);
  WriteUpTo(6025);
  EXPECT_EQ(CallSlot(0), "L5000\n");
  EXPECT_EQ(CallSlot(1023), "L6023\n");
  // Line 6024 would map past the window: nothing wraps into slot 0.
  EXPECT_EQ(CallSlot(0), "L5000\n");

  // Cleared: no copies, old call lines stay until a later call overwrites them.
  LogCallClear();
  WriteUpTo(6100);
  EXPECT_EQ(CallSlot(5), "L5005\n");

  // A later, shorter call overwrites only the slots it reaches.
  LogCallStartHere();
  WriteUpTo(6102);
  EXPECT_EQ(CallSlot(0), "L6100\n");
  EXPECT_EQ(CallSlot(1), "L6101\n");
  EXPECT_EQ(CallSlot(2), "L5002\n");
}

TEST_F(LogStoreTest, LinesBeforeCallStartAreNotCopied) {
  WriteUpTo(10);
  LogCall.store(20);
  WriteUpTo(20);
  for (unsigned s = 0; s < 10; ++s) EXPECT_EQ(CallSlot(s), "");
}

// Many writers: every one of the first 4096 lines lands exactly once in the kept half.
TEST_F(LogStoreTest, ManyWritersEachStartupLineOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;  // 12000 lines: the ring wraps too
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) LogWrite("T%d:%d\n", t, i);
    });
  for (auto &th : threads) th.join();
  ASSERT_EQ(g_LogInd.load(), static_cast<uint64_t>(kThreads * kPerThread));

  std::set<std::string> seen;
  std::vector<int> perThreadCount(kThreads);
  for (unsigned s = 4096; s < 8192; ++s) {
    std::string line = Slot(s);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "T%d:%d\n", &t, &i), 2) << line;
    ASSERT_TRUE(seen.insert(line).second) << "duplicate " << line;
    ++perThreadCount[t];
  }
  EXPECT_EQ(seen.size(), 4096u);
  // The ring half holds well-formed lines too (no garbled slot).
  for (unsigned s = 0; s < 4096; ++s) {
    std::string line = Slot(s);
    int t = -1, i = -1;
    EXPECT_EQ(sscanf(line.c_str(), "T%d:%d\n", &t, &i), 2) << line;
  }
}

}  // namespace

// Dumps started on several threads at once (a lost connection during a call fires two)
// while the rest of the process keeps logging.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "DumpRead.h"
#include "DumpTestSupport.h"

namespace {

class CoreDumpConcurrencyTest : public dumptest::ConfDirFixture {};

class ClipboardCapture : public DebugClipboardWriter {
 public:
  void DebugWindowCopyToClipBoard(const std::string &text) override { last = text; }
  std::string last;
};

// A body is intact when it decodes, keeps its start-up lines in order and has its markers.
void ExpectIntactBody(const std::string &body) {
  // The start-up lines were written before the logger thread began, so they must open the body in
  // exact order despite the concurrent writes.
  EXPECT_EQ(body.rfind("L0\nL1\nL2\n", 0), 0u) << body.substr(0, 40);
  size_t startup = body.find("******END OF STARTUP*******\n");
  size_t coredump = body.find("******END OF COREDUMP*******\n");
  EXPECT_NE(startup, std::string::npos);
  EXPECT_NE(coredump, std::string::npos);
  EXPECT_LT(startup, coredump);
  // L4095 is the last of the 4096 start-up lines. Later lines are not checked, because the logger
  // may have pushed them out of the ring.
  EXPECT_NE(body.find("L4095\n"), std::string::npos);
}

TEST_F(CoreDumpConcurrencyTest, SimultaneousDumpsGiveIntactFiles) {
  // Writes L0 to L5999, which fills the start-up section and reaches into the ring.
  dumptest::WriteLinesUpTo(6000);
  ClipboardCapture clip;
  CoreDump_SetClipboardWriter(&clip);

  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) LogWrite("W%d\n", 1);
  });

  // Holds the dumper threads until all four have arrived, so that their dumps overlap.
  std::latch start(4);
  std::string memory;
  std::vector<std::thread> dumpers;
  dumpers.emplace_back([&] {
    start.arrive_and_wait();
    EXPECT_EQ(CoreDump5(1), 0);
  });
  dumpers.emplace_back([&] {
    start.arrive_and_wait();
    EXPECT_EQ(CoreDump5(0), 0);
  });
  dumpers.emplace_back([&] {
    start.arrive_and_wait();
    CoreDumpHandler(0, nullptr, nullptr);
  });
  dumpers.emplace_back([&] {
    start.arrive_and_wait();
    EXPECT_EQ(WindowCoreDumpHandler(nullptr, 0), 0);
  });
  for (auto &t : dumpers) t.join();
  // The logger stops after the dumpers are joined, so logging goes on through every dump.
  stop = true;
  logger.join();

  auto files = Files();
  // Two rotating dumps and one manual dump make three files; the fourth dump goes to the clipboard
  // and is checked separately.
  ASSERT_EQ(files.size(), 3u);
  for (const auto &name : files) {
    SCOPED_TRACE(name);
    dumpread::Dump dump;
    std::string error;
    ASSERT_TRUE(dumpread::ReadDump(Read(name), dump, error)) << error;
    ExpectIntactBody(dump.body);
  }
  dumpread::Dump fromClipboard;
  std::string error;
  ASSERT_TRUE(dumpread::ReadDump(clip.last, fromClipboard, error)) << error;
  ExpectIntactBody(fromClipboard.body);
}

}  // namespace

/*
 * Checks the dump functions by filling the log, triggering a dump and comparing what arrives in
 * memory, in a file or on the clipboard. Expected bodies are built with Lines or taken from
 * MemoryBody before the dump; files and clipboard texts are decoded through dumpread::ReadDump and
 * compared as plain text. Crash dumps end the process, so those tests run the handler in a
 * death-test child and the parent then examines the files left in dir_.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

#include "DumpRead.h"
#include "DumpTestSupport.h"
#include "app/CoreDump.h"
#include "app/LogStore.h"
#include "app/SysInfo.h"

namespace {

using dumptest::MemoryBody;
using dumptest::WriteLinesUpTo;

// This marker is expected just when a ring section follows the start-up lines; the other two close
// their sections even when no call was logged.
constexpr char kEndOfStartup[] = "******END OF STARTUP*******\n";
constexpr char kEndOfCoreDump[] = "******END OF COREDUMP*******\n";
constexpr char kEndOfLastCall[] = "******END OF LASTCALL*******\n";

// Both ends are included: Lines(0, 19) gives twenty lines. The text must match what WriteLinesUpTo
// puts into the log.
std::string Lines(uint64_t first, uint64_t last) {
  std::string s;
  for (uint64_t n = first; n <= last; ++n) s += "L" + std::to_string(n) + "\n";
  return s;
}

class CoreDumpTest : public dumptest::ConfDirFixture {
 protected:
  // Reads a dump file back through the support tool.
  dumpread::Dump ReadBack(const std::string &name) {
    dumpread::Dump dump;
    std::string error;
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this method has to
    // return the dump.
    EXPECT_TRUE(dumpread::ReadDump(Read(name), dump, error)) << error;
    return dump;
  }
};

class ClipboardCapture : public DebugClipboardWriter {
 public:
  void DebugWindowCopyToClipBoard(const std::string &text) override {
    ++calls;
    last = text;
  }
  int calls = 0;
  std::string last;
};

TEST_F(CoreDumpTest, BodySections) {
  struct Case {
    const char *name;
    uint64_t lines;
    // The ring keeps the newest 4096 lines after the start-up ones. With 10000 lines written that
    // is 10000 - 4096 = 5904 up to 9999.
    uint64_t ringFirst, ringLast;  // ringFirst 0: no ring section
    // The call copy stops after 1024 lines and keeps the earliest: a call begun at 8000 ends at
    // 9023, although logging went on to 9999.
    uint64_t callFirst, callLast;  // callFirst 0: no call
  } cases[] = {
      {"a few lines", 100, 0, 0, 0, 0},
      {"exactly the start-up lines", 4096, 0, 0, 0, 0},
      {"one ring line", 4097, 4096, 4096, 0, 0},
      {"ring partly filled", 5000, 4096, 4999, 0, 0},
      {"ring wrapped", 10000, 5904, 9999, 0, 0},
      {"call in the start-up lines", 3000, 0, 0, 2990, 2999},
      {"call longer than its copy", 10000, 5904, 9999, 8000, 9023},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    if (c.callFirst) {
      // Writes the lines before the call, so that the call's first line is number callFirst.
      WriteLinesUpTo(c.callFirst);
      LogCallStartHere();
    }
    WriteLinesUpTo(c.lines);
    // Ends the call before the dump is taken. Its lines are still expected in the last-call
    // section.
    LogCallClear();

    // With 100 lines this is L0 to L99, and from 4096 lines on it is L0 to L4095. A case with 0
    // lines would wrap the unsigned subtraction.
    std::string expected = Lines(0, std::min<uint64_t>(c.lines, 4096) - 1);
    if (c.ringFirst) expected += kEndOfStartup + Lines(c.ringFirst, c.ringLast);
    expected += kEndOfCoreDump;
    if (c.callFirst) expected += Lines(c.callFirst, c.callLast);
    expected += kEndOfLastCall;
    EXPECT_EQ(MemoryBody(), expected);
  }
}

// Texts logged without a line end still show one store slot per line, in every form; a
// text that ends with its own newline gets no second one.
TEST_F(CoreDumpTest, EverySlotOnItsOwnLine) {
  LogStoreResetForTest();
  LogWriteText("INFO_OXLUCL : websocketServer : start");
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_INIT");
  LogWrite("INFO_OXAN : with its own end %d\n", 1);
  const std::string lines =
      "INFO_OXLUCL : websocketServer : start\n----------STATE: : LuclSM : ST_LUCL_INIT\nINFO_OXAN : with its own end 1\n";
  EXPECT_EQ(MemoryBody(), lines + kEndOfCoreDump + kEndOfLastCall);
  CoreDumpHandler(0, nullptr, nullptr);
  auto files = Files("CoreDump");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadBack(files[0]).body.substr(0, lines.size()), lines);
}

TEST_F(CoreDumpTest, MemoryDumpIsPlainTextWithHeader) {
  WriteLinesUpTo(20);
  unsigned len = 0;
  const char *p = MemoryCoreDump(&len);
  std::string text(p, len);
  // The in-memory and clipboard headers have no space before "version", while the file headers do;
  // the tests match each form exactly.
  const std::string first = "Zozaveriruversion 9.6.4436\nDumped at ";
  ASSERT_EQ(text.rfind(first, 0), 0u) << text.substr(0, 80);
  size_t sys = text.find(SysInfo_GetSystemInformation());
  ASSERT_NE(sys, std::string::npos);
  // "Dumped at h:m on d-m-yyyy", no padding, directly before the system information.
  std::string dated = text.substr(first.size() - 10, sys - (first.size() - 10));
  int h, mi, d, mo, y;
  char tail;
  // The %c takes the character after the year, so a result of 6 means all five numbers were read
  // and the text did not end there.
  EXPECT_EQ(std::sscanf(dated.c_str(), "Dumped at %d:%d on %d-%d-%d%c", &h, &mi, &d, &mo, &y, &tail), 6) << dated;
  EXPECT_EQ(text.find("-----"), std::string::npos);
  EXPECT_EQ(text.substr(sys + std::strlen(SysInfo_GetSystemInformation())),
            Lines(0, 19) + kEndOfCoreDump + kEndOfLastCall);
}

// Every slot and every call slot full: the in-memory text holds header and whole body.
TEST_F(CoreDumpTest, LargestBodyFitsBesideTheHeader) {
  // With its newline each line takes 383 bytes, which makes the expected length below a plain
  // multiplication.
  const std::string line = std::string(382, 'x') + "\n";
  while (g_LogInd.load() < 8192) LogWriteText(line.c_str());
  // The call starts after 8192 lines, and the next 1024 fill its copy. Those same lines also
  // replace the oldest ring lines, so the ring stays full.
  LogCallStartHere();
  while (g_LogInd.load() < 8192 + 1024) LogWriteText(line.c_str());
  LogCallClear();

  unsigned len = 0;
  const char *p = MemoryCoreDump(&len);
  std::string text(p, len);
  size_t headerLength = text.find(SysInfo_GetSystemInformation()) + std::strlen(SysInfo_GetSystemInformation());
  // 4096 start-up, 4096 ring and 1024 call lines of 383 bytes give 3529728 bytes, plus the three
  // markers.
  size_t bodyLength = (8192 + 1024) * line.size() + std::strlen(kEndOfStartup) + std::strlen(kEndOfCoreDump) +
                      std::strlen(kEndOfLastCall);
  EXPECT_EQ(len, headerLength + bodyLength);
  EXPECT_EQ(text.substr(text.size() - std::strlen(kEndOfLastCall)), kEndOfLastCall);
}

// A page still compressing the in-memory dump must not see it change under it when a
// call ends or the connection drops meanwhile.
TEST_F(CoreDumpTest, MemoryDumpTextSurvivesOtherDumpKinds) {
  WriteLinesUpTo(300);
  ClipboardCapture clip;
  CoreDump_SetClipboardWriter(&clip);
  unsigned len = 0;
  const char *p = MemoryCoreDump(&len);
  // The copy is taken now, while p itself is read again at the end: the memory behind it must
  // still hold the same bytes.
  std::string before(p, len);
  // Grows the log past the start-up section, so a later dump built in the same memory would
  // visibly differ from the copy.
  WriteLinesUpTo(6000);
  ASSERT_EQ(CoreDump5(0), 0);
  CoreDumpHandler(0, nullptr, nullptr);
  ASSERT_EQ(WindowCoreDumpHandler(nullptr, 0), 0);
  EXPECT_EQ(std::string(p, len), before);
}

TEST_F(CoreDumpTest, ManualDumpFileRoundTrip) {
  WriteLinesUpTo(5000);
  // The percent signs must come out unchanged: LogWriteText stores the text as it is, without
  // formatting it.
  LogWriteText("REPORT_OXSM : 100% literal %s line\n");
  // Taken before the dump and compared with the file afterwards, so nothing may be logged in
  // between.
  std::string body = MemoryBody();
  CoreDumpHandler(0, nullptr, nullptr);

  auto files = Files("CoreDump");
  ASSERT_EQ(files.size(), 1u);
  // CoreDumpYYYYMMDDhhmm.log
  EXPECT_EQ(files[0].size(), std::strlen("CoreDump202401011230.log")) << files[0];
  std::string raw = Read(files[0]);
  // The marker exists in the decoded body, so finding it in the raw file would mean the body was
  // written as plain text.
  EXPECT_EQ(raw.find(kEndOfCoreDump), std::string::npos) << "body is not scrambled";

  dumpread::Dump dump = ReadBack(files[0]);
  EXPECT_EQ(dump.body, body);
  std::string expectedHeaderStart = "Zozaveriru version 9.6.4436\nDumped at ";
  EXPECT_EQ(dump.header.rfind(expectedHeaderStart, 0), 0u) << dump.header;
  std::string tail = std::string(SysInfo_GetSystemInformation()) + "Manual or watchdog core dump\n";
  ASSERT_GE(dump.header.size(), tail.size());
  EXPECT_EQ(dump.header.substr(dump.header.size() - tail.size()), tail);
  // "Dumped at hh:mm on dd-mm-yyyy\n", zero-padded.
  std::string dated = dump.header.substr(expectedHeaderStart.size() - 10, 30);
  EXPECT_TRUE(std::regex_match(dated, std::regex("Dumped at [0-9]{2}:[0-9]{2} on [0-9]{2}-[0-9]{2}-[0-9]{4}\n")))
      << dated;
}

TEST_F(CoreDumpTest, RotatingDumpsDeleteAtMostTheOldestOfTheirKind) {
  struct Case {
    const char *name;
    int kind;  // 1 disconnection, 0 call
    int existing;
    std::vector<std::string> keptOld;
  } cases[] = {
      {"first call dump", 0, 0, {}},
      {"four before", 0, 4, {"CoreDumpCall00000001.log", "CoreDumpCall00000002.log", "CoreDumpCall00000003.log",
                             "CoreDumpCall00000004.log"}},
      {"five before: oldest goes", 0, 5, {"CoreDumpCall00000002.log", "CoreDumpCall00000003.log",
                                          "CoreDumpCall00000004.log", "CoreDumpCall00000005.log"}},
      // One file at most per dump: the folder shrinks back by one.
      {"seven before: only the oldest goes", 0, 7, {"CoreDumpCall00000002.log", "CoreDumpCall00000003.log",
                                                    "CoreDumpCall00000004.log", "CoreDumpCall00000005.log",
                                                    "CoreDumpCall00000006.log", "CoreDumpCall00000007.log"}},
      {"disconnection, five before", 1, 5, {"CoreDumpDisconnect00000002.log", "CoreDumpDisconnect00000003.log",
                                            "CoreDumpDisconnect00000004.log", "CoreDumpDisconnect00000005.log"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, since files left by the case before would count
    // towards the limit.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string prefix = c.kind ? "CoreDumpDisconnect" : "CoreDumpCall";
    const std::string other = c.kind ? "CoreDumpCall" : "CoreDumpDisconnect";
    for (int i = 1; i <= c.existing; ++i) {
      char n[64];
      // Gives names such as CoreDumpCall00000001.log, which sort before the stamped name of a new
      // dump. That makes the lowest number the oldest file.
      std::snprintf(n, sizeof n, "%s%08d.log", prefix.c_str(), i);
      Touch(n);
    }
    // The other kind, other names and other cases never count and are never deleted.
    for (int i = 1; i <= 6; ++i) Touch(other + "0000000" + std::to_string(i) + ".log");
    // The zeros would make these two names the oldest of the kind if the extension or the letter
    // case were ignored, so a loose match would delete one of them.
    Touch(prefix + "00000000.txt");
    Touch(c.kind ? "coredumpdisconnect00000000.log" : "coredumpcall00000000.log");
    Touch("CoreDump202001010000.log");

    ASSERT_EQ(CoreDump5(c.kind), 0);

    auto kept = Files(prefix);
    // The .txt file shares the prefix and is therefore in the listing; it is taken out to leave
    // the real dumps.
    kept.erase(std::remove(kept.begin(), kept.end(), prefix + "00000000.txt"), kept.end());
    // The extra one is the new dump. With seven files before, one is deleted and one added, which
    // leaves seven.
    ASSERT_EQ(kept.size(), c.keptOld.size() + 1);
    EXPECT_TRUE(std::equal(c.keptOld.begin(), c.keptOld.end(), kept.begin()));
    const std::string &fresh = kept.back();
    // The header says "Disconnection" for both kinds; the file name alone tells a call dump apart.
    EXPECT_EQ(Read(fresh).rfind("Zozaveriru version 9.6.4436\nDisconnection Core Dumped at ", 0), 0u);
    EXPECT_EQ(Files(other).size(), 6u);
    // Six dumps of the other kind and the three odd names must all have survived.
    EXPECT_EQ(Files().size(), kept.size() + 6 + 3);
  }
}

// Names carry the second: dumps within one second get their own names instead of
// overwriting each other, and the names keep their order.
TEST_F(CoreDumpTest, RotatingDumpsWithinOneSecondAreAllKept) {
  for (int i = 0; i < 4; ++i) {
    LogWrite("INFO_OXAN : dump %d\n", i);
    ASSERT_EQ(CoreDump5(0), 0);
  }
  auto files = Files("CoreDumpCall");
  // Four dumps stay below the number at which the oldest is deleted, so a missing file here would
  // mean a name was reused.
  ASSERT_EQ(files.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string body = ReadBack(files[i]).body;
    // File i holds messages 0 to i but not i + 1. This proves that the order of the names is the
    // order in which the dumps were made.
    EXPECT_NE(body.find("INFO_OXAN : dump " + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_EQ(body.find("INFO_OXAN : dump " + std::to_string(i + 1) + "\n"), std::string::npos);
  }
}

TEST_F(CoreDumpTest, RotatingDumpBodyRoundTrip) {
  // Enough lines to wrap the ring, which then holds L4904 to L8999.
  WriteLinesUpTo(9000);
  std::string body = MemoryBody();
  ASSERT_EQ(CoreDump5(1), 0);
  auto files = Files("CoreDumpDisconnect");
  ASSERT_EQ(files.size(), 1u);
  dumpread::Dump dump = ReadBack(files[0]);
  EXPECT_EQ(dump.body, body);
  // A rotating dump's header ends with the system information, without the reason line that a
  // manual dump adds.
  EXPECT_EQ(dump.header.substr(dump.header.size() - std::strlen(SysInfo_GetSystemInformation())),
            SysInfo_GetSystemInformation());
}

TEST_F(CoreDumpTest, NoConfDirectoryWritesNothing) {
  CoreDump_SetConfDirectory("");
  EXPECT_EQ(CoreDump5(0), -1);
  // This call gives no result to check, so the folder listing at the end has to show that it wrote
  // nothing.
  CoreDumpHandler(0, nullptr, nullptr);
  CoreDump_SetConfDirectory((dir_ + "/missing").c_str());
  EXPECT_EQ(CoreDump5(1), -1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(CoreDumpTest, ClipboardForms) {
  WriteLinesUpTo(7000);
  std::string body = MemoryBody();
  std::string media(131072, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, including zero bytes that would
  // cut the data short if it were handled as a C string.
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7);

  struct Case {
    const char *name;
    // Null asks for the full dump. A non-null pointer makes a media dump, even with a length of 0.
    const void *bytes;
    int length;
    const char *headerStart;
    bool systemInfo;
    dumpread::Form form;
    std::string body;
  } cases[] = {
      {"full dump", nullptr, 0, "Zozaveriruversion 9.6.4436\nDumped at ", true, dumpread::Form::Clipboard, body},
      {"media dump", media.data(), static_cast<int>(media.size()), "Mediadump Zozaveriruversion 9.6.4436\nDumped at ",
       false, dumpread::Form::ClipboardMedia, media},
      {"empty media dump", media.data(), 0, "Mediadump Zozaveriruversion 9.6.4436\nDumped at ", false,
       dumpread::Form::ClipboardMedia, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardCapture clip;
    CoreDump_SetClipboardWriter(&clip);
    ASSERT_EQ(WindowCoreDumpHandler(c.bytes, c.length), 0);
    ASSERT_EQ(clip.calls, 1);
    const std::string &text = clip.last;
    EXPECT_EQ(text.rfind(c.headerStart, 0), 0u) << text.substr(0, 60);
    size_t sep = text.find("-----\n");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(text.substr(0, sep).find(SysInfo_GetSystemInformation()) != std::string::npos, c.systemInfo);
    // Skips the six characters of the separator; what follows is the body as hex.
    std::string hex = text.substr(sep + 6);
    // Two digits per byte: the 131072 media bytes become 262144 digits, and the empty media dump
    // has none.
    EXPECT_EQ(hex.size(), 2 * c.body.size());
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    dumpread::Dump dump;
    std::string error;
    ASSERT_TRUE(dumpread::ReadDump(text, dump, error)) << error;
    EXPECT_EQ(dump.form, c.form);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole bodies.
    EXPECT_TRUE(dump.body == c.body);
  }
}

TEST_F(CoreDumpTest, ClipboardWithoutWriterReportsFailure) {
  WriteLinesUpTo(10);
  // No writer is set in this test, and both the full and the media form must report that with -1.
  EXPECT_EQ(WindowCoreDumpHandler(nullptr, 0), -1);
  const char bytes[] = "abc";
  EXPECT_EQ(WindowCoreDumpHandler(bytes, 3), -1);
}

// --- Crash path: these end the process, so they run as death tests. -----------------

TEST_F(CoreDumpTest, CrashReportDumpEndsWith255) {
  WriteLinesUpTo(4500);
  std::string body = MemoryBody();
  // The child writes the dump and exits with 255, while the test process lives on to read the
  // file.
  EXPECT_EXIT(CoreDumpHandler(kCoreDumpCrashReportCode, nullptr, "Crash report\n-----\nthread 0 crashed\n"),
              ::testing::ExitedWithCode(255), "");
  auto files = Files("AutomaticCoreDump");
  ASSERT_EQ(files.size(), 1u);
  dumpread::Dump dump = ReadBack(files[0]);
  EXPECT_EQ(dump.body, body);
  std::string report = std::string(SysInfo_GetSystemInformation()) + "Crash report\n-----\nthread 0 crashed\nThread : ";
  EXPECT_NE(dump.header.find(report), std::string::npos) << dump.header;
}

// The reason line gives the fault address only where the kernel raised the signal for a
// fault; a signal sent by another process names the sender instead of an "address".
TEST_F(CoreDumpTest, SignalDumpNamesTheSignal) {
  struct Case {
    const char *name;
    int signo, code;
    uintptr_t addr;
    pid_t pid;
    // The expected text writes the address in hex but the code and the pid in decimal.
    const char *line;
  } cases[] = {
      {"segmentation fault", SIGSEGV, SEGV_MAPERR, 0x1234, 0, "Exception Core dump : signal : 11, code 1 @ 0x1234\n"},
      {"bus error", SIGBUS, BUS_ADRERR, 0xdead0, 0, "Exception Core dump : signal : 7, code 2 @ 0xdead0\n"},
      {"kill() of a segmentation fault", SIGSEGV, SI_USER, 4321, 4321,
       "Exception Core dump : signal : 11, code 0, sent by pid 4321\n"},
      {"abort", SIGABRT, SI_TKILL, 0, 77, "Exception Core dump : signal : 6, code -6, sent by pid 77\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    WriteLinesUpTo(10);
    siginfo_t info{};
    info.si_signo = c.signo;
    info.si_code = c.code;
    // si_addr and si_pid share storage on Linux, so just the one that fits the code is set. Pid
    // 4321 read as an address would show as 0x10e1.
    if (c.code > 0)
      info.si_addr = reinterpret_cast<void *>(c.addr);
    else
      info.si_pid = c.pid;
    // The signal information alone makes this a crash dump: the code is 0, as for a manual dump,
    // yet the process must end with 255.
    EXPECT_EXIT(CoreDumpHandler(0, &info, nullptr), ::testing::ExitedWithCode(255), "");
    auto files = Files("AutomaticCoreDump");
    ASSERT_EQ(files.size(), 1u);
    dumpread::Dump dump = ReadBack(files[0]);
    EXPECT_NE(dump.header.find(std::string(SysInfo_GetSystemInformation()) + c.line), std::string::npos)
        << dump.header;
    if (c.code <= 0) {
      EXPECT_EQ(dump.header.find("@ 0x"), std::string::npos);
    }
  }
}

// The crash path takes its time offset from start-up and never asks the C library's time-zone
// code (not safe in a signal handler): a zone changed afterwards does not show in its dump.
TEST_F(CoreDumpTest, CrashDumpTimeComesFromStartUp) {
  auto hhmm = [] {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour, t.tm_min);
    return std::string(text);
  };
  const std::string before = hhmm();
  // The zone is changed inside the death-test statement, so the test process keeps its own and can
  // still work out the expected time.
  EXPECT_EXIT(
      {
        setenv("TZ", "XYZ-5:45", 1);  // 5 h 45 min east: a different minute whatever the hour
        tzset();
        CoreDumpHandler(kCoreDumpCrashReportCode, nullptr, "report\n");
      },
      ::testing::ExitedWithCode(255), "");
  const std::string after = hhmm();
  auto files = Files("AutomaticCoreDump");
  ASSERT_EQ(files.size(), 1u);
  const std::string header = ReadBack(files[0]).header;
  // The minute may turn over while the child runs, so the time before or after it is accepted.
  EXPECT_TRUE(header.find("Dumped at " + before + " on ") != std::string::npos ||
              header.find("Dumped at " + after + " on ") != std::string::npos)
      << header << " (expected " << before << ")";
}

TEST_F(CoreDumpTest, CrashAfterCloseStartedGoesToTheStopPoint) {
  // The first function answers whether closing has begun and the second ends the process. Exit
  // code 42 tells this way out from the 255 of a written crash dump.
  CoreDump_SetStopPoint([] { return true; }, [] { _exit(42); });
  EXPECT_EXIT(CoreDumpHandler(kCoreDumpCrashReportCode, nullptr, "report\n"), ::testing::ExitedWithCode(42), "");
  EXPECT_TRUE(Files().empty());

  // A manual dump is written whatever the close state.
  CoreDumpHandler(0, nullptr, nullptr);
  EXPECT_EQ(Files("CoreDump").size(), 1u);
}

TEST_F(CoreDumpTest, CrashBeforeCloseWritesTheDump) {
  // With the first function answering false, the second must not run: an exit code of 42 here
  // would mean the dump was skipped.
  CoreDump_SetStopPoint([] { return false; }, [] { _exit(42); });
  EXPECT_EXIT(CoreDumpHandler(kCoreDumpCrashReportCode, nullptr, "report\n"), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(Files("AutomaticCoreDump").size(), 1u);
}

}  // namespace

// Start-up's crash and watchdog hooks on a real fault and a real alarm: the automatic dump
// read back through the support tool, and the line each leaves in "Starter.log".
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "DumpRead.h"
#include "app/CoreDump.h"
#include "app/ExitCode.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "app/Startup.h"
#include "platform/Semaphore.h"

namespace fs = std::filesystem;

namespace {

constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjcmFzaCJ9.c2VjcmV0LXNpZ25hdHVyZQ";

std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "plv-crash-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    resources = fs::path(templ) / "Contents/Resources";
    conf = resources / "Conf";
    fs::create_directories(conf);
  }
  void TearDown() override { fs::remove_all(resources.parent_path().parent_path()); }

  // In the child: start-up's logging and crash hooks, as main sets them up.
  void StartUpHooks() const {
    std::snprintf(ResourcesDirectory, sizeof ResourcesDirectory, "%s/", resources.c_str());
    CoreDump_SetConfDirectory(conf.c_str());
    Startup_KeepStdout();
    Startup_InstallCrashHandler();
    GlobalParams_CopyText(GlobalParams.registrationToken, kToken);
    LogWriteText("INFO_OXMAIN : before the end\n");
  }
  std::vector<std::string> Dumps(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(conf))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  std::string StarterLog() const { return ReadAll(resources / "Starter.log"); }

  fs::path resources, conf;
};

void *CrashingThread(void *) {
  pthread_setname_np(pthread_self(), "crasher");
  volatile int *nowhere = nullptr;
  *nowhere = 1;
  return nullptr;
}

// The id the linker wrote into this program, from its own file: the dump must name it.
bool FileHoldsBuildId(const std::string &hex) {
  if (hex.size() < 16 || hex.size() % 2 != 0) return false;
  std::string bytes;
  if (!dumpread::HexDecode(hex, bytes)) return false;
  return ReadAll("/proc/self/exe").find(bytes) != std::string::npos;
}

TEST_F(StartupCrashTest, FaultInANamedThreadLeavesADumpASupportEngineerCanRead) {
  EXPECT_EXIT(
      {
        StartUpHooks();
        pthread_t t;
        pthread_create(&t, nullptr, CrashingThread, nullptr);
        pthread_join(t, nullptr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(255), "");
  auto files = Dumps("AutomaticCoreDump");
  ASSERT_EQ(files.size(), 1u);
  const std::string raw = ReadAll(conf / files[0]);
  dumpread::Dump dump;
  std::string error;
  ASSERT_TRUE(dumpread::ReadDump(raw, dump, error)) << error;

  EXPECT_NE(dump.header.find("Exception Core dump : signal : 11, code 1 @ 0x0\n"), std::string::npos) << dump.header;
  EXPECT_NE(dump.header.find("Thread : crasher\n"), std::string::npos) << dump.header;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump.header, m, std::regex("Build id : ([0-9a-f]+)\n"))) << dump.header;
  EXPECT_TRUE(FileHoldsBuildId(m[1].str())) << m[1].str();
  const size_t frames = dump.header.find("Backtrace :\n");
  ASSERT_NE(frames, std::string::npos);
  int frameLines = 0;
  std::istringstream lines(dump.header.substr(frames));
  for (std::string l; std::getline(lines, l);) frameLines += std::regex_search(l, std::regex("\\[0x[0-9a-f]+\\]$"));
  EXPECT_GE(frameLines, 3) << dump.header;
  EXPECT_NE(dump.body.find("INFO_OXMAIN : before the end\n"), std::string::npos);
  EXPECT_EQ(raw.find(kToken), std::string::npos);
  EXPECT_EQ((dump.header + dump.body).find(kToken), std::string::npos);

  EXPECT_NE(StarterLog().find("ERROR_OXMAIN : crash : signal 11 in thread crasher, dump " + files[0] + "\n"),
            std::string::npos)
      << StarterLog();
}

// A gSM whose handler never returns, so the watchdog's alarm goes off; never freed, because
// the alarm ends the process while it is blocked.
class StuckSM : public SM {
 public:
  StuckSM() : SM(0) {}
  int message(int, void *) override {
    entered->signal();
    never->wait();
    return 0;
  }
  platform::Semaphore *entered = new platform::Semaphore(0);
  platform::Semaphore *never = new platform::Semaphore(0);
};

TEST_F(StartupCrashTest, WatchdogAlarmLeavesALineInStarterLog) {
  EXPECT_EXIT(
      {
        StartUpHooks();
        TriskCloseErrorSet(kExitCodeInitial);
        auto *gsm = new StuckSM();
        if (OxboEngineInit(gsm) != 0) std::_Exit(98);
        if (gsm->entered->timedWait(std::chrono::seconds(20)) != platform::Semaphore::WaitResult::Signalled)
          std::_Exit(97);
        boEngineWatchDogSpeed(1000, 1);
        gsm->never->wait();
        std::_Exit(96);
      },
      ::testing::ExitedWithCode(kExitCodeRestart), "");
  auto files = Dumps("CoreDump");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(StarterLog().find("ERROR_OXMAIN : watchdog alarm : exit code 50, dump " + files[0] + "\n"),
            std::string::npos)
      << StarterLog();
  EXPECT_EQ(Dumps("AutomaticCoreDump").size(), 0u);
}

}  // namespace

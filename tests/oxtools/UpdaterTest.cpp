// The updater against the local service's update site: staging, digest checks, the skip
// rules, failures that must end with 66, cancellation and the hand-off at exit.
//
// The test process gets its own network (port 443 is fixed for the update server) and
// trusts the service's CA through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestNetwork.h"
#include "TestService.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "app/UpdateHandoff.h"
#include "localservice/Service.h"
#include "localservice/Update.h"
#include "TestFiles.h"
#include "oxtools/updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using localservice::FetchCount;
using localservice::Sha256Hex;
using localservice::UpdateSite;

namespace {

// Regular files and links below `dir`, relative.
std::set<std::string> FilesBelow(const fs::path &dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).generic_string());
  return out;
}

template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool LogHasLine(const std::string &line) {
  char buf[kLogLineSize];
  for (unsigned slot = 0; slot < static_cast<unsigned>(kLogTabLines); ++slot) {
    LogReadSlot(slot, buf);
    if (line == std::string(buf, strnlen(buf, kLogLineSize))) return true;
  }
  return false;
}

// Stands in for gSM (machine 0): records what reaches it and keeps the watchdog quiet.
class RecordingSM : public SM {
 public:
  RecordingSM() : SM(0) {}
  int message(int number, void *payload) override {
    if (number == MSG_ENGINE_WATCHDOG) OxboEngineWatchDogReset();
    // As gSM does: the update start runs on the engine thread.
    if (number == MSG_AUTO_UPDATE_START && onStart) onStart(static_cast<const char *>(payload));
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(number);
    return 0;
  }
  std::function<void(const char *)> onStart;  // set before the engine serves a start
  int count(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int m : received_) n += m == number;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<int> received_;
};

localservice::LocalService *g_service = nullptr;

class UpdateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string error = oxtest::EnterTestNetwork("127.0.0.1 localhost\n::1 localhost\n");
    ASSERT_EQ(error, "") << "the updater tests need root for their own network namespace";
    ASSERT_TRUE(sites_.Start({"127.0.0.1", "::1"}, 443, &error)) << error;
    g_service = sites_.service();
  }
  void TearDown() override {
    g_service = nullptr;
    sites_.Stop();
  }

 private:
  testservice::HttpsSites sites_;
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new UpdateNetworkEnvironment);

// A bundle in a fresh folder, an update site beside it, a message engine with a recording
// machine 0 and an updater bound to a local exit code.
class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NE(g_service, nullptr);
    char tmpl[] = "/tmp/plv-updater-XXXXXX";
    base = mkdtemp(tmpl);
    root = base / "bundle.app";
    fs::create_directories(root / "Contents" / "MacOS");
    fs::create_directories(root / "Contents" / "Resources");
    staging = root / "Contents" / "Resources" / "temp";
    memset(GlobalParams.proxyHost, 0, sizeof(GlobalParams.proxyHost));
    memset(GlobalParams.proxyPort, 0, sizeof(GlobalParams.proxyPort));
    ASSERT_EQ(OxboEngineInit(&machine), 0);
    up = std::make_unique<updater>(&exitCode, QString::fromStdString(root.string()));
  }
  void TearDown() override {
    up.reset();
    OxboEngineClose();
    fs::remove_all(base);
  }

  // A site serving `files` (name -> content) below a prefix of its own.
  std::shared_ptr<UpdateSite> Site(const std::string &tag, const std::map<std::string, std::string> &files) {
    const std::string info = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    localservice::UpdateSiteConfig c;
    c.folder = (base / ("site-" + tag)).string();
    c.prefix = "update/" + info + "/" + tag + "/";
    for (const auto &[name, content] : files) WriteText(fs::path(c.folder) / name, content);
    fs::create_directories(c.folder);
    return UpdateSite::ServeOn(*g_service, c);
  }
  static std::string Url(const UpdateSite &site, const std::string &scheme = "https://") {
    return scheme + "localhost/" + site.Config().prefix;
  }
  static int Fetches(const UpdateSite &site, const std::string &name) {
    return FetchCount(g_service->GetTranscript(), site.Config().prefix + name + ".gz");
  }
  static int ManifestFetches(const UpdateSite &site) {
    return FetchCount(g_service->GetTranscript(), site.Config().prefix + "Configuration/UpdateVersion2.txt");
  }
  // Starts a run and waits for its thread to end, then joins it.
  void RunToEnd(const std::string &url) {
    up->start(QString::fromStdString(url));
    ASSERT_TRUE(WaitUntil([&] { return !up->isRunning(); })) << "the update run did not end";
    up->stop();
  }
  // Waits for the posted ready message (it is delivered by the engine thread).
  bool ReadyPosted(int times = 1) {
    return WaitUntil([&] { return machine.count(MSG_AUTO_UPDATE_OK) >= times; }, 10s);
  }
  // Files the run left outside its staging folder (besides the fetched manifest).
  std::set<std::string> OutsideStaging(const std::set<std::string> &before) {
    std::set<std::string> out;
    for (const auto &f : FilesBelow(root)) {
      if (f.rfind("Contents/Resources/temp/", 0) == 0) continue;
      if (f == "Contents/Resources/Configuration/UpdateVersion2.txt") continue;
      if (!before.count(f)) out.insert(f);
    }
    return out;
  }

  fs::path base, root, staging;
  RecordingSM machine;
  std::atomic<int> exitCode{66};
  std::unique_ptr<updater> up;
};

const std::map<std::string, std::string> kRelease = {
    {"Contents/MacOS/plenvoxmac", std::string("program bytes\0\x01\x02", 16)},
    {"Contents/Resources/data/table.txt", "line one\nline two\n"},
    {"upgrade/Updater", "#!/bin/sh\nexit 0\n"},
};

TEST_F(UpdaterTest, GoodUpdateStagesEveryFileSetsReadyAndPostsOnce) {
  struct Case {
    const char *name;
    const char *tag;
    const char *scheme;
  };
  // The scheme does not matter: the update server is always reached over TLS on 443.
  const Case cases[] = {{"https URL", "https", "https://"}, {"http URL", "http", "http://"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto site = Site(c.tag, kRelease);
    exitCode = 66;
    const int before = machine.count(MSG_AUTO_UPDATE_OK);
    RunToEnd(Url(*site, c.scheme));
    EXPECT_EQ(exitCode.load(), 34);
    ASSERT_TRUE(ReadyPosted(before + 1));
    for (const auto &[name, content] : kRelease) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Sha256Hex(ReadText(staging / name)), Sha256Hex(content));
      EXPECT_FALSE(fs::exists(staging / (name + ".gz"))) << "the compressed copy is removed";
      EXPECT_EQ(Fetches(*site, name), 1);
    }
    EXPECT_EQ(ManifestFetches(*site), 1);
  }
  EXPECT_EQ(machine.count(MSG_AUTO_UPDATE_OK), 2);
}

// Each case spoils one thing; the run must end with 66, post nothing and stage nothing
// outside the staging folder. Good files of the same manifest stay staged.
TEST_F(UpdaterTest, SpoiledUpdateEndsWith66AndStagesNothingOutside) {
  struct Case {
    const char *name;
    // Spoils the site; returns the name whose fetches are counted (empty: none).
    std::function<std::string(UpdateSite &)> spoil;
    int expectedFetches;  // fetches of that name over the whole run
  };
  const Case cases[] = {
      {"tampered file (content changed after the manifest)",
       [](UpdateSite &s) {
         WriteText(fs::path(s.Config().folder) / "Contents/Resources/data/table.txt", "tampered\n");
         return std::string("Contents/Resources/data/table.txt");
       },
       3},
      {"missing file",
       [](UpdateSite &s) {
         fs::remove(fs::path(s.Config().folder) / "Contents/Resources/data/table.txt");
         return std::string("Contents/Resources/data/table.txt");
       },
       3},
      {"cut-short gzip",
       [](UpdateSite &s) {
         s.CutGzip("Contents/Resources/data/table.txt", 15);
         return std::string("Contents/Resources/data/table.txt");
       },
       3},
      {"upper-case digest",
       [](UpdateSite &s) {
         std::string m = s.Manifest();
         const std::string d = Sha256Hex("line one\nline two\n");
         std::string upper;
         for (char ch : d) upper += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
         m.replace(m.find(d), d.size(), upper);
         s.SetManifest(m);
         return std::string("Contents/Resources/data/table.txt");
       },
       3},
      {"empty digest",
       [](UpdateSite &s) {
         s.SetManifest(s.Manifest() + "Contents/Resources/empty.txt\t \r\n");
         return std::string("Contents/Resources/empty.txt");
       },
       3},
      {"parent-directory name",
       [](UpdateSite &s) {
         s.SetManifest(s.Manifest() + "../escape.txt\t" + Sha256Hex("outside\n") + "\r\n");
         return std::string("../escape.txt");
       },
       0},
      {"nested parent-directory name",
       [](UpdateSite &s) {
         s.SetManifest(s.Manifest() + "Contents/../../../escape.txt\t" + Sha256Hex("outside\n") + "\r\n");
         return std::string("Contents/../../../escape.txt");
       },
       0},
      {"absolute name",
       [](UpdateSite &s) {
         s.SetManifest(s.Manifest() + "/tmp/escape.txt\t" + Sha256Hex("outside\n") + "\r\n");
         return std::string("/tmp/escape.txt");
       },
       0},
      {"manifest without any file",
       [](UpdateSite &s) {
         s.SetManifest("version\t2\r\n");
         return std::string();
       },
       0},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto site = Site("case" + std::to_string(index++), kRelease);
    const std::string counted = c.spoil(*site);
    const auto before = FilesBelow(root);
    exitCode = 34;  // a failed run sets 66 whatever the code was
    RunToEnd(Url(*site));
    EXPECT_EQ(exitCode.load(), 66);
    EXPECT_TRUE(OutsideStaging(before).empty());
    EXPECT_FALSE(fs::exists(base / "escape.txt"));
    EXPECT_FALSE(fs::exists(root / "Contents/Resources/escape.txt"));
    if (!counted.empty()) {
      EXPECT_EQ(Fetches(*site, counted), c.expectedFetches);
      if (counted[0] != '/') {
        EXPECT_FALSE(fs::exists(staging / counted)) << "a bad file is removed";
      }
    }
    // What passed its check stays staged.
    if (site->Manifest().find("plenvoxmac") != std::string::npos) {
      EXPECT_EQ(ReadText(staging / "Contents/MacOS/plenvoxmac"), kRelease.at("Contents/MacOS/plenvoxmac"));
    }
    for (const auto &f : FilesBelow(staging))
      EXPECT_EQ(f.find(".gz"), std::string::npos) << f << ": no compressed copy is left";
  }
  EXPECT_EQ(machine.count(MSG_AUTO_UPDATE_OK), 0);
}

TEST_F(UpdaterTest, UnreachableManifestEndsWith66) {
  exitCode = 34;
  RunToEnd("https://localhost/update/nothing-here/");
  EXPECT_EQ(exitCode.load(), 66);
  EXPECT_EQ(machine.count(MSG_AUTO_UPDATE_OK), 0);
}

// Files whose installed or staged copy already has the listed digest are not fetched again.
TEST_F(UpdaterTest, FilesWithTheRightDigestAreNotFetched) {
  struct Case {
    const char *name;
    std::function<void(UpdaterTest &, UpdateSite &)> prepare;
    std::map<std::string, int> fetches;
  };
  const Case cases[] = {
      {"every file already installed: success without any fetch",
       [](UpdaterTest &t, UpdateSite &) {
         for (const auto &[name, content] : kRelease) WriteText(t.root / name, content);
       },
       {{"Contents/MacOS/plenvoxmac", 0}, {"Contents/Resources/data/table.txt", 0}, {"upgrade/Updater", 0}}},
      {"one installed file out of date is fetched",
       [](UpdaterTest &t, UpdateSite &) {
         for (const auto &[name, content] : kRelease) WriteText(t.root / name, content);
         WriteText(t.root / "Contents/MacOS/plenvoxmac", "older program");
       },
       {{"Contents/MacOS/plenvoxmac", 1}, {"Contents/Resources/data/table.txt", 0}, {"upgrade/Updater", 0}}},
      {"a file failing in the first pass arrives in the second; staged files are kept",
       [](UpdaterTest &, UpdateSite &s) { s.FailNextFetches("Contents/Resources/data/table.txt", 1); },
       {{"Contents/MacOS/plenvoxmac", 1}, {"Contents/Resources/data/table.txt", 2}, {"upgrade/Updater", 1}}},
      {"failing in two passes still succeeds in the third",
       [](UpdaterTest &, UpdateSite &s) { s.FailNextFetches("upgrade/Updater", 2); },
       {{"Contents/MacOS/plenvoxmac", 1}, {"Contents/Resources/data/table.txt", 1}, {"upgrade/Updater", 3}}},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &[name, content] : kRelease) fs::remove(root / name);
    auto site = Site("case" + std::to_string(index++), kRelease);
    c.prepare(*this, *site);
    exitCode = 66;
    RunToEnd(Url(*site));
    EXPECT_EQ(exitCode.load(), 34);
    for (const auto &[name, n] : c.fetches) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Fetches(*site, name), n);
    }
  }
}

TEST_F(UpdaterTest, SecondRunWhileStagedStartsClean) {
  auto site = Site("release", kRelease);
  RunToEnd(Url(*site));
  ASSERT_EQ(exitCode.load(), 34);
  WriteText(staging / "stray.txt", "left from somewhere");

  auto broken = Site("broken", kRelease);
  fs::remove(fs::path(broken->Config().folder) / "upgrade/Updater");
  up->start(QString::fromStdString(Url(*broken)));
  // Cleared at once, before the staged set is wiped: no hand-off can start on what is left.
  EXPECT_EQ(exitCode.load(), 66);
  ASSERT_TRUE(WaitUntil([&] { return !up->isRunning(); }));
  up->stop();
  EXPECT_EQ(exitCode.load(), 66);
  EXPECT_FALSE(fs::exists(staging / "stray.txt"));
  // The staging folder was emptied: the good files were fetched again by the second run.
  EXPECT_EQ(Fetches(*broken, "Contents/MacOS/plenvoxmac"), 1);
  EXPECT_EQ(ReadText(staging / "Contents/MacOS/plenvoxmac"), kRelease.at("Contents/MacOS/plenvoxmac"));
  EXPECT_FALSE(fs::exists(staging / "upgrade/Updater"));
}

// Serves "update/held/" from `files`, and holds the request for `heldPath` until released.
class HeldSite {
 public:
  HeldSite(const std::map<std::string, std::string> &files, std::string heldPath) : held_(std::move(heldPath)) {
    std::string manifest = "version\t1\r\n";
    for (const auto &[name, content] : files) manifest += name + "\t" + Sha256Hex(content) + "\r\n";
    auto state = state_;
    const std::string held = held_;
    g_service->AddHttpHandler([state, held, files, manifest](const std::string &path, localservice::HttpAnswer *a) {
      const std::string prefix = "update/held/";
      if (path.rfind(prefix, 0) != 0) return false;
      if (path == held) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cv.wait(lock, [&] { return state->released; });
      }
      const std::string rest = path.substr(prefix.size());
      a->type = "text/plain";
      if (rest == "Configuration/UpdateVersion2.txt") {
        a->body = manifest;
        return true;
      }
      for (const auto &[name, content] : files)
        if (rest == name + ".gz") {
          a->type = "application/octet-stream";
          a->body = localservice::GzipBytes(content);
          return true;
        }
      return false;
    });
  }
  ~HeldSite() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }
  bool WaitHeld() { return WaitUntil([&] { return FetchCount(g_service->GetTranscript(), held_) >= 1; }); }
  static std::string Url() { return "https://localhost/update/held/"; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::string held_;
};

void PostStart(const std::string &url) {
  char payload[256] = {};
  snprintf(payload, sizeof payload, "%s", url.c_str());
  Oxbo_SendMessage(SM_ID_GSM, MSG_AUTO_UPDATE_START, payload, sizeof payload);
}

// The page repeats the update request while the first run hangs on a transfer: the engine
// thread, which runs every start, goes on answering the page; the first run is cancelled
// without a code or a message and the second one stages the release.
TEST_F(UpdaterTest, SecondStartDuringASlowTransferLeavesTheEngineAnswering) {
  struct Case {
    const char *name;
    std::string heldPath;
  } cases[] = {
      {"held on the manifest", "update/held/Configuration/UpdateVersion2.txt"},
      {"held on a file download", "update/held/Contents/Resources/data/table.txt.gz"},
  };
  machine.onStart = [this](const char *url) { up->start(QString::fromUtf8(url)); };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto site = Site("case" + std::to_string(index++), kRelease);
    HeldSite held(kRelease, c.heldPath);
    exitCode = 66;
    const int okBefore = machine.count(MSG_AUTO_UPDATE_OK);
    const int pagesBefore = machine.count(MSG_LUCL_GETCMD);
    PostStart(HeldSite::Url());
    ASSERT_TRUE(held.WaitHeld());
    PostStart(Url(*site));
    // A page command after the second start is served while the first transfer still hangs.
    Oxbo_SendMessage(SM_ID_GSM, MSG_LUCL_GETCMD, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return machine.count(MSG_LUCL_GETCMD) > pagesBefore; }, 3s))
        << "the engine thread is blocked by the update start";
    EXPECT_TRUE(WaitUntil([&] { return !up->isRunning(); }, 20s));
    held.Release();
    EXPECT_EQ(exitCode.load(), 34);
    ASSERT_TRUE(ReadyPosted(okBefore + 1));
    EXPECT_EQ(machine.count(MSG_AUTO_UPDATE_OK), okBefore + 1) << "only the second run reports";
    for (const auto &[name, content] : kRelease) {
      EXPECT_EQ(ReadText(staging / name), content);
      EXPECT_EQ(Fetches(*site, name), 1);
    }
  }
  machine.onStart = nullptr;
}

// A close during a transfer that hangs does not wait for the transfer: stop cuts it off, the
// run ends without a code or a message, and nothing is left outside the staging folder.
TEST_F(UpdaterTest, StopDuringASlowTransferEndsTheRunAtOnce) {
  HeldSite held(kRelease, "update/held/upgrade/Updater.gz");
  exitCode = 66;
  const auto before = FilesBelow(root);
  up->start(QString::fromStdString(HeldSite::Url()));
  ASSERT_TRUE(held.WaitHeld());
  const auto t0 = std::chrono::steady_clock::now();
  up->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  held.Release();
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(up->isRunning());
  EXPECT_EQ(exitCode.load(), 66);
  EXPECT_EQ(machine.count(MSG_AUTO_UPDATE_OK), 0);
  EXPECT_TRUE(OutsideStaging(before).empty());
  EXPECT_FALSE(fs::exists(up->downloadFolder()));
}

// A manifest listing "x" and "x.gz" side by side: every file ends staged with its own content
// (the compressed download of "x" must not land on the staged "x.gz"), and the run reports
// success only then.
TEST_F(UpdaterTest, NamesAndTheirGzNamesAreStagedApart) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "Contents/Resources/pair" + std::to_string(i);
    files[name] = "plain " + std::to_string(i) + "\n";
    files[name + ".gz"] = "also a file of its own " + std::to_string(i) + "\n";
  }
  auto site = Site("pairs", files);
  exitCode = 66;
  RunToEnd(Url(*site));
  EXPECT_EQ(exitCode.load(), 34);
  std::set<std::string> staged;
  for (const auto &[name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadText(staging / name), content);
    EXPECT_EQ(Fetches(*site, name), 1) << "every file is fetched once";
    staged.insert(name);
  }
  EXPECT_EQ(FilesBelow(staging), staged) << "nothing else is left in the staging folder";
}

// A manifest that spells names with "." or empty steps stages the same files, fetched once
// each under their plain names.
TEST_F(UpdaterTest, NamesWithDotOrEmptyStepsAreStaged) {
  auto site = Site("steps", kRelease);
  std::string m = site->Manifest();
  for (const auto &[plain, spelled] : std::map<std::string, std::string>{
           {"Contents/MacOS/plenvoxmac", "./Contents/MacOS/plenvoxmac"},
           {"Contents/Resources/data/table.txt", "Contents/Resources//data/table.txt"},
           {"upgrade/Updater", "upgrade/./Updater"}}) {
    const size_t at = m.find(plain + "\t");
    ASSERT_NE(at, std::string::npos) << plain;
    m.replace(at, plain.size(), spelled);
  }
  site->SetManifest(m);
  exitCode = 66;
  RunToEnd(Url(*site));
  EXPECT_EQ(exitCode.load(), 34);
  std::set<std::string> staged;
  for (const auto &[name, content] : kRelease) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadText(staging / name), content);
    EXPECT_EQ(Fetches(*site, name), 1);
    staged.insert(name);
  }
  EXPECT_EQ(FilesBelow(staging), staged);
}

// Start-up found no folder at all: the updater has no root and must not take "/" for one.
TEST_F(UpdaterTest, WithoutARootThereIsNoRun) {
  auto site = Site("release", kRelease);
  const bool existed = fs::exists("/Contents");
  updater rootless(&exitCode, QString());
  exitCode = 66;
  rootless.start(QString::fromStdString(Url(*site)));
  ASSERT_TRUE(WaitUntil([&] { return !rootless.isRunning(); }));
  EXPECT_EQ(ManifestFetches(*site), 0);
  EXPECT_EQ(exitCode.load(), 66);
  EXPECT_EQ(fs::exists("/Contents"), existed);
}

TEST_F(UpdaterTest, ProxyRunFailsAndLeavesTheClientUsable) {
  auto site = Site("release", kRelease);
  snprintf(GlobalParams.proxyHost, sizeof(GlobalParams.proxyHost), "127.0.0.1");
  snprintf(GlobalParams.proxyPort, sizeof(GlobalParams.proxyPort), "3128");
  exitCode = 34;
  RunToEnd(Url(*site));
  EXPECT_EQ(exitCode.load(), 66);
  EXPECT_EQ(ManifestFetches(*site), 0);

  // A proxy that does not resolve: no run at all, and the exit code stays as it was. The name
  // is resolved on the update thread, never on the engine thread that calls start.
  snprintf(GlobalParams.proxyHost, sizeof(GlobalParams.proxyHost), "no-such-proxy.invalid");
  exitCode = 50;
  up->start(QString::fromStdString(Url(*site)));
  ASSERT_TRUE(WaitUntil([&] { return !up->isRunning(); }));
  EXPECT_TRUE(LogHasLine("INFO_OXUPDATE : updater::start : can't resolve proxy:no-such-proxy.invalid\n"));
  EXPECT_EQ(exitCode.load(), 50);
  EXPECT_EQ(ManifestFetches(*site), 0);

  memset(GlobalParams.proxyHost, 0, sizeof(GlobalParams.proxyHost));
  RunToEnd(Url(*site));
  EXPECT_EQ(exitCode.load(), 34);
  EXPECT_EQ(ManifestFetches(*site), 1);
}

// The whole way: a good update, then the hand-off at exit starts the staged stand-in with the
// staged contents folder and the bundle root, and its status is the process status.
TEST_F(UpdaterTest, GoodUpdateThenHandOffRunsTheStagedUpdater) {
  std::map<std::string, std::string> files = kRelease;
  files["upgrade/Updater"] = ReadText(PLV_STANDIN_UPDATER);
  auto site = Site("release", files);
  RunToEnd(Url(*site));
  ASSERT_EQ(exitCode.load(), 34);
  ASSERT_TRUE(ReadyPosted());

  const fs::path record = base / "updater-args.txt";
  setenv("PLV_STANDIN_RECORD", record.c_str(), 1);
  setenv("PLV_STANDIN_STATUS", "7", 1);
  // Start-up joins the run before the hand-off; here the run has ended and was joined.
  up.reset();
  int status = -1;
  const std::string resources = root.string() + "/Contents/Resources/";
  ASSERT_TRUE(UpdateHandoff_Run(root.c_str(), resources.c_str(), &status));
  unsetenv("PLV_STANDIN_RECORD");
  unsetenv("PLV_STANDIN_STATUS");
  EXPECT_EQ(status, 7);
  EXPECT_EQ(ReadText(record),
            (root / "Contents/MacOS/Updater").string() + "\n" + resources + "/temp/Contents\n" + root.string() + "\n");
  EXPECT_FALSE(fs::exists(staging / "upgrade/Updater"));
  EXPECT_EQ(ReadText(staging / "Contents/MacOS/plenvoxmac"), kRelease.at("Contents/MacOS/plenvoxmac"));
}

}  // namespace

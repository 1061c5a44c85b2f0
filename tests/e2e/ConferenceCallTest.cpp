// End to end: three programs, each in a bundle of its own and driven only by its page, meet
// in one conference of the local service (ann dials the host's number, bob and cid the
// attendee's). Each program's synthetic microphone plays its own tone; its synthetic
// speakers' last second goes to a file (PLV_SYNTHETIC_SPEAKER_FILE), where the test looks
// for the others' tones. The scenario runs in its own process and network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"
#include "TestService.h"
#include "ProgramScene.h"
#include "WindowGrab.h"
#include "localservice/ConfServer.h"
#include "localservice/Impair.h"
#include "localservice/Media.h"
#include "localservice/Service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pagedriver::PageDriver;

namespace {

constexpr int kN = 3;
constexpr auto kWait = 20s;
const char *const kUid[kN] = {"ann", "bob", "cid"};
const int kToneHz[kN] = {440, 1000, 1600};
const char *const kNumber[kN] = {"998123", "999123", "999123"};
// Tone strengths in the speakers' last second (the Goertzel power below, samples in [-1, 1]).
constexpr double kHeardAbove = 100, kSilentBelow = 30;

double Goertzel(const std::vector<float> &x, double rate, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1, s1 = s;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(x.size() ? x.size() : 1);
}

class ConferenceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::EnterOwnNetwork()) GTEST_SKIP() << "needs its own network namespace (root)";
    work_ = e2e::FreshWorkFolder("plv-e2e-conf-");
    std::string why;
    screen_ = e2e::ProgramsDrawOnTheTestDisplay(&why);
    ASSERT_TRUE(why.empty()) << why;
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    setenv("PLV_DEVICES", "synthetic", 1);
    std::string error;
    service_ = testservice::Start(testservice::ProgramConfig(work_ / "service", "e2e-secret"), &error);
    ASSERT_TRUE(service_) << error;
    ASSERT_NE(service_->Conference(), nullptr);
  }
  void TearDown() override {
    pagedriver::CloseAll(pages_, kN);
    if (service_) service_->Stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  fs::path SpeakerFile(int i) const { return work_ / (std::string(kUid[i]) + "-speaker.raw"); }

  void Register(int i) {
    const fs::path program = pagedriver::InstallInBundle(PLV_PROGRAM, work_ / kUid[i] / "plenvoxmac.app");
    setenv("PLV_SYNTHETIC_TONE_HZ", std::to_string(kToneHz[i]).c_str(), 1);
    setenv("PLV_SYNTHETIC_SPEAKER_FILE", SpeakerFile(i).c_str(), 1);
    pages_[i] = PageDriver::Spawn({program.string()}, pagedriver::Framing::FourByte);
    unsetenv("PLV_SYNTHETIC_TONE_HZ");
    unsetenv("PLV_SYNTHETIC_SPEAKER_FILE");
    ASSERT_TRUE(pages_[i]);
    ASSERT_FALSE(Expect(i, "readyforconnection").empty());
    Send(i, "<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>");
    ASSERT_FALSE(Expect(i, "readyforauthentication").empty());
    Send(i, "<registeruserjwt jwt=\"" + testservice::PageToken("e2e-secret", kUid[i]) + "\"/>");
    ASSERT_FALSE(Expect(i, "<verifieduser>ok</verifieduser>").empty());
    Send(i, "<set testmode='1'/>");
  }

  // Program `i` dials its conference number and starts the call it created.
  void Join(int i) {
    Send(i, std::string("<createcall uid='") + kNumber[i] + "' type='phone' displayname='Meeting'/>");
    const std::string out = Expect(i, "<createdcall direction='out' id='[0-9]+'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("id='([0-9]+)'")));
    id_[i] = m[1];
    Control(i, "<call>start</call>");
    ASSERT_FALSE(Expect(i, "<statuscall id='" + id_[i] + "'><call>active</call>").empty());
  }

  void Send(int i, const std::string &command) { ASSERT_TRUE(pages_[i]->SendCommand(command)) << command; }
  void Control(int i, const std::string &body) {
    Send(i, "<controlcall id='" + id_[i] + "'>" + body + "</controlcall>");
  }

  std::string Expect(int i, const std::string &pattern, std::chrono::milliseconds wait = kWait) {
    std::string got = Take(i, [&](const std::string &s) { return std::regex_search(s, std::regex(pattern)); }, wait);
    EXPECT_FALSE(got.empty()) << kUid[i] << " never saw " << pattern << "; it saw:\n" << History(i);
    return got;
  }
  std::string Take(int i, const std::function<bool(const std::string &)> &match, std::chrono::milliseconds wait) {
    for (size_t k = 0; k < history_[i].size(); ++k) {
      if (!used_[i][k] && match(history_[i][k])) {
        used_[i][k] = true;
        return history_[i][k];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      auto status = pages_[i]->ReadStatus(left);
      if (!status) return "";
      history_[i].push_back(*status);
      const bool m = match(*status);
      used_[i].push_back(m);
      if (m) return *status;
    }
  }
  std::string History(int i) const {
    std::string all;
    for (const auto &s : history_[i]) all += "  " + s.substr(0, 240) + "\n";
    return all;
  }

  // The participants' uids of a conference list status, by their index.
  static std::map<int, std::string> ListOf(const std::string &status) {
    std::map<int, std::string> out;
    const std::regex entry("<p><id>([0-9]+)</id>(?:<n>[^<]*</n>)?<uid>([^<]*)</uid></p>");
    const size_t at = status.find("<list>");
    if (at == std::string::npos) return out;
    const std::string list = status.substr(at, status.find("</list>") - at);
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
      out[std::stoi((*it)[1])] = (*it)[2];
    return out;
  }
  // Waits for a list status at page `i` naming exactly `uids`; the list.
  std::map<int, std::string> WaitList(int i, const std::set<std::string> &uids) {
    std::map<int, std::string> last;
    const std::string got = Take(i, [&](const std::string &s) {
      if (s.find("<conference><host>") == std::string::npos) return false;
      last = ListOf(s);
      std::set<std::string> names;
      for (const auto &[index, uid] : last) names.insert(uid);
      return names == uids;
    }, kWait);
    EXPECT_FALSE(got.empty()) << kUid[i] << " never saw a list of " << uids.size() << "; it saw:\n" << History(i);
    return last;
  }

  // The last second program `i`'s speakers played.
  bool Speaker(int i, std::vector<float> *samples, double *rate) {
    std::ifstream in(SpeakerFile(i), std::ios::binary);
    uint32_t r = 0;
    if (!in.read(reinterpret_cast<char *>(&r), sizeof r) || r == 0) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples->assign(reinterpret_cast<const float *>(bytes.data()),
                    reinterpret_cast<const float *>(bytes.data()) + bytes.size() / sizeof(float));
    *rate = r;
    return samples->size() >= r / 2;
  }
  // Waits until program `i` hears each tone of `heard` clearly and none of `silent`.
  bool HearsTones(int i, const std::vector<int> &heard, const std::vector<int> &silent,
                  std::chrono::milliseconds wait = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string last;
    do {
      std::vector<float> x;
      double rate = 0;
      if (Speaker(i, &x, &rate)) {
        double weakest = 1e300, strongest = 0;
        for (int hz : heard) weakest = std::min(weakest, Goertzel(x, rate, hz));
        for (int hz : silent) strongest = std::max(strongest, Goertzel(x, rate, hz));
        // A tone heard gives thousands here; one left out stays orders below. With nothing
        // arriving the speakers play the decoder's concealment, which can keep a faint trace
        // of the last tones heard: "silent" is below a hundredth of a heard tone.
        if (heard.empty() ? strongest < kSilentBelow : (weakest > kHeardAbove && weakest > 30 * strongest)) return true;
        last = "weakest heard " + std::to_string(weakest) + ", strongest silent " + std::to_string(strongest);
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << kUid[i] << " does not hear what it should: " << (last.empty() ? "no speaker file" : last)
                  << "; its received and sent audio levels, picture luma: " << LevelsOf(i);
    return false;
  }

  // What program `i` says of its media ("get levels"): received level, sent level, luma.
  std::string LevelsOf(int i) {
    if (!pages_[i]->SendCommand("<get type='levels'/>")) return "(no answer)";
    const std::string answer = Take(i, [](const std::string &s) { return s.find("<set levels='") != std::string::npos; }, 5s);
    std::smatch m;
    return std::regex_search(answer, m, std::regex("levels='([^']*)'")) ? m[1].str() : "(no answer)";
  }

  pid_t ProgramPid(int i) const {
    const fs::path exe = work_ / kUid[i] / "plenvoxmac.app/Contents/MacOS/plenvoxmac";
    for (const auto &e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == exe && !ec)
        return static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
    return -1;
  }
  // The part of `area` a tile's picture covers: the media layer fits each picture into its
  // tile, centred with black around it; the window around the tiles is dark grey. Empty when
  // the area shows nothing brighter.
  static wingrab::Rect PictureIn(const wingrab::Picture &picture, const wingrab::Rect &area) {
    int x0 = area.x + area.width, y0 = area.y + area.height, x1 = -1, y1 = -1;
    for (int y = area.y; y < area.y + area.height; ++y)
      for (int x = area.x; x < area.x + area.width; ++x) {
        const uint32_t p = picture.at(x, y);
        if (std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) < 96) continue;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    return x1 < 0 ? wingrab::Rect{} : wingrab::Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }

  // On an X server: program `i`'s call window shows a camera pattern in its main tile (the
  // speaker's main stream) and another in the speaker tile beside it (the other
  // participant's passive stream).
  void SeesPatterns(int i) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    wingrab::Picture picture;
    wingrab::PatternMatch match;
    bool main = false, passive = false;
    std::string passiveSeen = "nothing but black";
    do {
      const unsigned long window = screen_->WindowOf(ProgramPid(i));
      // The main tile fills the window's height from its left edge; the speaker tiles
      // beside it are narrower.
      if (window != 0 && screen_->Grab(window, &picture)) {
        main = passive = false;
        int mainWidth = 0;
        for (int w : {picture.height * 16 / 9, picture.height * 4 / 3, picture.width}) {
          const wingrab::Rect tile{0, 0, std::min(w, picture.width), picture.height};
          if (wingrab::FindCameraPattern(picture, tile, &match) && match.psnr > 26.0) {
            main = true;
            mainWidth = tile.width;
            break;
          }
        }
        if (main && mainWidth < picture.width) {
          const wingrab::Rect shown = PictureIn(picture, {mainWidth, 0, picture.width - mainWidth, picture.height});
          if (shown.width > 0) {
            passiveSeen = "a " + std::to_string(shown.width) + "x" + std::to_string(shown.height) + " picture";
            passive = wingrab::FindCameraPattern(picture, shown, &match) && match.psnr > 26.0;
            if (passive) passiveSeen += " with the pattern (PSNR " + std::to_string(match.psnr) + ")";
          }
        }
      }
      if (!(main && passive)) std::this_thread::sleep_for(100ms);
    } while (!(main && passive) && std::chrono::steady_clock::now() < deadline);
    if (!picture.pixels.empty()) {
      std::string error;
      wingrab::SavePng(picture, (fs::current_path() / ("conference-" + std::string(kUid[i]) + ".png")).string(), &error);
    }
    EXPECT_TRUE(main) << kUid[i] << "'s call window shows no camera pattern in its main tile";
    EXPECT_TRUE(passive) << kUid[i] << "'s speaker tile shows " << passiveSeen;
  }

  fs::path work_;
  std::unique_ptr<wingrab::Screen> screen_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<PageDriver> pages_[kN];
  std::string id_[kN];
  std::vector<std::string> history_[kN];
  std::vector<bool> used_[kN];
};

TEST_F(ConferenceCall, ThreeProgramsHearAndSeeEachOtherHostControlsAndLeaving) {
  for (int i = 0; i < kN; ++i) ASSERT_NO_FATAL_FAILURE(Register(i));
  for (int i = 0; i < kN; ++i) ASSERT_NO_FATAL_FAILURE(Join(i));

  // Everyone is listed everywhere.
  std::map<int, std::string> list;
  for (int i = 0; i < kN; ++i) list = WaitList(i, {"ann", "bob", "cid"});
  int index[kN] = {-1, -1, -1};
  for (const auto &[ix, uid] : list)
    for (int i = 0; i < kN; ++i)
      if (uid == kUid[i]) index[i] = ix;

  // Each hears the two others in its one remote stream, not itself; and gets pictures.
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(kUid[i]);
    std::vector<int> others;
    for (int j = 0; j < kN; ++j)
      if (j != i) others.push_back(kToneHz[j]);
    HearsTones(i, others, {kToneHz[i]});
    Expect(i, "<videoreceived/>");
  }
  // Each sends its passive stream at a quarter of its main picture's size, which the
  // server forwards to the others.
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(kUid[i]);
    localservice::conf::SeenVideo seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(service_->Conference()->Seen("123", kUid[i], &seen) && seen.mainWidth && seen.passiveWidth) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_GT(seen.mainWidth, 0);
    EXPECT_EQ(seen.passiveWidth, seen.mainWidth / 4);
    EXPECT_EQ(seen.passiveHeight, seen.mainHeight / 4);
  }
  for (int i = 0; screen_ && i < kN; ++i) SeesPatterns(i);
  localservice::conf::RoomStats stats;
  ASSERT_TRUE(service_->Conference()->RoomState("123", nullptr, nullptr, &stats));
  EXPECT_GT(stats.passiveOut, 0u);
  EXPECT_GT(stats.videoOut, 0u);

  // The service's knobs work on conference legs: what goes to bob is lost for a while (he
  // hears nothing), then passes again.
  for (auto path : {localservice::MediaPath::Relay, localservice::MediaPath::Tunnel})
    service_->SetImpairment(path, "bob", {.lossPercent = 100});
  HearsTones(1, {}, {kToneHz[0], kToneHz[1], kToneHz[2]});
  const auto lost = service_->GetImpairStats(localservice::MediaPath::Relay, "bob").lost +
                    service_->GetImpairStats(localservice::MediaPath::Tunnel, "bob").lost;
  EXPECT_GT(lost, 0u);
  for (auto path : {localservice::MediaPath::Relay, localservice::MediaPath::Tunnel})
    service_->SetImpairment(path, "bob", {});
  HearsTones(1, {kToneHz[0], kToneHz[2]}, {kToneHz[1]});

  // The host mutes bob: cid sees bob's new state and no longer hears him.
  Control(0, "<conference>mute<p>" + std::to_string(index[1]) + "</p></conference>");
  Expect(2, "<status><p><id>" + std::to_string(index[1]) + "</id><deaf>[a-z]+</deaf><mute>true</mute>");
  HearsTones(2, {kToneHz[0]}, {kToneHz[1], kToneHz[2]});

  // cid vanishes (its process killed mid-call): the others' lists lose it, and they still
  // hear each other.
  const pid_t cid = ProgramPid(2);
  ASSERT_GT(cid, 0);
  kill(cid, SIGKILL);
  WaitList(0, {"ann", "bob"});
  WaitList(1, {"ann", "bob"});
  HearsTones(1, {kToneHz[0]}, {kToneHz[1], kToneHz[2]});

  // The host leaves too: bob stays, alone and now the host.
  Control(0, "<call>stop</call>");
  Expect(0, "<call>terminated</call>");
  WaitList(1, {"bob"});
  Control(1, "<call>stop</call>");
  Expect(1, "<call>terminated</call>");
  // The host's notice that its conference runs (a list request as its call went active) is
  // answered, not refused.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(std::regex_search(History(i), std::regex("meetingpointcontrolled status=.pb"))) << History(i);
}

}  // namespace

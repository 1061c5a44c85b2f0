// Local recordings against the local service's recording site: the token and URL rules,
// chunks on a driven 60-second timer, the format read back with the test private key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestService.h"
#include "app/LogStore.h"
#include "localservice/Recording.h"
#include "localservice/Service.h"
#include "media/OxMediaRecord.h"
#include "platform/AudioSynthetic.h"
#include "platform/Semaphore.h"
#include "plv_deployment.h"
#include "vuda/internal/vuda_base64.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFrame = 960;
constexpr double kOwnHz = 440, kRemoteHz = 1000;  // the synthetic devices' tones

// Lines of the log store equal to `line`, or beginning with it when `prefix`.
int LogCount(const std::string &line, bool prefix = false) {
  char buf[kLogLineSize];
  int n = 0;
  for (unsigned slot = 0; slot < static_cast<unsigned>(kLogTabLines); ++slot) {
    LogReadSlot(slot, buf);
    const std::string text(buf, strnlen(buf, kLogLineSize));
    if (prefix ? text.compare(0, line.size(), line) == 0 : text == line) ++n;
  }
  return n;
}

std::string ReadText(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "header.<claims, base64url without padding>.signature"
std::string Token(const std::string &claims) {
  char *enc = VUDA_base64url_encode(reinterpret_cast<const unsigned char *>(claims.data()), claims.size(), nullptr);
  std::string b64 = enc;
  std::free(enc);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2lnbmF0dXJl";
}

// The upload thread's clock, driven by the test: it times out when the driven time has
// passed its period since its last time-out.
std::mutex g_clockMu;
std::condition_variable g_clockCv;
uint64_t g_nowMs = 0, g_lastTickMs = 0;

int DrivenWait(platform::Semaphore *semaphore, unsigned periodMs) {
  std::unique_lock<std::mutex> lock(g_clockMu);
  for (;;) {
    if (semaphore->tryWait()) return 0;
    if (g_nowMs >= g_lastTickMs + periodMs) {
      g_lastTickMs += periodMs;
      return 1;
    }
    g_clockCv.wait_for(lock, 2ms);
  }
}

void ResetClock() {
  std::lock_guard<std::mutex> lock(g_clockMu);
  g_nowMs = g_lastTickMs = 0;
}

void AdvanceClock(uint64_t ms) {
  std::lock_guard<std::mutex> lock(g_clockMu);
  g_nowMs += ms;
  g_clockCv.notify_all();
}

template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Energy of `hz` in samples [from, from + n) (Goertzel), relative to the window's energy.
double ToneShare(const std::vector<int16_t> &s, size_t from, size_t n, double hz) {
  const double w = 2 * M_PI * hz / 48000, coeff = 2 * std::cos(w);
  double q1 = 0, q2 = 0, total = 0;
  for (size_t i = from; i < from + n && i < s.size(); ++i) {
    const double q0 = coeff * q1 - q2 + s[i];
    q2 = q1;
    q1 = q0;
    total += double(s[i]) * s[i];
  }
  const double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  return total > 0 ? power / (total * double(n) / 2) : 0;
}

double Rms(const std::vector<int16_t> &s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

localservice::LocalService *g_service = nullptr;

class RecordServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    ASSERT_TRUE(sites_.Start({"127.0.0.1"}, 0, &error)) << error;
    g_service = sites_.service();
  }
  void TearDown() override {
    g_service = nullptr;
    sites_.Stop();
  }

 private:
  testservice::HttpsSites sites_;
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new RecordServiceEnvironment);

class LocalRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_service, nullptr);
    ResetClock();
    LocalRecord_SetTimerWaitForTest(DrivenWait);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    prefix_ = "rec/" + name + "/";
  }
  void TearDown() override {
    LocalRecord_Stop();
    EXPECT_TRUE(LocalRecord_WaitIdle(30000));
    LocalRecord_SetTimerWaitForTest(nullptr);
  }

  std::shared_ptr<localservice::RecordingSite> Site(const std::string &bearer, const std::string &folder = "",
                                                    bool sayClose = true, const std::string &redirect = "") {
    localservice::RecordingSiteConfig c;
    c.token = bearer;
    c.prefix = prefix_;
    c.folder = folder;
    c.sayClose = sayClose;
    c.redirect = redirect;
    return localservice::RecordingSite::ServeOn(*g_service, c);
  }
  std::string Url() const {
    return "https://localhost:" + std::to_string(g_service->HttpsPort()) + "/" + prefix_.substr(0, prefix_.size() - 1);
  }

  // Plays `frames` 20 ms frames: the remote tone into the incoming tap (when `remote`), then
  // the own tone into the outgoing tap, and advances the driven clock; at each minute it
  // waits until the upload thread has begun the next chunk.
  void Play(int frames, bool remote, bool own = true) {
    static platform::SyntheticAudioSource ownTone = platform::SyntheticAudioSource::Tone(kOwnHz, 0.3);
    static platform::SyntheticAudioSource remoteTone = platform::SyntheticAudioSource::Tone(kRemoteHz, 0.3);
    int16_t frame[kFrame];
    for (int f = 0; f < frames; ++f) {
      if (remote) {
        for (auto &v : frame) v = int16_t(remoteTone.next(48000) * 32767);
        lr_incoming_cb(frame);
      }
      if (own) {
        for (auto &v : frame) v = int16_t(ownTone.next(48000) * 32767);
        lr_outgoing_cb(frame);
      }
      ++played_;
      AdvanceClock(20);
      if (played_ % 3000 == 0) {
        const unsigned next = unsigned(played_ / 3000) + 1;
        ASSERT_TRUE(WaitUntil([&] { return LocalRecord_GetStatsForTest().chunkNumber == next; }, 10s))
            << "chunk " << next << " did not begin";
      }
    }
  }

  localservice::Recording Decipher(const std::vector<localservice::ReceivedChunk> &got) {
    std::vector<std::string> chunks;
    for (const auto &c : got)
      if (c.name.find(".last.") == std::string::npos) chunks.push_back(c.body);
    return localservice::DecipherRecording(chunks, ReadText(PLV_TEST_RECORD_PRIVATE_KEY), PLV_RECORD_IV);
  }

  std::string prefix_;
  long played_ = 0;
};

// About 130 s of audio: chunks at 60 s and 120 s, the rest at the stop, then the marker;
// whole whether the site echoes "Connection: close" or closes without saying so, as a
// standard server may.
class WholeRecordingTest : public LocalRecordTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(SiteClosing, WholeRecordingTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "SaysClose" : "ClosesSilently";
                         });

TEST_P(WholeRecordingTest, ChunksOfARecordingReadBackAsTheTwoTones) {
  const std::string token = Token(R"({"sub":"u1","url":")" + Url() + R"(","rid":"rec-42"})");
  char tmpl[] = "/tmp/plv-record-XXXXXX";
  const fs::path folder = mkdtemp(tmpl);
  auto site = Site(token, folder.string(), GetParam());
  const int failedBefore = LogCount("ERROR_OXMEDIA : LocalRecord: chunk upload FAILED", true);
  ASSERT_EQ(LocalRecord_Start(token.c_str()), 0);
  EXPECT_EQ(LocalRecord_IsActive(), 1);
  Play(3250, true);
  EXPECT_FALSE(LocalRecord_GetStatsForTest().keystreamClear);

  // A second start is refused and leaves the running recording alone.
  const int already = LogCount("ERROR_OXMEDIA : LocalRecord: already active\n");
  EXPECT_EQ(LocalRecord_Start(token.c_str()), -1);
  EXPECT_EQ(LogCount("ERROR_OXMEDIA : LocalRecord: already active\n"), already + 1);
  EXPECT_EQ(LocalRecord_IsActive(), 1);

  Play(3250, true);
  LocalRecord_Stop();
  EXPECT_EQ(LocalRecord_IsActive(), 0);
  ASSERT_TRUE(site->WaitForLast(30s));
  ASSERT_TRUE(LocalRecord_WaitIdle(30000));

  const auto got = site->Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "rec-42.1.terminated");
  EXPECT_EQ(got[1].name, "rec-42.2.terminated");
  EXPECT_EQ(got[2].name, "rec-42.3.terminated");
  EXPECT_EQ(got[3].name, "rec-42.last.terminated");
  EXPECT_EQ(got[3].body, "3\n");
  EXPECT_EQ(site->Refused(), 0);
  EXPECT_EQ(LogCount("ERROR_OXMEDIA : LocalRecord: chunk upload FAILED", true), failedBefore);
  // The keystream deciphers the whole recording: nothing of it is left after the stop.
  EXPECT_TRUE(LocalRecord_GetStatsForTest().keystreamClear);
  for (int i = 0; i < 3; ++i) EXPECT_LE(got[size_t(i)].body.size(), 2097152u);

  const localservice::Recording rec = Decipher(got);
  ASSERT_EQ(rec.error, "");
  ASSERT_FALSE(rec.records.empty());

  // Gap-free numbering over the whole recording; each chunk opens with key, 3B, 3C, time.
  const std::string k3C = std::string("\x3C\x1C\x00", 3) + "Opus, 16 bit, 48000 Hz, 2 ch" + std::string(4, '\0');
  const uint32_t now = uint32_t(time(nullptr));
  std::vector<uint8_t> key;
  size_t audioInChunk[3] = {0, 0, 0};
  int sinceTime = 0;
  for (size_t i = 0; i < rec.records.size(); ++i) {
    const auto &r = rec.records[i];
    ASSERT_EQ(r.seq, uint32_t(i)) << "record " << i;
    const bool first = i == 0 || rec.records[i - 1].chunk != r.chunk;
    if (first) {
      ASSERT_LE(i + 3, rec.records.size());
      EXPECT_EQ(r.type, 0xAA);
      EXPECT_EQ(r.payload.size(), 512u);
      if (key.empty()) key = r.payload;
      EXPECT_EQ(r.payload, key) << "chunk " << r.chunk << " carries another wrapped key";
      EXPECT_EQ(rec.records[i + 1].type, 0x00);
      EXPECT_EQ(rec.records[i + 1].payload, (std::vector<uint8_t>{0x3B, 0x01, 0x00, 0x01, 0x00}));
      EXPECT_EQ(std::string(rec.records[i + 2].payload.begin(), rec.records[i + 2].payload.end()), k3C);
      const auto &t = rec.records[i + 3].payload;
      ASSERT_EQ(t.size(), 5u);
      EXPECT_EQ(t[0], 0xE0);
      const uint32_t secs = uint32_t(t[1]) | uint32_t(t[2]) << 8 | uint32_t(t[3]) << 16 | uint32_t(t[4]) << 24;
      EXPECT_LE(now - secs, 3600u);
      sinceTime = 0;
    }
    if (r.type == 0x80) {
      ++audioInChunk[r.chunk];
      ASSERT_LT(++sinceTime, 501) << "no time record after 500 audio records";
    } else if (!r.payload.empty() && r.payload[0] == 0xE0 && !first && i >= 3 &&
               rec.records[i - 3].type != 0xAA) {
      EXPECT_EQ(sinceTime, 500) << "time record " << i << " after " << sinceTime << " audio records";
      sinceTime = 0;
    }
  }
  EXPECT_EQ(audioInChunk[0], 3000u);
  EXPECT_EQ(audioInChunk[1], 3000u);
  EXPECT_EQ(audioInChunk[2], 500u);
  EXPECT_EQ(rec.records.back().payload, std::vector<uint8_t>{0xFF});
  EXPECT_EQ(rec.records.back().chunk, 2u);
  const LocalRecordStats stats = LocalRecord_GetStatsForTest();
  EXPECT_EQ(stats.opusFrames, 6500u);
  EXPECT_EQ(stats.outSamples, 6500u * kFrame);

  // Left: the own tone; right: the remote one (a second from the middle).
  ASSERT_EQ(rec.left.size(), 6500u * kFrame);
  const size_t mid = rec.left.size() / 2;
  EXPECT_GT(ToneShare(rec.left, mid, 48000, kOwnHz), 0.5);
  EXPECT_LT(ToneShare(rec.left, mid, 48000, kRemoteHz), 0.05);
  EXPECT_GT(ToneShare(rec.right, mid, 48000, kRemoteHz), 0.5);
  EXPECT_LT(ToneShare(rec.right, mid, 48000, kOwnHz), 0.05);

  // The support tool reads the kept files into the two WAV files.
  const std::string cmd = std::string(PLV_RECORD_DECIPHER) + " " + PLV_TEST_RECORD_PRIVATE_KEY + " " + PLV_RECORD_IV +
                          " " + (folder / "out").string() + " " + (folder / "rec-42.1.terminated").string() + " " +
                          (folder / "rec-42.2.terminated").string() + " " + (folder / "rec-42.3.terminated").string() +
                          " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string left = ReadText(folder / "out-left.wav"), right = ReadText(folder / "out-right.wav");
  EXPECT_EQ(left.size(), 44 + rec.left.size() * 2);
  EXPECT_EQ(right.size(), 44 + rec.right.size() * 2);
  EXPECT_EQ(left.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(ReadText(folder / "rec-42.last.terminated"), "3\n");
  fs::remove_all(folder);
}

// The recorder's pace is the outgoing side's: no remote audio gives a silent right channel,
// no outgoing audio gives no audio records at all.
TEST_F(LocalRecordTest, OneSidedAudio) {
  struct Case {
    const char *name;
    bool remote, own;
    uint64_t frames;
  };
  for (const Case &c : {Case{"own only", false, true, 200}, Case{"remote only", true, false, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string token = Token(R"({"url":")" + Url() + R"(","rid":"one"})");
    auto site = Site(token);
    ASSERT_EQ(LocalRecord_Start(token.c_str()), 0);
    played_ = 0;
    Play(200, c.remote, c.own);
    LocalRecord_Stop();
    ASSERT_TRUE(site->WaitForLast(30s));
    ASSERT_TRUE(LocalRecord_WaitIdle(30000));
    EXPECT_EQ(LocalRecord_GetStatsForTest().opusFrames, c.frames);
    const auto got = site->Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "1\n");
    const localservice::Recording rec = Decipher(got);
    ASSERT_EQ(rec.error, "");
    EXPECT_EQ(rec.left.size(), c.frames * kFrame);
    if (c.own) {
      EXPECT_GT(Rms(rec.left), 1000);
      EXPECT_LT(Rms(rec.right), 30);
    }
    prefix_.insert(prefix_.size() - 1, "-again");  // a site of its own
  }
}

// A refused bearer: every upload fails and is logged, the recording itself goes on.
TEST_F(LocalRecordTest, RefusedUploadsAreLoggedNotRepeated) {
  const std::string token = Token(R"({"url":")" + Url() + R"(","rid":"r1"})");
  auto site = Site("another-token");
  const std::string chunkFailed = "ERROR_OXMEDIA : LocalRecord: chunk upload FAILED";
  const std::string lastFailed = "ERROR_OXMEDIA : LocalRecord: last.terminated upload FAILED";
  const int chunksBefore = LogCount(chunkFailed, true), lastBefore = LogCount(lastFailed, true);
  ASSERT_EQ(LocalRecord_Start(token.c_str()), 0);
  Play(3010, true);
  LocalRecord_Stop();
  ASSERT_TRUE(LocalRecord_WaitIdle(30000));
  EXPECT_TRUE(site->Received().empty());
  EXPECT_EQ(site->Refused(), 3);  // chunks 1 and 2 and the marker, each once
  EXPECT_EQ(LogCount(chunkFailed, true), chunksBefore + 2);
  EXPECT_EQ(LogCount(lastFailed, true), lastBefore + 1);
}

// A site that redirects every upload stores nothing: each upload is logged as failed, none
// as complete, and nothing follows the redirection.
TEST_F(LocalRecordTest, RedirectedUploadsAreFailures) {
  const std::string token = Token(R"({"url":")" + Url() + R"(","rid":"r1"})");
  // The redirection points at a page that answers a GET.
  g_service->AddHttpHandler([](const std::string &path, localservice::HttpAnswer *answer) {
    if (path != "moved/here") return false;
    answer->body = "stored elsewhere\n";
    return true;
  });
  auto site = Site(token, "", true, "/moved/here");
  const std::string complete = "INFO_OXMEDIA : LocalRecord: chunk upload complete\n";
  const std::string chunkFailed = "ERROR_OXMEDIA : LocalRecord: chunk upload FAILED (size=302)\n";
  const std::string lastFailed = "ERROR_OXMEDIA : LocalRecord: last.terminated upload FAILED (size=302)\n";
  const int completeBefore = LogCount(complete), chunksBefore = LogCount(chunkFailed),
            lastBefore = LogCount(lastFailed);
  ASSERT_EQ(LocalRecord_Start(token.c_str()), 0);
  Play(3010, true);
  LocalRecord_Stop();
  ASSERT_TRUE(LocalRecord_WaitIdle(30000));
  EXPECT_TRUE(site->Received().empty());
  EXPECT_EQ(site->Refused(), 3);
  EXPECT_EQ(LogCount(complete), completeBefore);
  EXPECT_EQ(LogCount(chunkFailed), chunksBefore + 2);
  EXPECT_EQ(LogCount(lastFailed), lastBefore + 1);
}

// Tokens that must not start a recording, with the line that says why.
TEST_F(LocalRecordTest, BadTokensLeaveNothingRunning) {
  struct Case {
    const char *name;
    std::string token;
    const char *line;
  };
  const std::string ok = R"("url":"https://127.0.0.1:1/rec")";
  const Case cases[] = {
      {"no dot", "eyJ1cmwiOiJ4In0", "ERROR_OXMEDIA : LocalRecord: JWT parse failed\n"},
      {"no url", Token(R"({"rid":"r"})"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'url' field\n"},
      {"no rid", Token("{" + ok + "}"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      // The letters url inside another claim are not the url claim.
      {"url only inside a claim", Token(R"({"note":"url:\"https://127.0.0.1/x\"","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'url' field\n"},
      {"rid not a string", Token("{" + ok + R"(,"rid":7})"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid with a slash", Token("{" + ok + R"(,"rid":"a/b"})"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid climbing up", Token("{" + ok + R"(,"rid":"..x"})"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid with CR LF", Token("{" + ok + R"(,"rid":"a\r\nX-Evil: 1"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid percent-encoded", Token("{" + ok + R"(,"rid":"%2e%2e%2f%2e%2e%2fetc%2fx"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid with a backslash", Token("{" + ok + R"(,"rid":"a\\b"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"rid of 256 characters", Token("{" + ok + R"(,"rid":")" + std::string(256, 'r') + "\"}"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'rid' field\n"},
      {"url with CR LF", Token(R"({"url":"https://127.0.0.1/a\r\nHost: x","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'url' field\n"},
      {"url with a space", Token(R"({"url":"https://127.0.0.1/a b","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: JWT missing 'url' field\n"},
      {"not json", Token("url rid"), "ERROR_OXMEDIA : LocalRecord: JWT missing 'url' field\n"},
      {"other scheme", Token(R"({"url":"ftp://127.0.0.1/a","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"no scheme", Token(R"({"url":"127.0.0.1/a","rid":"r"})"), "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"port too large", Token(R"({"url":"http://127.0.0.1:65536/a","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"port not a number", Token(R"({"url":"http://127.0.0.1:8x/a","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"no host", Token(R"({"url":"https:///a","rid":"r"})"), "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"port 0", Token(R"({"url":"http://127.0.0.1:0/a","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"path climbing up", Token(R"({"url":"https://127.0.0.1/rec/../../admin","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"path climbing up, encoded", Token(R"({"url":"https://127.0.0.1/rec/%2E%2e/admin","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"path ending in ..", Token(R"({"url":"https://127.0.0.1/rec/..","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      {"path with a . segment", Token(R"({"url":"https://127.0.0.1/./rec","rid":"r"})"),
       "ERROR_OXMEDIA : LocalRecord: URL parse failed\n"},
      // The token becomes a header line.
      {"token with CR LF", Token(R"({"url":"https://127.0.0.1/a","rid":"r"})") + "\r\nX: y",
       "ERROR_OXMEDIA : LocalRecord: JWT parse failed\n"},
      {"token of 3072 characters", Token(R"({"url":"https://127.0.0.1/a","rid":"r"})") + std::string(3072, 'A'),
       "ERROR_OXMEDIA : LocalRecord: JWT parse failed\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = LogCount(c.line);
    EXPECT_EQ(LocalRecord_Start(c.token.c_str()), -1);
    EXPECT_EQ(LogCount(c.line), before + 1);
    EXPECT_EQ(LocalRecord_IsActive(), 0);
    LocalRecord_Stop();  // a token let through must not fail the cases after it
  }
  EXPECT_EQ(LocalRecord_Start(nullptr), -1);
  // Stop without a recording does nothing.
  const int stopping = LogCount("INFO_OXMEDIA : LocalRecord: stopping\n");
  LocalRecord_Stop();
  EXPECT_EQ(LogCount("INFO_OXMEDIA : LocalRecord: stopping\n"), stopping);
}

// Where the chunks go: host, port, path and TLS from the URL.
TEST_F(LocalRecordTest, UploadTargetFromTheUrl) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string path;
    bool secure;
  };
  const Case cases[] = {
      {"https://127.0.0.1/rec", "127.0.0.1", 443, "rec", true},
      {"http://127.0.0.1:8080/a/b", "127.0.0.1", 8080, "a/b", false},
      {"https://127.0.0.1:8443", "127.0.0.1", 8443, "", true},
      {"http://127.0.0.1/", "127.0.0.1", 80, "", false},
      // Dots inside a segment name nothing above it.
      {"https://127.0.0.1/v1.2/..rec/a..b/.x", "127.0.0.1", 443, "v1.2/..rec/a..b/.x", true},
      {"https://127.0.0.1/rec%2fa", "127.0.0.1", 443, "rec%2fa", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(LocalRecord_Start(Token(R"({"url":")" + c.url + R"(","rid":"r"})").c_str()), 0);
    const LocalRecordStats s = LocalRecord_GetStatsForTest();
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.secure, c.secure);
    EXPECT_EQ(s.recordSeq, 4u);  // key, 3B, 3C and time records of chunk 1
    LocalRecord_Stop();
  }
  EXPECT_TRUE(LocalRecord_WaitIdle(30000));
}

// The recording site's own checks of what arrives.
TEST(RecordingSiteTest, AcceptsOnlyNamedChunksWithTheBearer) {
  localservice::RecordingSite site({"tok", "rec/", "", true, ""});
  struct Case {
    const char *path, *bearer, *name;
    const char *status;
  };
  const Case cases[] = {
      {"rec/r1.1.terminated", "Bearer tok", "r1.1.terminated", "200 OK"},
      {"rec/r1.last.terminated", "Bearer tok", "r1.last.terminated", "200 OK"},
      {"rec/r1.1.terminated", "Bearer other", "r1.1.terminated", "401 Unauthorized"},
      {"rec/r1.1.terminated", nullptr, "r1.1.terminated", "401 Unauthorized"},
      {"rec/r1.1.terminated", "Bearer tok", "r1.2.terminated", "400 Bad Request"},
      {"rec/r1.1.terminated", "Bearer tok", nullptr, "400 Bad Request"},
      {"rec/r1.0.terminated", "Bearer tok", "r1.0.terminated", "400 Bad Request"},
      {"rec/r1.x.terminated", "Bearer tok", "r1.x.terminated", "400 Bad Request"},
      {"rec/r1.1", "Bearer tok", "r1.1", "400 Bad Request"},
      {"rec/../r1.1.terminated", "Bearer tok", "../r1.1.terminated", "400 Bad Request"},
      {"rec/a/b.1.terminated", "Bearer tok", "a/b.1.terminated", "400 Bad Request"},
  };
  int accepted = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.name ? c.name : "-"));
    localservice::HttpPost post;
    post.path = c.path;
    if (c.bearer) post.headers["authorization"] = c.bearer;
    if (c.name) post.headers["x-chunk-name"] = c.name;
    post.body = "body";
    localservice::HttpAnswer answer;
    ASSERT_TRUE(site.Answer(post, &answer));
    EXPECT_EQ(answer.status, c.status);
    if (answer.status == "200 OK") ++accepted;
  }
  EXPECT_EQ(site.Received().size(), size_t(accepted));
  localservice::HttpPost elsewhere;
  elsewhere.path = "other/r1.1.terminated";
  localservice::HttpAnswer answer;
  EXPECT_FALSE(site.Answer(elsewhere, &answer));
}

}  // namespace

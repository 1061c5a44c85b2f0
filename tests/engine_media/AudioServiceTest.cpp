/*
 * Drives the audio service without sound devices or a network, one 20 ms frame per call, so hours
 * of timing rules shrink to loops over frame counts. Its outgoing routes are replaced by functions
 * that record into g_reported and g_dc, which the tests then compare with the expected events. The
 * first half covers starting, stopping, coding through the reorder buffer and the silence watch.
 * The second covers the picture pacer, which sends pictures in pieces over a data channel and
 * advances with AU_Encode. Routes are set first, then come AU_Init, AU_SetupCodec and AU_Start.
 */
#include "vuda/codec/audio_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/AudioSynthetic.h"

namespace {

using platform::SyntheticAudioSink;

struct Reported {
  std::vector<int> events;
  int deadParty = 0;
  int cpuStats = 0;
};
// The routes are plain functions without a context argument, so what they record has to live in a
// global.
Reported g_reported;

void RecordEvent(int e) { g_reported.events.push_back(e); }
void RecordDeadParty() { g_reported.deadParty++; }
void RecordCpuStats() { g_reported.cpuStats++; }

class AudioService : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reported = Reported{};
    // The four empty routes belong to the picture pacer; PicturePacer fills them in.
    AU_SetRoutes({RecordEvent, RecordDeadParty, RecordCpuStats, nullptr, nullptr, nullptr, nullptr});
    ASSERT_EQ(AU_Init(), 0);
  }
  void TearDown() override {
    // Closed while the recorders are still installed, and only then are the default routes put
    // back for later tests.
    AU_Close();
    AU_SetRoutes(AU_DefaultRoutes());
  }
  void start(int rate) {
    AU_SetupCodec(rate, 1, 20);
    ASSERT_EQ(AU_Start(), 0);
  }
};

// One 20 ms frame, rate / 50 samples. The phase runs on from frame to frame: at 48 kHz frame 1
// starts at sample 960, so joined frames form one unbroken tone.
std::vector<int16_t> Tone(int rate, int index, double hz) {
  int n = rate / 50;
  std::vector<int16_t> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = int16_t(12000 * std::sin(2 * M_PI * hz * double(index * n + i) / rate));
  return pcm;
}

TEST_F(AudioService, StartAndStopRules) {
  std::vector<int16_t> pcm(960);
  std::vector<uint8_t> out(1500);
  int len = 0;
  // Stopping a service that is not running is an error, while closing it is not.
  EXPECT_EQ(AU_Stop(), -1);
  EXPECT_EQ(AU_Close(), 0);
  EXPECT_EQ(AU_Encode(pcm.data(), out.data(), int(out.size()), &len), -1);
  EXPECT_EQ(AU_GetNextDecodedFrame(pcm.data()), -1);
  start(48000);
  EXPECT_EQ(AU_IsRunning(), 1);
  AU_SetupCodec(16000, 1, 20);  // takes effect at the next start
  EXPECT_EQ(AU_Start(), 0);     // already running: nothing changes
  EXPECT_EQ(AU_Encode(Tone(48000, 0, 440).data(), out.data(), int(out.size()), &len), 0);
  EXPECT_GT(len, 0);
  EXPECT_EQ(AU_Stop(), 0);
  EXPECT_EQ(AU_Stop(), -1);
  EXPECT_EQ(AU_Start(), 0);  // now at 16 kHz: 320-sample frames
  EXPECT_EQ(AU_Encode(Tone(16000, 0, 440).data(), out.data(), int(out.size()), &len), 0);
  EXPECT_LE(len, 480);
  // Packets are ignored while stopped.
  AU_Stop();
  // The call still returns 0, so a packet that comes after the stop is no error for the network
  // side.
  EXPECT_EQ(AU_PostCompressedFrame(out.data(), len, 1), 0);
}

TEST_F(AudioService, EncodeDecodeThroughTheReorderBuffer) {
  for (int rate : {48000, 16000}) {
    SCOPED_TRACE(rate);
    // Initialised again for each rate, because the counts checked at the end are those of a single
    // run of 150 ticks.
    AU_Init();
    start(rate);
    const int n = rate / 50;
    std::vector<float> played;
    std::vector<uint8_t> out(1500);
    // The number wraps to 0 at tick 36, well inside the run.
    uint16_t seq = 65500;  // runs across the wrap of the sequence number
    std::vector<uint8_t> held;
    uint16_t heldSeq = 0;
    for (int tick = 0; tick < 150; ++tick) {
      int len = 0;
      ASSERT_EQ(AU_Encode(Tone(rate, tick, 440).data(), out.data(), int(out.size()), &len), 0);
      // Every 9th packet is lost; every 4th arrives one tick late (after the next one).
      if (tick % 9 != 4) {
        // Packet 1 is held and goes out after packet 2. Packet 21 waits until after 23, because 22
        // is one of the lost ones and nothing is posted on its tick.
        if (tick % 4 == 1) {
          held.assign(out.begin(), out.begin() + len);
          heldSeq = seq;
        } else {
          AU_PostCompressedFrame(out.data(), len, seq);
          if (!held.empty()) {
            AU_PostCompressedFrame(held.data(), int(held.size()), heldSeq);
            held.clear();
          }
        }
      }
      // Reported on each tick, also for lost and held packets, so the silence watch sees a steady
      // stream while the reorder buffer deals with the gaps.
      AU_RTPPktReceived();
      ++seq;
      // The 16 extra samples carry a marker that shows a write past the frame.
      std::vector<int16_t> pcm(size_t(n) + 16, 0x3333);
      ASSERT_EQ(AU_GetNextDecodedFrame(pcm.data()), 0);
      EXPECT_EQ(pcm[size_t(n)], 0x3333);  // one frame, not more
      for (int i = 0; i < n; ++i) played.push_back(float(pcm[size_t(i)]) / 32767.0f);
    }
    // Only the last tenth of a second is measured, 4800 samples at 48 kHz, well after the buffer
    // has filled.
    const size_t window = size_t(rate / 10);
    EXPECT_NEAR(SyntheticAudioSink::DominantFrequency(played.data() + played.size() - window, window, rate), 440, 5);
    AudioStatistics s = AU_GetStatistics();
    EXPECT_EQ(s.decodedFrames, 150u);
    EXPECT_LT(s.framesWithoutAudio, 10u);  // only while the buffer first fills
    EXPECT_GT(s.rxLevel, 3000);
    // The level is the root mean square: a sine with peak 12000 has about 8485.
    EXPECT_NEAR(s.txLevel, 12000 / std::sqrt(2.0), 300);
    AU_Stop();
  }
}

struct DeadPartyCase {
  const char *name;
  int seconds;               // -1: the default threshold
  std::vector<int> postsAt;  // ticks (from 1) at which VUDA_DEADPARTY is posted, up to 700
};

// A second is 50 frames, and the first report comes 49 frames after the threshold: 10 s is 500
// frames and gives 549, 3 s is 150 and gives 199. Reports then repeat each 50 frames until audio
// returns.
TEST_F(AudioService, DeadPartyCadence) {
  const DeadPartyCase cases[] = {
      {"default 10 s: after 549 frames, then every 50", -1, {549, 599, 649, 699}},
      {"3 s: after 199 frames", 3, {199, 249, 299, 349, 399, 449, 499, 549, 599, 649, 699}},
      {"off", 0, {}},
  };
  for (const DeadPartyCase &c : cases) {
    SCOPED_TRACE(c.name);
    AU_Init();
    // Stopping the previous case answers its "lost" with a "back", which would otherwise still be
    // in the list.
    g_reported = Reported{};
    // The first case leaves the setter out, so it runs on the threshold the service starts with.
    if (c.seconds >= 0) AU_SetDeadPartyThreshold(c.seconds);
    start(48000);
    std::vector<int> posts;
    std::vector<int16_t> pcm(960, 7);
    for (int tick = 1; tick <= 700; ++tick) {
      int before = g_reported.deadParty;
      ASSERT_EQ(AU_GetNextDecodedFrame(pcm.data()), 0);
      if (g_reported.deadParty > before) posts.push_back(tick);
      // The buffer starts filled with 7, so the zero on the first tick shows that silence was
      // really written.
      ASSERT_EQ(pcm[0], 0);
    }
    EXPECT_EQ(posts, c.postsAt);
    // "Audio lost" once, at 49 frames without audio.
    EXPECT_EQ(g_reported.events, std::vector<int>{AU_EVENT_AUDIO_LOST});
    // The count runs on through the dead-party reports; posting one does not restart it.
    EXPECT_EQ(AU_GetStatistics().framesWithoutAudio, 700u);
    EXPECT_EQ(g_reported.cpuStats, 1);  // every 500 frames
    AU_Stop();
  }
}

TEST_F(AudioService, AudioLostAndBackPairUp) {
  start(48000);
  std::vector<int16_t> pcm(960);
  auto silentTicks = [&](int n) {
    for (int i = 0; i < n; ++i) AU_GetNextDecodedFrame(pcm.data());
  };
  silentTicks(48);
  AU_RTPPktReceived();  // before 49: nothing was lost
  EXPECT_TRUE(g_reported.events.empty());
  // The packet restarted the count, so it again takes the full 49 frames; the 48 before it no
  // longer matter.
  silentTicks(49);
  EXPECT_EQ(g_reported.events, std::vector<int>{AU_EVENT_AUDIO_LOST});
  AU_RTPPktReceived();  // at 49 (not yet above 50): back answers lost all the same
  // A second packet finds nothing lost and posts no further "back".
  AU_RTPPktReceived();
  EXPECT_EQ(g_reported.events, (std::vector<int>{AU_EVENT_AUDIO_LOST, AU_EVENT_AUDIO_BACK}));
  silentTicks(60);
  AU_Stop();  // stopping never leaves "lost" on
  EXPECT_EQ(g_reported.events, (std::vector<int>{AU_EVENT_AUDIO_LOST, AU_EVENT_AUDIO_BACK, AU_EVENT_AUDIO_LOST,
                                                 AU_EVENT_AUDIO_BACK}));
}

TEST_F(AudioService, StereoCallCentreMode) {
  // The mode is set before the start, where the codec is opened.
  AU_SetCallCenterMode(1);
  start(48000);
  auto left = Tone(48000, 0, 440), right = Tone(48000, 0, 880);
  std::vector<uint8_t> out(1500);
  int len = 0;
  EXPECT_EQ(AU_EncodeStereo(left.data(), right.data(), out.data(), int(out.size()), &len), 0);
  EXPECT_GT(len, 0);
  EXPECT_LE(len, 1280);
  EXPECT_EQ(AU_EncodeStereo(left.data(), nullptr, out.data(), int(out.size()), &len), -1);
  AU_Stop();
  // Never set up: a frame length of 0 is refused.
  AU_Init();
  // Starting without a codec setup succeeds; it is the encode calls that refuse.
  ASSERT_EQ(AU_Start(), 0);
  EXPECT_EQ(AU_Encode(left.data(), out.data(), int(out.size()), &len), -1);
  EXPECT_EQ(AU_EncodeStereo(left.data(), right.data(), out.data(), int(out.size()), &len), -1);
}

// The capture, output and network threads keep going while the engine stops and starts
// the service: no frame uses a codec or buffer being closed or reset.
TEST_F(AudioService, StopAndStartWhileTheAudioThreadsRun) {
  start(48000);
  std::atomic<bool> stop{false};
  std::atomic<int> encoded{0};
  std::thread capture([&] {
    std::vector<uint8_t> out(1500);
    uint16_t seq = 0;
    for (int i = 0; !stop.load(); ++i) {
      int len = 0;
      // Encoding fails while the service is stopped. Such a frame is not posted and uses no
      // sequence number, and the loop simply tries again.
      if (AU_Encode(Tone(48000, i, 440).data(), out.data(), int(out.size()), &len) == 0) {
        encoded++;
        AU_PostCompressedFrame(out.data(), len, seq++);
        AU_RTPPktReceived();
      }
      // Much shorter than the 20 ms of a real frame, so that several calls fall into each 2 ms
      // between restarts.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread output([&] {
    std::vector<int16_t> pcm(960);
    while (!stop.load()) {
      int r = AU_GetNextDecodedFrame(pcm.data());
      // Both results are right here: a frame, or a refusal because the service is stopped at that
      // moment.
      EXPECT_TRUE(r == 0 || r == -1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    AU_Stop();
    AU_Start();
  }
  stop = true;
  // Both threads use local variables of this test, so they must end before it returns.
  capture.join();
  output.join();
  EXPECT_GT(encoded.load(), 0);
}

// ---- picture pacer ------------------------------------------------------------------------

struct FakeDataChannel {
  // Frames from one piece to the next, handed to the pacer by DcAllocate.
  int pacing = 1;
  std::vector<std::string> pieces;  // what was sent, header bytes included
  // Runs parallel to pieces: the frame during which each one left.
  std::vector<int> sentAtFrame;
  // Counted by encodeUntilDone, one step before each encode, so the first frame is 1.
  int frame = 0;
  int failures = 0;  // the next sends that fail, with `error`
  int error = EAGAIN;
  int released = 0;
  int completed = 0;
};
FakeDataChannel g_dc;

int DcAllocate() { return g_dc.pacing; }
void DcRelease() { g_dc.released++; }
int DcSend(const uint8_t *data, int length) {
  if (g_dc.failures > 0) {
    // A failed attempt uses up one failure and is not recorded, so pieces holds only what got
    // through.
    g_dc.failures--;
    return g_dc.error;
  }
  g_dc.pieces.emplace_back(reinterpret_cast<const char *>(data), size_t(length));
  g_dc.sentAtFrame.push_back(g_dc.frame);
  return 0;
}
void DcComplete() { g_dc.completed++; }

// Entries of the given picture sizes, then the end entry.
std::vector<uint8_t> Stream(const std::vector<uint32_t> &sizes) {
  std::vector<uint8_t> s;
  for (uint32_t size : sizes) {
    // An entry is 3 bytes of room, as many as a piece's header has, then a 4-byte length and the
    // picture.
    s.insert(s.end(), 3, 0);
    uint8_t len[4];
    std::memcpy(len, &size, 4);
    s.insert(s.end(), len, len + 4);
    // The pattern depends on position and size, so bytes that are shifted or taken from another
    // picture show.
    for (uint32_t i = 0; i < size; ++i) s.push_back(uint8_t(i * 7 + size));
  }
  // The end entry is the same 3 bytes of room followed by a length of 0.
  s.insert(s.end(), 7, 0);
  return s;
}

// Adds the fake data channel to the audio fixture. The pacer has no clock of its own: it moves
// only when a frame is encoded, which is why the service has to be running.
class PicturePacer : public AudioService {
 protected:
  void SetUp() override {
    AudioService::SetUp();
    g_dc = FakeDataChannel{};
    // Replaces the routes set by the base fixture after AU_Init but before the start.
    AU_SetRoutes({RecordEvent, RecordDeadParty, RecordCpuStats, DcAllocate, DcRelease, DcSend, DcComplete});
    start(48000);
  }
  // Encodes frames until the stream ends (or `limit` frames).
  void encodeUntilDone(int limit = 200) {
    auto pcm = Tone(48000, 0, 440);
    std::vector<uint8_t> out(1500);
    int len;
    // The pacer clears its stream pointer when it is done. The limit keeps a stream that never
    // ends from hanging the test.
    for (int i = 0; i < limit && AU_GetDataChannelStream(); ++i) {
      g_dc.frame++;
      ASSERT_EQ(AU_Encode(pcm.data(), out.data(), int(out.size()), &len), 0);
    }
  }
};

// A piece is at most 2501 bytes, 3 of header and 2498 of content, and the length field counts as
// content. 4992 + 4 fills two pieces exactly, 2494 + 4 fills one, and 2495 + 4 leaves a single
// byte for a second piece of 4. A capital letter means that more of the picture follows, a small
// one that it ends here; J and j mark JPEG.
TEST_F(PicturePacer, PieceSizesAndLetters) {
  struct Case {
    const char *name;
    std::vector<uint32_t> pictures;
    int jpeg;
    std::vector<std::pair<char, size_t>> pieces;  // letter, size
  };
  const Case cases[] = {
      {"4992 bytes: one full piece and a final one", {4992}, 0, {{'F', 2501}, {'f', 2501}}},
      {"100 bytes: one final piece", {100}, 0, {{'f', 107}}},
      {"exactly one piece of room (2494 bytes)", {2494}, 1, {{'j', 2501}}},
      {"one byte more (2495 bytes)", {2495}, 1, {{'J', 2501}, {'j', 4}}},
      {"two pictures", {100, 3000}, 0, {{'f', 107}, {'F', 2501}, {'f', 509}}},
      {"empty stream", {}, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_dc.pieces.clear();
    g_dc.completed = g_dc.released = 0;
    auto stream = Stream(c.pictures);
    // The expected bytes come from a copy made before the pacer gets the buffer, so they hold even
    // if it writes into it.
    auto original = stream;
    ASSERT_EQ(AU_SetDataChannelStream(stream.data(), 0x21, c.jpeg), 0);
    encodeUntilDone();
    EXPECT_EQ(AU_GetDataChannelStream(), nullptr);
    // The completion and the release come exactly once per stream, also for an empty one.
    EXPECT_EQ(g_dc.completed, 1);
    EXPECT_EQ(g_dc.released, 1);
    ASSERT_EQ(g_dc.pieces.size(), c.pieces.size());
    // Each picture arrives as [length][bytes] once the 3 header bytes are taken off.
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string &p = g_dc.pieces[i];
      EXPECT_EQ(p[0], '#');
      EXPECT_EQ(uint8_t(p[1]), 0x21);
      EXPECT_EQ(p[2], c.pieces[i].first);
      EXPECT_EQ(p.size(), c.pieces[i].second);
      joined += p.substr(3);
    }
    std::string want;
    for (size_t at = 0, k = 0; k < c.pictures.size(); ++k) {
      // Skips the 3 bytes of room and takes the length with the picture. With sizes 100 and 3000
      // the second entry starts at 107.
      want.append(reinterpret_cast<const char *>(original.data()) + at + 3, 4 + c.pictures[k]);
      at += 7 + c.pictures[k];
    }
    EXPECT_EQ(joined, want);
  }
}

TEST_F(PicturePacer, Cadence) {
  struct Case {
    int pacing;
    std::vector<int> frames;  // frames at which pieces leave
  };
  // The first piece waits a full interval too, so a pacing of 3 sends at 3, 6 and 9. A pacing of 0
  // behaves like 1.
  for (const Case &c : {Case{3, {3, 6, 9}}, Case{1, {1, 2, 3}}, Case{0, {1, 2, 3}}}) {
    SCOPED_TRACE(c.pacing);
    g_dc = FakeDataChannel{};
    g_dc.pacing = c.pacing;
    auto stream = Stream({6000});  // three pieces
    AU_SetDataChannelStream(stream.data(), 0, 0);
    encodeUntilDone();
    EXPECT_EQ(g_dc.sentAtFrame, c.frames);
  }
  // A new pacing value applies from the next reload.
  g_dc = FakeDataChannel{};
  g_dc.pacing = 1;
  auto stream = Stream({8000});  // four pieces
  AU_SetDataChannelStream(stream.data(), 0, 0);
  AU_DCPacerUpdate(2);
  encodeUntilDone();
  // The count of 1 loaded with the stream still runs out at frame 1; from then on the new value of
  // 2 spaces the pieces.
  EXPECT_EQ(g_dc.sentAtFrame, (std::vector<int>{1, 3, 5, 7}));
}

TEST_F(PicturePacer, SendFailures) {
  // Busy: the same piece at the next step.
  g_dc.failures = 2;
  g_dc.error = EAGAIN;
  auto stream = Stream({3000});
  AU_SetDataChannelStream(stream.data(), 0, 0);
  encodeUntilDone();
  ASSERT_EQ(g_dc.pieces.size(), 2u);
  // The attempts at frames 1 and 2 fail as busy, so the two pieces leave at 3 and 4.
  EXPECT_EQ(g_dc.sentAtFrame, (std::vector<int>{3, 4}));
  // The first piece that gets through still begins with the length field, so the failed attempts
  // did not move the read position.
  EXPECT_EQ(g_dc.pieces[0].substr(3, 4), std::string(reinterpret_cast<const char *>(stream.data()) + 3, 4));
  EXPECT_EQ(g_dc.completed, 1);
  // Any other failure ends the stream, released and without the completion event.
  g_dc = FakeDataChannel{};
  g_dc.failures = 1;
  g_dc.error = EPIPE;
  auto second = Stream({3000});
  AU_SetDataChannelStream(second.data(), 0, 0);
  encodeUntilDone();
  EXPECT_EQ(AU_GetDataChannelStream(), nullptr);
  EXPECT_TRUE(g_dc.pieces.empty());
  EXPECT_EQ(g_dc.released, 1);
  EXPECT_EQ(g_dc.completed, 0);
  // A length no producer writes (above 2 MiB) ends it the same way.
  g_dc = FakeDataChannel{};
  auto bogus = Stream({10});
  // Adding the 4 bytes of the length field to this value wraps to 0 in 32 bits, so a limit applied
  // to such a sum would not catch it.
  uint32_t huge = 0xFFFFFFFC;
  std::memcpy(bogus.data() + 3, &huge, 4);
  AU_SetDataChannelStream(bogus.data(), 0, 0);
  encodeUntilDone();
  EXPECT_EQ(AU_GetDataChannelStream(), nullptr);
  EXPECT_TRUE(g_dc.pieces.empty());
  // The channel is released once here as well, although nothing was sent.
  EXPECT_EQ(g_dc.released, 1);
}

}  // namespace

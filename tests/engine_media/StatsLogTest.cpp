/*
 * Checks the bytes of the statistics records in the media log and the call event that goes with
 * them. The fixture freezes the engine clock and resets the log, stats block and counters; a test
 * then sets inputs, calls BWS_Log or BWS_UpdateCPUStats, and compares the closed chunk or the
 * collected events. The sink lambda captures nothing, so it reaches the fixture's vector through
 * g_Events, which must be set before the sink is installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform_dependent/src/pluginmac/processor.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/mediastats.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
  int code, v1, v2;
};
std::vector<Event> *g_Events;

class StatsLog : public ::testing::Test {
 protected:
  // Records hold only the low 16 bits of the time, little-endian; the 5 above them must not
  // appear.
  static constexpr uint64_t kNow = 0x00051234;  // records carry 34 12
  std::vector<Event> events;
  BWS_StatsBlock *stats = BWS_GetStats();
  std::unique_ptr<BWS_Counter[]> counters = std::make_unique<BWS_Counter[]>(BWS_COUNTERS);

  void SetUp() override {
    EngineClock_SetMs(kNow);
    MediaLog_Reset();
    BWS_ResetStats(stats);
    for (int i = 0; i < BWS_COUNTERS; ++i) BWS_ResetCounter(&counters[i]);
    g_Events = &events;
    BWS_SetCallEventSink([](int code, int v1, int v2) { g_Events->push_back({code, v1, v2}); });
  }
  void TearDown() override {
    BWS_SetCallEventSink(nullptr);
    EngineClock_UseSystem();
  }
  static Bytes Close() {
    const MediaLog_Closed_t c = MediaLog_CloseChunk(0);
    return Bytes(c.chunk, c.chunk + c.len);
  }
};

TEST_F(StatsLog, RecordLayout) {
  // Totals 1..12 x 0x01010101; video in 1000 bytes over 48 ms (span 32 ms): 250,000 bit/s.
  for (int i = 0; i < BWS_COUNTERS; ++i) counters[i].total = 0x01010101u * (i + 1);
  // 400 bytes of audio over the same 32 ms give 100,000 bit/s. The totals are assigned after each
  // update, so the expected record does not depend on what the update adds.
  BWS_Update(&counters[BWS_VIDEO_IN], 1000, kNow - 48);
  counters[BWS_VIDEO_IN].total = 0x03030303u;
  BWS_Update(&counters[BWS_AUDIO_OUT], 400, kNow - 48);
  counters[BWS_AUDIO_OUT].total = 0x02020202u;
  stats->recvWidth = 640;
  stats->recvHeight = 360;
  stats->sentWidth = 1280;
  stats->sentHeight = 720;
  // The record holds whole numbers, rounded to nearest: 29.6 becomes 30, 15.4 becomes 15 and 7.5
  // becomes 8.
  stats->frameRate[0] = 29.6f;  // received
  stats->frameRate[1] = 15.4f;
  stats->frameRate[2] = 7.5f;
  stats->audioLevelIn = 300.4f;
  stats->audioLevelOut = 1000.6f;
  stats->brightness = 0xBEEF;
  BWS_Log(counters.get(), stats, 1, 4800);  // a conference-server call; peer jitter 4800 / 48 = 100 ms

  // Record type, two time bytes, then one 32-bit total per counter, so counter i starts at offset
  // 3 + 4 * i.
  Bytes want = {139, 0x34, 0x12};
  for (int i = 0; i < BWS_COUNTERS; ++i) {
    const uint8_t b = static_cast<uint8_t>(i + 1);
    want.insert(want.end(), {b, b, b, b});
  }
  const Bytes rates = {
      128, 0x34, 0x12, 0, 0, 0, 0, 0xA0, 0x86, 0x01, 0x00,        // audio: in 0, out 100,000
      129, 0x34, 0x12, 0x90, 0xD0, 0x03, 0x00, 0, 0, 0, 0,        // video: in 250,000, out 0
      131, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0,                    // passive video
      132, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0,                    // share
      133, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0,                    // DTLS
      134, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0,                    // other
      136, 0x34, 0x12, 0x80, 0x02, 0x68, 0x01, 0x00, 0x05, 0xD0, 0x02, 8, 15, 30,  // sizes; frame rates reversed
      0xAA, 9, 'P', 0x34, 0x12, 0x2C, 0x01, 0xE9, 0x03, 0xEF, 0xBE,  // levels 300, 1001; brightness
  };
  want.insert(want.end(), rates.begin(), rates.end());
  want[3 + 4 * BWS_AUDIO_OUT] = want[4 + 4 * BWS_AUDIO_OUT] = want[5 + 4 * BWS_AUDIO_OUT] =
      want[6 + 4 * BWS_AUDIO_OUT] = 2;
  for (int k = 0; k < 4; ++k) want[3 + 4 * BWS_VIDEO_IN + k] = 3;
  const Bytes got = Close();
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
    if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
      ADD_FAILURE() << "first difference at " << i;
      break;
    }
  // The media-log reader (and so dumpread and the page's media log) walks every record.
  EXPECT_EQ(MediaLog_Walk(got.data(), static_cast<uint32_t>(got.size()), nullptr, nullptr), got.size());
  EXPECT_EQ(stats->totalInRate.load(), 250000);
  EXPECT_EQ(stats->totalOutRate.load(), 100000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, CALL_MEDIA_STATS);
  // The top byte is the rounded frameRate[1], 15, and the low bits are the peer jitter in
  // milliseconds.
  EXPECT_EQ(events[0].v1, 15 << 24 | 100);
  EXPECT_EQ(events[0].v2, 250000);
}

TEST_F(StatsLog, OnlyConferenceServerCallsReport) {
  // No event may come from these three values; the layout test covers 1, which sends one.
  for (int conference : {0, 2, 3}) BWS_Log(counters.get(), stats, conference, 0);  // none, mirror test
  EXPECT_TRUE(events.empty());
}

TEST_F(StatsLog, ProcessorLoad) {
  // 42.5 percent must round up to 43; cutting it off would give 42.
  OxMedia_CPU_Load_Avg = 10880;  // 0.425 of 25600
  BWS_UpdateCPUStats(stats);
  EXPECT_EQ(stats->cpuLoad.load(), 43);
  const Bytes got = Close();
  EXPECT_EQ(got, (Bytes{135, 0x34, 0x12, 43}));
  EXPECT_EQ(MediaLog_Walk(got.data(), static_cast<uint32_t>(got.size()), nullptr, nullptr), got.size());
  // The load average is a global that outlives the fixture, so the processor state is reset for
  // later tests.
  PROC_ResetForTest();
}

}  // namespace

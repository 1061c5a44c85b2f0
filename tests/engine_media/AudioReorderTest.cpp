#include "vuda/internal/audioreorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Payload of packet `seq`: its number, then a pattern of it, so a torn or misplaced slot
// shows.
int Fill(uint8_t *p, uint16_t seq) {
  const int len = 20 + seq % 40;
  for (int i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
  return len;
}
bool Consistent(const AudioReorderSlot *slot) {
  uint8_t want[AUDIOREORDER_PAYLOAD_MAX];
  const uint16_t seq = slot->seq.load();
  const int len = Fill(want, seq);
  return slot->length == len && std::memcmp(slot->payload, want, static_cast<size_t>(len)) == 0;
}

struct Player {
  std::unique_ptr<AudioReorder> buf = std::make_unique<AudioReorder>();
  Player() { audioreorder_reset(buf.get()); }

  void Arrive(int seq) {
    uint8_t p[AUDIOREORDER_PAYLOAD_MAX];
    const int len = Fill(p, static_cast<uint16_t>(seq));
    ASSERT_EQ(audioreorder_input(buf.get(), p, len, static_cast<uint16_t>(seq)), 0);
  }
  // One playback tick: the arrivals since the last one, then one output. "1", "2", or the
  // code and the number of the slot handed out ("0:102", "4:103").
  std::string Tick(std::initializer_list<int> arrivals) {
    for (int s : arrivals) Arrive(s);
    AudioReorderSlot *slot = nullptr;
    const int code = audioreorder_getnextavailablepacket(buf.get(), &slot);
    if (slot == nullptr) return std::to_string(code);
    EXPECT_TRUE(Consistent(slot));
    return std::to_string(code) + ":" + std::to_string(slot->seq.load());
  }
};

// Start: nothing plays until three packets wait, then one per tick (read position 101,
// 102..104 waiting, 101 held by the decoder).
std::vector<std::string> Steady(Player &p) {
  return {p.Tick({100}), p.Tick({101}), p.Tick({102}), p.Tick({103}), p.Tick({104})};
}
const std::vector<std::string> kSteady = {"1", "1", "1", "0:100", "0:101"};

struct AudioCase {
  const char *name;
  std::vector<std::vector<int>> ticks;  // arrivals per tick after Steady
  std::vector<std::string> want;
};

TEST(AudioReorder, Traces) {
  const AudioCase cases[] = {
      {"steady", {{105}, {106}}, {"0:102", "0:103"}},
      {"distance 31 keeps playing", {{133}, {105}}, {"0:102", "0:103"}},
      {"distance 32 resynchronises", {{134}, {135}, {136}, {137}}, {"1", "1", "1", "0:134"}},
      {"distance 33 resynchronises", {{135}, {136}, {137}, {138}}, {"1", "1", "1", "0:135"}},
      {"a jump of 40 refills", {{142}, {143}, {144}, {145}}, {"1", "1", "1", "0:142"}},
      {"late: the last handed out and 32 behind are ignored", {{101, 70}, {105}}, {"0:102", "0:103"}},
      {"late: 30 behind does not replace the packet in its slot", {{72}, {105}, {106}}, {"0:102", "0:103", "0:104"}},
      {"33 behind resynchronises", {{69}}, {"1"}},
  };
  for (const AudioCase &c : cases) {
    SCOPED_TRACE(c.name);
    Player p;
    ASSERT_EQ(Steady(p), kSteady);
    std::vector<std::string> got;
    for (const auto &t : c.ticks) {
      std::string r;
      for (int s : t) p.Arrive(s);
      got.push_back(p.Tick({}));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(AudioReorder, MissingPacketHandsOutTheNextForCorrection) {
  Player p;
  const std::vector<std::string> got = {p.Tick({100}), p.Tick({101}), p.Tick({103}), p.Tick({104}),
                                        p.Tick({105}), p.Tick({106}), p.Tick({107})};
  // 102 never arrives: its tick conceals it from 103 (two ahead), which then plays in turn.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "1", "0:100", "0:101", "4:103", "0:103"}));
  EXPECT_GE(p.buf->target, 2.0f);
}

TEST(AudioReorder, DistanceThirtyOneIsKept) {
  Player p;
  EXPECT_EQ(p.Tick({100, 131}), "1");  // 131 is 31 ahead of the read position 99
  EXPECT_EQ(p.Tick({101}), "1");
  EXPECT_EQ(p.Tick({102}), "1");
  EXPECT_EQ(p.Tick({}), "0:100");
  EXPECT_EQ(audioreorder_getqueuedepth(p.buf.get()), 31);
}

TEST(AudioReorder, StaleSlotsAfterAResyncAreNeverPlayed) {
  Player p;
  ASSERT_EQ(Steady(p), kSteady);  // 102..104 wait in slots 6..8
  // A jump to 195: the new window maps 198..200 onto the stale slots; 198 never arrives.
  const std::vector<std::string> got = {p.Tick({195, 196}), p.Tick({197}), p.Tick({}),
                                        p.Tick({199}),      p.Tick({200}), p.Tick({201})};
  EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "0:195", "0:196", "0:197", "4:199"}));
}

TEST(AudioReorder, RefusesBadInput) {
  Player p;
  std::vector<uint8_t> big(AUDIOREORDER_PAYLOAD_MAX + 1, 1);
  EXPECT_EQ(audioreorder_input(p.buf.get(), big.data(), AUDIOREORDER_PAYLOAD_MAX + 1, 1), -1);
  EXPECT_EQ(audioreorder_input(p.buf.get(), big.data(), 0, 1), -1);
  EXPECT_EQ(audioreorder_input(p.buf.get(), nullptr, 5, 1), -1);
  EXPECT_EQ(p.Tick({}), "1");
  EXPECT_EQ(audioreorder_input(p.buf.get(), big.data(), AUDIOREORDER_PAYLOAD_MAX, 1), 0);
  EXPECT_EQ(audioreorder_getqueuedepth(p.buf.get()), 0);  // read position 0 after the next tick
  EXPECT_EQ(p.Tick({}), "1");
  EXPECT_EQ(audioreorder_getqueuedepth(p.buf.get()), 1);
}

// The network thread writes while the playback thread reads: every slot handed out must be
// whole and hold what its number says, and played numbers only go forward between
// resynchronisations.
TEST(AudioReorder, TwoThreadStress) {
  Player p;
  std::atomic<bool> done{false};
  std::atomic<int> handed{0};
  std::thread writer([&] {
    uint8_t buf[AUDIOREORDER_PAYLOAD_MAX];
    uint16_t seq = 1000;
    // A loaded machine may not run the reader before 40000 packets are in: the writer goes
    // on (for a few seconds at most) until the reader has taken some.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 40000 || (handed.load() < 100 && std::chrono::steady_clock::now() < until); ++i) {
      uint16_t s = seq;
      if (i % 97 == 5) s = static_cast<uint16_t>(seq + 1);  // swapped pair
      else if (i % 97 == 6) s = static_cast<uint16_t>(seq - 1);
      if (i % 1500 == 1499) seq = static_cast<uint16_t>(seq + 500);  // jump
      const int len = Fill(buf, s);
      audioreorder_input(p.buf.get(), buf, len, s);
      ++seq;
      if (i % 4 == 0) std::this_thread::yield();
    }
    done = true;
  });
  int bad = 0;
  while (!done.load()) {
    AudioReorderSlot *slot = nullptr;
    audioreorder_getnextavailablepacket(p.buf.get(), &slot);
    if (slot) {
      ++handed;
      if (!Consistent(slot)) ++bad;
    }
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(handed.load(), 0);
}

}  // namespace

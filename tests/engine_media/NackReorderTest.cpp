/*
 * Checks the receive-side reorder buffer by comparing text traces. Packets go in by arrival order,
 * and the buffer's callbacks and the packets it hands back are appended to one string, so a single
 * comparison covers what was requested, what was delivered and how the two interleave. The table
 * test walks through gaps, number wrap and resynchronisation. The later tests cover repeated
 * requests, two packets competing for one slot, and refused input.
 */
#include "vuda/internal/nackreorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One arriving packet; key = it starts a key frame.
struct In {
  int seq;
  int key = 0;
};
// The end is tested after the push, so from == to gives one packet and Range(65533, 2) gives
// 65533, 65534, 65535, 0, 1, 2. Both ends must lie in 0..65535, or the loop never meets `to`.
std::vector<In> Range(int from, int to) {  // from..to inclusive, modulo 65536
  std::vector<In> v;
  for (int s = from;; s = (s + 1) & 0xFFFF) {
    v.push_back({s});
    if (s == to) break;
  }
  return v;
}
std::vector<In> Cat(std::initializer_list<std::vector<In>> parts) {
  std::vector<In> v;
  for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Feeds packets as the receive path does (input, then take every packet now in order) and
// writes what happens: "N11,13" a NACK list, "K" a key-frame request, "12" a delivered
// packet, "12r" delivered ending a resynchronisation, "12s" after skipped packets.
struct Trace {
  std::unique_ptr<NackReorder> buf = std::make_unique<NackReorder>();
  std::string out;

  // The buffer keeps `this` as callback context, so a Trace must stay at its address while packets
  // are fed.
  Trace(int threshold, int resync) {
    nackreorder_reset(buf.get(), &Trace::Callback, this);
    nackreorder_setkfthreshold(buf.get(), threshold, resync);
  }
  // A null list is the key-frame request; otherwise `count` numbers are written in the order
  // given.
  static void Callback(void *ctx, const uint16_t *list, int count) {
    auto *t = static_cast<Trace *>(ctx);
    if (list == nullptr) {
      t->out += "K ";
      return;
    }
    t->out += "N";
    for (int i = 0; i < count; ++i) t->out += (i ? "," : "") + std::to_string(list[i]);
    t->out += " ";
  }
  Trace &Feed(const std::vector<In> &packets) {
    for (const In &p : packets) {
      // The payload carries its own number, low byte first, so a slot holding another packet's
      // bytes shows up at delivery: 300 is stored as 0x2C, 0x01 and read back as 0x2C | 0x01 << 8.
      const uint8_t payload[3] = {static_cast<uint8_t>(p.seq), static_cast<uint8_t>(p.seq >> 8), 0x5A};
      EXPECT_EQ(nackreorder_input(buf.get(), payload, sizeof payload, static_cast<uint16_t>(p.seq), 0, p.key), 0);
      // Declared outside the drain loop, so a trace such as "48r 49" relies on the getter
      // rewriting both flags on every call.
      int resynced = 0, skipped = 0;
      while (NackReorderSlot *slot = nackreorder_getnextavailablepacket(buf.get(), &resynced, &skipped)) {
        EXPECT_EQ(slot->payload[0] | slot->payload[1] << 8, slot->seq);
        out += std::to_string(slot->seq) + (resynced ? "r" : "") + (skipped ? "s" : "") + " ";
      }
    }
    return *this;
  }
};

// Every number keeps its trailing space, as in Feed, so expected pieces can be joined with plain
// +.
std::string Join(const std::vector<int> &seqs) {
  std::string s;
  for (int v : seqs) s += std::to_string(v) + " ";
  return s;
}
std::string Seq(int from, int to) {
  std::vector<int> v;
  for (int s = from;; s = (s + 1) & 0xFFFF) {
    v.push_back(s);
    if (s == to) break;
  }
  return Join(v);
}

struct NackCase {
  const char *name;
  // A gap counts the missing numbers: 10 after 5 lacks 6..9, a gap of 4. Up to 3 only waits; from
  // 4 on, a gap below the threshold is NACKed and a larger jump asks for a key frame. With resync
  // 1 delivery then waits for that key frame, with 0 it resumes at the new packet.
  int threshold, resync;
  std::vector<In> in;
  std::string want;
};

TEST(NackReorder, Traces) {
  const NackCase cases[] = {
      {"gap of one waits, gap of five NACKs the missing once", 32, 1,
       Cat({Range(1, 10), {{12}, {16}, {17}, {11}, {13}, {14}, {15}}}),
       Seq(1, 10) + "N11,13,14,15 11 12 13 14 15 16 17 "},
      {"first packet 0", 32, 1, Range(0, 3), Seq(0, 3)},
      {"wrap 65533..2 in order", 32, 1, Range(65533, 2), Seq(65533, 2)},
      {"wrap with reordering: NACK list crosses 65535 -> 0", 32, 1,
       Cat({Range(65530, 65532), {{2}, {65533}, {65534}, {65535}, {0}, {1}}}),
       Seq(65530, 65532) + "N65533,65534,65535,0,1 " + Seq(65533, 2)},
      {"threshold 0: a gap of 4 asks for a key frame, no NACK", 0, 1,
       Cat({Range(1, 5), {{10}, {11}, {12, 1}, {13}}}), Seq(1, 5) + "K 12r 13 "},
      {"threshold 0: a gap of 3 only waits", 0, 1, Cat({Range(1, 5), {{9}, {6}, {7}, {8}}}), Seq(1, 9)},
      {"threshold 32: a gap of 3 only waits", 32, 1, Cat({Range(1, 5), {{9}, {6}, {7}, {8}}}), Seq(1, 9)},
      {"threshold 32: a gap of 4 is NACKed", 32, 1, Cat({Range(1, 5), {{10}, {6}, {7}, {8}, {9}}}),
       Seq(1, 5) + "N6,7,8,9 " + Seq(6, 10)},
      {"threshold 32: a gap of 31 is NACKed", 32, 1, Cat({{{1}, {33}}}), "1 N" + [] {
         // 33 after 1 lacks 2..32, which is 31 numbers, one below the threshold.
         std::string s;
         for (int n = 2; n <= 32; ++n) s += (n > 2 ? "," : "") + std::to_string(n);
         return s;
       }() + " "},
      {"threshold 32, resync on: a jump of 40 waits for a key frame", 32, 1,
       Cat({Range(1, 5), {{46}, {47}, {48, 1}, {49}}}), Seq(1, 5) + "K 48r 49 "},
      {"threshold 32, resync on: skipped packets before the key frame", 32, 1,
       Cat({Range(1, 5), {{46}, {47}, {49}, {48, 1}, {50}}}), Seq(1, 5) + "K 48r 49 50 "},
      {"threshold 32, resync off: a jump resumes at once", 32, 0, Cat({Range(1, 5), Range(46, 48)}),
       Seq(1, 5) + "K " + Seq(46, 48)},
      {"threshold 48, resync off: a jump of 60 resumes at the new packet", 48, 0, Cat({Range(1, 5), Range(66, 67)}),
       Seq(1, 5) + "K 66 67 "},
      {"threshold 48: a gap of 47 is NACKed, at most 32 numbers", 48, 0, {{1}, {49}}, "1 N" + [] {
         // 49 after 1 lacks 2..48, 47 numbers, but the list ends at 33 because 2..33 already makes
         // 32.
         std::string s;
         for (int n = 2; n <= 33; ++n) s += (n > 2 ? "," : "") + std::to_string(n);
         return s;
       }() + " "},
      {"a jump onto 0 without a key frame resumes at 0 (resync off)", 32, 0, Cat({Range(100, 101), Range(0, 2)}),
       "100 101 K 0 1 2 "},
      {"a jump onto 0 starting a key frame", 32, 1, Cat({Range(100, 101), {{0, 1}, {1}}}), "100 101 0 1 "},
      {"resync on, a jump onto 65535 then key frame 0", 32, 1, Cat({Range(100, 101), {{65535}, {0, 1}, {1}}}),
       "100 101 K 0r 1 "},
      {"a key frame that jumps needs no request", 32, 1, Cat({Range(1, 3), {{50, 1}, {51}}}), "1 2 3 50 51 "},
      {"a packet 10 behind is stored and ignored", 32, 1, Cat({Range(1, 20), {{10}}, Range(21, 22)}), Seq(1, 22)},
  };
  for (const NackCase &c : cases) {
    SCOPED_TRACE(c.name);
    Trace t(c.threshold, c.resync);
    t.Feed(c.in);
    EXPECT_EQ(t.out, c.want);
  }
}

TEST(NackReorder, RequestedFlagAndOneRequestPerMissingNumber) {
  Trace t(32, 1);
  t.Feed(Range(1, 10));
  EXPECT_EQ(nackreorder_getnackrequested(t.buf.get()), 0);
  // At 20 the gap from the last delivered packet, 10, is 9, yet only 17, 18 and 19 are listed,
  // since 11..14 were requested when 15 came.
  t.Feed({{15}, {16}, {20}});
  EXPECT_EQ(t.out, Seq(1, 10) + "N11,12,13,14 N17,18,19 ");
  EXPECT_EQ(nackreorder_getnackrequested(t.buf.get()), 1);
  nackreorder_reset(t.buf.get(), &Trace::Callback, &t);
  EXPECT_EQ(nackreorder_getnackrequested(t.buf.get()), 0);
}

TEST(NackReorder, LatePacketDoesNotDestroyOneWaiting) {
  // Threshold 48: 30 waits ahead of the delivery point (gap 29, NACKed); a packet 64 behind
  // it shares its slot.
  Trace t(48, 0);
  t.Feed({{100}, {130}});
  // Drops the "100" and the NACK list, leaving only deliveries to compare.
  t.out.clear();
  t.Feed({{66}});  // 130 - 64: up to 64 behind, so "stored" - but not over 130
  t.Feed(Range(101, 129));
  // Had 66 replaced 130 in their common slot, the trace would stop at 129.
  EXPECT_EQ(t.out, Seq(101, 130));
}

TEST(NackReorder, RefusesBadInput) {
  Trace t(32, 1);
  // One byte over the limit, so the oversized length still describes real memory.
  std::vector<uint8_t> big(NACKREORDER_PAYLOAD_MAX + 1, 1);
  EXPECT_EQ(nackreorder_input(t.buf.get(), big.data(), NACKREORDER_PAYLOAD_MAX + 1, 5, 0, 0), -1);
  EXPECT_EQ(nackreorder_input(t.buf.get(), big.data(), 0, 5, 0, 0), -1);
  EXPECT_EQ(nackreorder_input(t.buf.get(), nullptr, 10, 5, 0, 0), -1);
  // Shows that the refused packets left nothing to deliver, and that both flag pointers may be
  // null.
  EXPECT_EQ(nackreorder_getnextavailablepacket(t.buf.get(), nullptr, nullptr), nullptr);
  // The exact maximum length is accepted, and as the first packet it is deliverable at once.
  EXPECT_EQ(nackreorder_input(t.buf.get(), big.data(), NACKREORDER_PAYLOAD_MAX, 5, 1, 1), 0);
  NackReorderSlot *slot = nackreorder_getnextavailablepacket(t.buf.get(), nullptr, nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->length, NACKREORDER_PAYLOAD_MAX);
  EXPECT_EQ(slot->moreFragments, 1);
  EXPECT_EQ(slot->keyFrame, 1);
}

}  // namespace

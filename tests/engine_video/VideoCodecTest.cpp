// The two video codecs: packetisers and depacketisers against the payload formats, the
// encode-decode loop, and frames that do not fit the buffers they are given.
#include <gtest/gtest.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <numeric>

#include "VideoTestUtil.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/h264_codec.h"
#include "vuda/codec/picture_limits.h"
#include "vuda/codec/vp8_codec.h"

using vt::Bytes;

namespace {

Bytes Seq(int n) {
  Bytes b(static_cast<size_t>(n));
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

std::vector<int> Sizes(const std::vector<Bytes> &ps, int header) {
  std::vector<int> out;
  for (auto &p : ps) out.push_back(int(p.size()) - header);
  return out;
}

// ---- encoder threads ----

// One thread wherever one keeps the frame rate: the call's stream up to 1280x720, the share
// up to 15 pictures a second; a second only beyond that on 4 or more cores.
TEST(EncoderThreads, SecondThreadOnlyWhereOneCannotKeepTheRate) {
  struct Case {
    int w, h, cores, threads;
  } cases[] = {
      {320, 180, 8, 1},   {640, 360, 8, 1},   {640, 480, 8, 1},    {1280, 720, 8, 1},
      {720, 1280, 8, 1},  {1281, 720, 8, 2},  {1280, 721, 4, 2},   {1920, 1080, 4, 2},
      {1080, 1920, 8, 2}, {1920, 1080, 3, 1}, {1920, 1080, 1, 1},  {0, 0, 8, 1},
      {-1920, 1080, 8, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(VpxEncoderThreadsFor(c.w, c.h, c.cores), c.threads) << c.w << "x" << c.h << " on " << c.cores;

  struct ShareCase {
    int w, h, fps, cores, threads;
  } shares[] = {
      {1920, 1080, 5, 8, 1},  {3840, 2160, 15, 8, 1}, {1920, 1080, 16, 8, 2}, {1920, 1080, 20, 4, 2},
      {1920, 1080, 20, 3, 1}, {640, 480, 20, 8, 2},   {639, 480, 20, 8, 1},   {640, 479, 30, 8, 1},
      {0, 0, 20, 8, 1},       {1920, -1080, 20, 8, 1}, {1920, 1080, 0, 8, 1}, {1920, 1080, -1, 8, 1},
  };
  for (const ShareCase &c : shares)
    EXPECT_EQ(VpxShareEncoderThreadsFor(c.w, c.h, c.fps, c.cores), c.threads)
        << c.w << "x" << c.h << "@" << c.fps << " on " << c.cores;
}

// ---- VP8 packetiser ----

struct Vp8Cut {
  int frame;
  std::vector<int> packets;
};

TEST(Vp8Packetiser, SpreadsAFrameEvenly) {
  const Vp8Cut cases[] = {
      {1349, {1349}}, {1350, {676, 674}}, {2700, {901, 901, 898}}, {1, {1}}, {4050, {1013, 1013, 1013, 1011}}};
  for (const auto &c : cases) {
    for (int ext : {0, 8}) {
      Bytes buf(131072), frame = Seq(c.frame);
      FragmentChainWriter w(buf.data(), int(buf.size()), ext);
      Vp8PacketiseFrame(frame.data(), c.frame, false, false, 0, 0, w);
      EXPECT_EQ(w.End(), c.frame + 5 * int(c.packets.size()));
      auto ps = vt::Payloads(buf.data(), ext);
      EXPECT_EQ(Sizes(ps, 5), c.packets) << c.frame;
      Bytes joined;
      for (auto &p : ps) joined.insert(joined.end(), p.begin() + 5, p.end());
      EXPECT_EQ(joined, frame);
    }
  }
}

TEST(Vp8Packetiser, DescriptorFields) {
  struct Case {
    bool key, droppable;
    int frameCount, keyCount;
    uint8_t b0first, b0next, b2, b3, b4;
  } cases[] = {
      {true, false, 0, 1, 0x90, 0x80, 0x80, 0x00, 0x21},
      {false, true, 300, 33, 0xB0, 0xA0, 0x81, 0x2C, 0x01},
      {false, false, 32767, 0, 0x90, 0x80, 0xFF, 0xFF, 0x00},
      {false, false, 32768, 0, 0x90, 0x80, 0x80, 0x00, 0x00},  // picture id wraps to 0
  };
  for (const auto &c : cases) {
    Bytes buf(131072), frame = Seq(2000);
    FragmentChainWriter w(buf.data(), int(buf.size()), 0);
    Vp8PacketiseFrame(frame.data(), 2000, c.key, c.droppable, c.frameCount, c.keyCount, w);
    w.End();
    auto ps = vt::Payloads(buf.data(), 0);
    ASSERT_EQ(ps.size(), 2u);
    for (size_t i = 0; i < ps.size(); ++i) {
      EXPECT_EQ(ps[i][0], i == 0 ? c.b0first : c.b0next);
      EXPECT_EQ(ps[i][1], 0xB0);
      EXPECT_EQ(ps[i][2], c.b2);
      EXPECT_EQ(ps[i][3], c.b3);
      EXPECT_EQ(ps[i][4], c.b4);
      int kf = -1;
      EXPECT_EQ(Vp8GetHeaderLen(ps[i].data(), int(ps[i].size()), &kf), 5);
    }
  }
}

TEST(Vp8Packetiser, PassiveHeaders) {
  Bytes buf(131072), frame = Seq(2700);
  FragmentChainWriter w(buf.data(), int(buf.size()), 8);
  Vp8PacketisePassive(frame.data(), 2700, 7, w);
  EXPECT_EQ(w.End(), 2700 + 9);
  auto ps = vt::Payloads(buf.data(), 8);
  ASSERT_EQ(ps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ps[i][0], 0xC1);
    EXPECT_EQ(ps[i][1], 7);
    EXPECT_EQ(ps[i][2], i < 2 ? 0x80 : 0x00);
  }
}

// ---- VP8 descriptor parser ----

TEST(Vp8Depacketiser, HeaderLengths) {
  struct Case {
    Bytes payload;
    int len, key;
  } cases[] = {
      {{0x10, 0x00}, 1, 1},                          // no X: 1 byte; S and P bit 0: key frame
      {{0x10, 0x01}, 1, 0},                          // inter frame
      {{0x00, 0x00}, 1, 0},                          // not the first packet
      {{0x90, 0x80, 0x05, 0x00}, 3, 1},              // 7-bit picture id
      {{0x90, 0x80, 0x85, 0x01, 0x00}, 4, 1},        // 15-bit picture id
      {{0x90, 0xB0, 0x80, 0x01, 0x20, 0x00}, 5, 1},  // our own layout
      {{0x90, 0xF0, 0x80, 0x01, 0x00, 0x20, 0x9D}, 6, 0},
      {{0x90, 0x40, 0x00, 0x00}, 3, 1},  // TL0PICIDX only
      // Not longer than the descriptor: refused.
      {{}, -1, 0},
      {{0x10}, -1, 0},
      {{0x80}, -1, 0},
      {{0x80, 0x80}, -1, 0},
      {{0x90, 0xB0, 0x80, 0x01, 0x20}, -1, 0},
      {{0x90, 0xF0, 0x80, 0x01, 0x00, 0x20}, -1, 0},
  };
  for (const auto &c : cases) {
    int key = -1;
    EXPECT_EQ(Vp8GetHeaderLen(c.payload.data(), int(c.payload.size()), &key), c.len) << testing::PrintToString(c.payload);
    EXPECT_EQ(key, c.key) << testing::PrintToString(c.payload);
  }
}

TEST(Vp8Depacketiser, CopiesWithinCapacity) {
  Bytes p = Seq(100), dst(100, 0xEE);
  EXPECT_EQ(Vp8HandleRTPPayload(p.data(), 100, dst.data(), 100), 100);
  EXPECT_EQ(dst, p);
  EXPECT_EQ(Vp8HandleRTPPayload(p.data(), 100, dst.data(), 99), -1);
  EXPECT_EQ(Vp8HandleRTPPayload(p.data(), 0, dst.data(), 99), -1);
}

// ---- H.264 packetiser ----

Bytes Nal(int totalWithStartCode, uint8_t header) {
  Bytes b(static_cast<size_t>(totalWithStartCode));
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  b[4] = header;
  for (size_t i = 5; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

std::vector<Bytes> Packetise(const std::vector<Bytes> &nals, int capacity = 131072, bool *ok = nullptr) {
  static Bytes buf(131072);
  std::vector<H264Nal> n;
  for (auto &b : nals) n.push_back({b.data(), int(b.size())});
  FragmentChainWriter w(buf.data(), capacity, 0);
  bool r = H264PacketiseLayer(n.data(), int(n.size()), w, capacity);
  if (ok) *ok = r;
  w.End();
  return vt::Payloads(buf.data(), 0);
}

TEST(H264Packetiser, RecordShapes) {
  struct Case {
    std::vector<int> nals;
    std::vector<int> records;
    int firstType;
  } cases[] = {
      {{20, 20}, {37}, 24},                 // SPS + PPS in one STAP-A: 40 - 4 + 1
      {{1399}, {1395}, 5},                  // whole
      {{1400}, {700, 699}, 28},             // N = 1395 fits one fragment: two, never start and end in one
      {{3005}, {1002, 1002, 1002}, 28},     // N = 3000, three of 1000
      {{2805}, {935, 935, 935, 3}, 28},     // N = 2800: P = 933, the last takes the 1-byte rest
      {{2804}, {1401, 1401, 3}, 28},        // N = 2799: P = 1399, none longer
      {{700, 700}, {}, 0},                  // two NALs of 1400 in all: not sent
  };
  for (const auto &c : cases) {
    std::vector<Bytes> nals;
    for (size_t i = 0; i < c.nals.size(); ++i) nals.push_back(Nal(c.nals[i], i == 0 ? 0x67 : 0x68));
    if (c.nals.size() == 1) nals[0][4] = 0x65;
    auto ps = Packetise(nals);
    EXPECT_EQ(Sizes(ps, 0), c.records);
    if (!ps.empty()) {
      EXPECT_EQ(ps[0][0] & 0x1F, c.firstType);
    }
  }
}

TEST(H264Packetiser, FuaHeadersAndRoundTrip) {
  for (int total : {1400, 2804, 3005, 20000}) {
    Bytes nal = Nal(total, 0x65);
    auto ps = Packetise({nal});
    Bytes out(200000);
    int at = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
      EXPECT_EQ(ps[i][0], 0x60 | 28);
      uint8_t want = 5 | (i == 0 ? 0x80 : 0) | (i + 1 == ps.size() ? 0x40 : 0);
      EXPECT_EQ(ps[i][1], want);
      int n = H264HandleRTPPayload(ps[i].data(), int(ps[i].size()), out.data() + at, int(out.size()) - at);
      ASSERT_GT(n, 0);
      at += n;
    }
    // Annex B with a 3-byte start code and the original NAL.
    ASSERT_EQ(at, total - 1);
    EXPECT_EQ(Bytes(out.begin() + 3, out.begin() + at), Bytes(nal.begin() + 4, nal.end()));
  }
}

TEST(H264Packetiser, StapRoundTripAndKeyFlag) {
  Bytes sps = Nal(20, 0x67), pps = Nal(10, 0x68);
  auto ps = Packetise({sps, pps});
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0][0], 0x60 | 24);
  int key = 0;
  EXPECT_EQ(H264GetHeaderLen(ps[0].data(), int(ps[0].size()), &key), 0);
  EXPECT_EQ(key, 1);
  Bytes out(100);
  int n = H264HandleRTPPayload(ps[0].data(), int(ps[0].size()), out.data(), 100);
  Bytes want = {0, 0, 1};
  want.insert(want.end(), sps.begin() + 4, sps.end());
  want.insert(want.end(), {0, 0, 1});
  want.insert(want.end(), pps.begin() + 4, pps.end());
  ASSERT_EQ(n, int(want.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
  // Too little room for the whole aggregate: nothing is appended.
  EXPECT_EQ(H264HandleRTPPayload(ps[0].data(), int(ps[0].size()), out.data(), n - 1), -1);
}

TEST(H264Packetiser, RecordThatDoesNotFitDropsTheFrame) {
  Bytes nal = Nal(3005, 0x65);
  bool ok = true;
  // Room for two FU-A records and the end, not for the third.
  int cap = 2 * (1002 + 34) + (1002 + 34) - 1 + 18;
  Packetise({nal}, cap, &ok);
  EXPECT_FALSE(ok);
  Packetise({nal}, cap + 1, &ok);
  EXPECT_TRUE(ok);
}

// ---- H.264 depacketiser ----

TEST(H264Depacketiser, Payloads) {
  struct Case {
    Bytes payload;
    int capacity;
    int result;
    Bytes out;
  } cases[] = {
      {{0x41, 1, 2}, 10, 6, {0, 0, 1, 0x41, 1, 2}},     // single NAL unit
      {{0x41, 1, 2}, 5, -1, {}},                        // does not fit
      {{0x7C, 0x85, 9, 9}, 10, 6, {0, 0, 1, 0x65, 9, 9}},  // FU-A start: NRI 3, type 5
      {{0x7C, 0x05, 9, 9}, 10, 2, {9, 9}},              // FU-A middle
      {{0x7C, 0x45}, 10, 0, {}},                        // FU-A end without body
      {{0x7C}, 10, -1, {}},                             // FU-A shorter than 2 bytes
      {{}, 10, -1, {}},                                 // empty
      {{0x00, 1}, 10, 0, {}},                           // type 0
      {{0x19, 1}, 10, 0, {}},                           // STAP-B (25): not supported
      {{0x78, 0, 2, 0x67, 1, 0, 5, 1}, 20, 5, {0, 0, 1, 0x67, 1}},  // second NAL overruns: stops
      {{0x78, 0, 2}, 20, 0, {}},                                      // size without body
  };
  for (const auto &c : cases) {
    Bytes out(32, 0xEE);
    int n = H264HandleRTPPayload(c.payload.data(), int(c.payload.size()), out.data(), c.capacity);
    EXPECT_EQ(n, c.result) << testing::PrintToString(c.payload);
    if (n > 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.out) << testing::PrintToString(c.payload);
    }
  }
}

TEST(H264Depacketiser, KeyFrameFlag) {
  struct Case {
    Bytes payload;
    int result, key;
  } cases[] = {
      // STAP-A: a parameter set or an IDR picture's first slice among the aggregated units
      {{0x78, 0, 1, 0x67}, 0, 1},
      {{0x78, 0, 1, 0x41, 0, 1, 0x68}, 0, 1},
      {{0x78, 0, 0, 0, 1, 0x67}, 0, 1},  // a zero-size unit is passed over
      {{0x78, 0, 2, 0x06, 0x05, 0, 2, 0x65, 0x88}, 0, 1},  // SEI and IDR
      {{0x78, 0, 5, 0x67}, 0, 0},        // size beyond the packet
      {{0x78, 0, 0}, 0, 0},
      // single NAL units: SPS, PPS, an IDR's first slice (first_mb_in_slice 0) and not a later
      // one, not a non-IDR slice
      {{0x67, 0x42}, 0, 1},
      {{0x68, 0xCE}, 0, 1},
      {{0x65, 0x88}, 0, 1},
      {{0x65, 1}, 0, 0},
      {{0x41, 0x9A}, 0, 0},
      // FU-A: the first fragment of an IDR's first slice only
      {{0x7C, 0x85, 0x88}, 0, 1},
      {{0x7C, 0x85, 1}, 0, 0},
      {{0x7C, 0x05, 0x88}, 0, 0},        // middle fragment
      {{0x7C, 0x85}, 0, 0},              // no body
      {{0x5C, 0x81, 0x88}, 0, 0},        // non-IDR slice
      {{}, -1, 0},
  };
  for (const auto &c : cases) {
    int key = -1;
    EXPECT_EQ(H264GetHeaderLen(c.payload.data(), int(c.payload.size()), &key), c.result);
    EXPECT_EQ(key, c.key) << testing::PrintToString(c.payload);
  }
}

// ---- the size a peer may ask our decoders for ----

TEST(PictureLimits, AreaBound) {
  struct Row {
    int64_t w, h;
    bool allowed;
  } rows[] = {
      {4096, 2304, true},   {4096, 2305, false},  // one macroblock row more
      {3840, 2160, true},   {2160, 3840, true},  {1920, 1080, true}, {8192, 1152, true},
      {11520, 719, true},   // a share three screens wide, cut to the capture area
      {16, 589824, true},   {16, 589825, false}, {16383, 16383, false}, {0, 480, false},
      {int64_t(1) << 36, int64_t(1) << 36, false},
  };
  for (const Row &r : rows) EXPECT_EQ(PictureSizeAllowed(r.w, r.h), r.allowed) << r.w << 'x' << r.h;
}

// A VP8 key frame's header names its size (RFC 6386, 9.1); inter frames name none.
TEST(PictureLimits, Vp8KeyFrameHeader) {
  const Bytes key = {0x50, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00};  // 320 x 240
  struct Row {
    const char *name;
    Bytes data;
    bool key;
    int w, h;
  } rows[] = {
      {"320x240", key, true, 320, 240},
      {"scaling bits ignored", {0x50, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0xFF, 0xFF, 0x7F}, true, 16383, 16383},
      {"inter frame", {0x51, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00}, false, 0, 0},
      {"bad start code", {0x50, 0x02, 0x00, 0x9D, 0x01, 0x2B, 0x40, 0x01, 0xF0, 0x00}, false, 0, 0},
      {"9 bytes", Bytes(key.begin(), key.begin() + 9), false, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    int w = 0, h = 0;
    EXPECT_EQ(Vp8KeyFrameSize(r.data.data(), int(r.data.size()), &w, &h), r.key);
    if (r.key) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(r.w, r.h));
    }
  }
}

// Writes an H.264 RBSP bit by bit and escapes it into a NAL unit.
struct BitWriter {
  Bytes out;
  uint32_t acc = 0;
  int n = 0;
  void bit(int b) {
    acc = acc << 1 | uint32_t(b & 1);
    if (++n == 8) out.push_back(uint8_t(acc)), acc = 0, n = 0;
  }
  void bits(uint64_t v, int k) {
    for (int i = k - 1; i >= 0; --i) bit(int(v >> i) & 1);
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bit(0);
    bits(x, len + 1);
  }
  void se(int64_t v) { ue(v <= 0 ? uint64_t(-2 * v) : uint64_t(2 * v - 1)); }
  // Stop bit, alignment, emulation prevention; the NAL header byte first.
  Bytes Nal(uint8_t header) {
    bit(1);
    while (n) bit(0);
    Bytes nal = {header};
    int zeros = 0;
    for (uint8_t b : out) {
      if (zeros >= 2 && b <= 3) nal.push_back(3), zeros = 0;
      nal.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
  }
};

struct SpsShape {
  int profile = 66;
  uint64_t widthMbs = 20, heightUnits = 15;
  bool frameMbsOnly = true;
  int chroma = 1;
  bool scaling = false;
  int pocType = 0;
  uint64_t refFrames = 1;
};

Bytes MakeSps(const SpsShape &s) {
  BitWriter w;
  w.bits(uint64_t(s.profile), 8);
  w.bits(0, 8);
  w.bits(40, 8);  // level 4.0
  w.ue(0);
  if (s.profile == 100 || s.profile == 244) {
    w.ue(uint64_t(s.chroma));
    if (s.chroma == 3) w.bit(0);
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(s.scaling);
    if (s.scaling)
      for (int i = 0; i < (s.chroma != 3 ? 8 : 12); ++i) {
        const bool present = i % 2 == 0;
        w.bit(present);
        if (present)
          for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j % 3 - 1);
      }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(uint64_t(s.pocType));
  if (s.pocType == 0) {
    w.ue(2);
  } else if (s.pocType == 1) {
    w.bit(0);
    w.se(-3);
    w.se(5);
    w.ue(3);
    for (int i = 0; i < 3; ++i) w.se(i - 1);
  }
  w.ue(s.refFrames);
  w.bit(0);
  w.ue(s.widthMbs - 1);
  w.ue(s.heightUnits - 1);
  w.bit(s.frameMbsOnly);
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(0);  // no cropping
  w.bit(0);  // no VUI
  return w.Nal(0x67);
}

TEST(PictureLimits, H264SequenceParameterSets) {
  SpsShape high;
  high.profile = 100;
  high.scaling = true;
  high.widthMbs = 80;
  high.heightUnits = 45;
  SpsShape yuv444 = high;
  yuv444.profile = 244;
  yuv444.chroma = 3;
  SpsShape poc1;
  poc1.pocType = 1;
  SpsShape field;
  field.frameMbsOnly = false;
  field.widthMbs = 120;
  field.heightUnits = 34;
  SpsShape escaped;  // long runs of zero bits: the NAL carries emulation-prevention bytes
  escaped.refFrames = (uint64_t(1) << 24) - 1;
  SpsShape huge;
  huge.widthMbs = huge.heightUnits = 1024;
  SpsShape wide;
  wide.widthMbs = uint64_t(1) << 31;
  wide.heightUnits = 1;
  struct Row {
    const char *name;
    Bytes nal;
    bool readable;
    int64_t w, h;
  } rows[] = {
      {"baseline 320x240", MakeSps(SpsShape{}), true, 320, 240},
      {"high with scaling lists", MakeSps(high), true, 1280, 720},
      {"4:4:4 with twelve lists", MakeSps(yuv444), true, 1280, 720},
      {"picture order type 1", MakeSps(poc1), true, 320, 240},
      {"field coding", MakeSps(field), true, 1920, 1088},
      {"emulation prevention", MakeSps(escaped), true, 320, 240},
      {"16384x16384", MakeSps(huge), true, 16384, 16384},
      {"2^35 wide", MakeSps(wide), true, int64_t(1) << 35, 16},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    int64_t w = 0, h = 0;
    ASSERT_EQ(H264SpsSize(r.nal.data(), int(r.nal.size()), &w, &h), r.readable);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
    // Cut anywhere before the size: unreadable, and nothing past the cut is read.
    for (size_t n = 0; n + 2 < r.nal.size(); ++n) {
      const Bytes cut(r.nal.begin(), r.nal.begin() + n);
      H264SpsSize(cut.data(), int(cut.size()), &w, &h);
    }
  }
  EXPECT_GT(MakeSps(escaped).size(), size_t(12));
  const Bytes e = MakeSps(escaped);
  bool hasEscape = false;
  for (size_t i = 2; i < e.size(); ++i) hasEscape |= e[i - 2] == 0 && e[i - 1] == 0 && e[i] == 3;
  EXPECT_TRUE(hasEscape);
  // Not an SPS, or cut before the size.
  int64_t w = 0, h = 0;
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  EXPECT_FALSE(H264SpsSize(pps.data(), int(pps.size()), &w, &h));
  const Bytes base = MakeSps(SpsShape{});
  EXPECT_FALSE(H264SpsSize(base.data(), 4, &w, &h));
}

// Access units as the depacketiser builds them: an SPS above the bound anywhere in the unit
// refuses it.
TEST(PictureLimits, H264AccessUnits) {
  SpsShape huge;
  huge.widthMbs = huge.heightUnits = 1024;
  SpsShape limit;  // exactly 36,864 macroblocks
  limit.widthMbs = 256;
  limit.heightUnits = 144;
  SpsShape over = limit;
  over.heightUnits = 145;
  auto unit = [](std::vector<Bytes> nals) {
    Bytes au;
    for (const Bytes &n : nals) {
      au.insert(au.end(), {0, 0, 1});
      au.insert(au.end(), n.begin(), n.end());
    }
    return au;
  };
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80}, idr = {0x65, 0x88, 0x84, 0x00, 0x10};
  struct Row {
    const char *name;
    Bytes au;
    bool allowed;
  } rows[] = {
      {"baseline", unit({MakeSps(SpsShape{}), pps, idr}), true},
      {"no SPS", unit({pps, idr}), true},
      {"4096x2304", unit({MakeSps(limit), pps, idr}), true},
      {"4096x2320", unit({MakeSps(over), pps, idr}), false},
      {"16384x16384 second", unit({MakeSps(SpsShape{}), MakeSps(huge), pps, idr}), false},
      {"unreadable SPS", unit({Bytes{0x67, 0x42}, pps, idr}), false},
      {"SPS last, cut", unit({pps, Bytes{0x67}}), false},
  };
  for (const Row &r : rows) {
    int64_t w = 0, h = 0;
    EXPECT_EQ(H264AccessUnitSizeAllowed(r.au.data(), int(r.au.size()), &w, &h), r.allowed) << r.name;
  }
}

// ---- encode and decode ----

class CodecLoop : public testing::Test {
 protected:
  Bytes buf_ = Bytes(131072);
  Bytes frame_ = Bytes(131072 + 64);

  // Rebuilds the frame from the chain as the receive path would.
  int Reassemble(const VideoCodecOps &ops, int extLen) {
    int at = 0;
    FragmentChain_Walk(buf_.data(), extLen, [&](const uint8_t *p, int l) {
      int key = 0;
      int h = ops.GetHeaderLen(p, l, &key);
      ASSERT_GE(h, 0);
      int n = ops.HandleRTPPayload(p + h, l - h, frame_.data() + at, 131072 - at);
      ASSERT_GE(n, 0);
      at += n;
    });
    return at;
  }
};

TEST_F(CodecLoop, Vp8EncodeDecode) {
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(320, 240, 30, 600000), 0);
  double worst = 99;
  int keyFrames = 0;
  for (int t = 0; t < 10; ++t) {
    Bytes pic = vt::MakePicture(320, 240, t);
    VideoPicture vp = vt::PictureOf(pic, 320, 240);
    int sec = 0;
    int l = Vp8Encode(&vp, buf_.data(), int(buf_.size()), 0, nullptr, &sec, 8);
    ASSERT_GT(l, 0);
    int key = 0;
    Vp8GetHeaderLen(vt::Payloads(buf_.data(), 8)[0].data(), 10, &key);
    keyFrames += key;
    int n = Reassemble(kVp8CodecOps, 8);
    VideoPicture out{};
    ASSERT_EQ(Vp8Decode(0, frame_.data(), n, &out, 0), 0);
    ASSERT_NE(out.y, nullptr);
    EXPECT_EQ(out.width, 320);
    EXPECT_EQ(out.height, 240);
    worst = std::min(worst, vt::LumaPsnr(pic.data(), 320, 240, out.y, out.yStride));
  }
  EXPECT_EQ(keyFrames, 2);  // the first two after the encoder is created
  EXPECT_GE(worst, 30.0);
  VideoPicture out{};
  EXPECT_EQ(Vp8Decode(5, frame_.data(), 10, &out, 0), -1);
  Bytes junk(50, 0x5A);
  EXPECT_EQ(Vp8Decode(1, junk.data(), 50, &out, 0), -2);
  EXPECT_EQ(out.y, nullptr);
  Vp8Close();
}

// A key frame whose header claims 16383 x 16383 is dropped before the decoder allocates
// for it; the decoder keeps its state, so the stream it was decoding goes on.
TEST_F(CodecLoop, Vp8KeyFrameAboveTheBoundIsDropped) {
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(64, 48, 30, 300000), 0);
  std::vector<Bytes> frames;
  for (int t = 0; t < 2; ++t) {
    Bytes pic = vt::MakePicture(64, 48, t);
    VideoPicture vp = vt::PictureOf(pic, 64, 48);
    int sec = 0;
    ASSERT_GT(Vp8Encode(&vp, buf_.data(), int(buf_.size()), 0, nullptr, &sec, 0), 0);
    int n = Reassemble(kVp8CodecOps, 0);
    frames.emplace_back(frame_.begin(), frame_.begin() + n);
  }
  // The first two pictures after the encoder's creation are key frames: the second one,
  // claiming another size, is the hostile one.
  Bytes hostile = frames[1];
  hostile[6] = hostile[8] = 0xFF;
  hostile[7] = hostile[9] = 0x3F;
  VideoPicture out{};
  ASSERT_EQ(Vp8Decode(0, frames[0].data(), int(frames[0].size()), &out, 0), 0);
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(Vp8Decode(0, hostile.data(), int(hostile.size()), &out, 0), -1);
  EXPECT_EQ(out.y, nullptr);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : Vp8Decode: key frame of 16383x16383 refused for ID #0: above 36864"));
  EXPECT_FALSE(vt::LogHas(mark, "Vp8Decode: error decode"));
  ASSERT_EQ(Vp8Decode(0, frames[1].data(), int(frames[1].size()), &out, 0), 0);
  ASSERT_NE(out.y, nullptr);
  EXPECT_EQ(out.width, 64);
  Vp8Close();
}

TEST_F(CodecLoop, Vp8DecodersRunWithPostProcessing) {
  // Debian's libvpx has no error concealment; the decoders must open all the same.
  uint64_t mark = vt::LogMark();
  ASSERT_EQ(Vp8Init(0), 0);
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : Vp8Init ok"));
  EXPECT_FALSE(vt::LogHas(mark, "Failed to init postprocessor"));
  bool ec = (vpx_codec_get_caps(vpx_codec_vp8_dx()) & VPX_CODEC_CAP_ERROR_CONCEALMENT) != 0;
  EXPECT_EQ(Vp8HasErrorConcealment(), ec ? 1 : 0);
  Vp8Close();
}

TEST_F(CodecLoop, Vp8PassiveStreamInConference) {
  ASSERT_EQ(Vp8Init(1), 0);
  ASSERT_EQ(Vp8Param(640, 360, 30, 800000), 0);
  Bytes sec(131072);
  int passiveFrames = 0, passiveKeys = 0;
  for (int t = 0; t < 16; ++t) {
    Bytes pic = vt::MakePicture(640, 360, t);
    VideoPicture vp = vt::PictureOf(pic, 640, 360);
    int sl = int(sec.size());
    ASSERT_GT(Vp8Encode(&vp, buf_.data(), int(buf_.size()), 0, sec.data(), &sl, 0), 0);
    if (t % 2) {
      EXPECT_EQ(sl, 0);
      continue;
    }
    ASSERT_GT(sl, 0);
    ++passiveFrames;
    Bytes f;
    auto ps = vt::Payloads(sec.data(), 0);
    for (size_t i = 0; i < ps.size(); ++i) {
      EXPECT_EQ(ps[i][0], 0xC1);
      EXPECT_EQ(ps[i][2], i + 1 < ps.size() ? 0x80 : 0);
      f.insert(f.end(), ps[i].begin() + 3, ps[i].end());
    }
    if (!(f[0] & 1)) ++passiveKeys;
    VideoPicture out{};
    ASSERT_EQ(Vp8Decode(1, f.data(), int(f.size()), &out, 0), 0);
    ASSERT_NE(out.y, nullptr);
    EXPECT_EQ(out.width, 160);
    EXPECT_EQ(out.height, 90);
  }
  // 30 fps: key frames at frame counts 0, 7 (no: odd), 14 -> passive pictures 0 and 7.
  EXPECT_EQ(passiveFrames, 8);
  EXPECT_EQ(passiveKeys, 2);
  Vp8Close();
}

// The passive stream runs at half the frame rate and forces a key frame every half second
// of it: every (fps / 2) / 2 pictures of the main count, on the pictures it takes (even ones).
TEST_F(CodecLoop, Vp8PassiveKeyFrameSpacing) {
  struct Row {
    int fps;
    std::vector<int> keys;  // main picture counts whose passive picture is a key frame
  } rows[] = {{30, {0, 14, 28}}, {20, {0, 10, 20, 30}}, {12, {0, 6, 12, 18, 24, 30}}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.fps);
    ASSERT_EQ(Vp8Init(1), 0);
    ASSERT_EQ(Vp8Param(320, 180, r.fps, 600000), 0);
    Bytes sec(131072);
    std::vector<int> keys;
    for (int t = 0; t < 32; ++t) {
      Bytes pic = vt::MakePicture(320, 180, t);
      VideoPicture vp = vt::PictureOf(pic, 320, 180);
      int sl = int(sec.size());
      ASSERT_GT(Vp8Encode(&vp, buf_.data(), int(buf_.size()), 0, sec.data(), &sl, 0), 0);
      if (sl == 0) continue;
      if (!(vt::Payloads(sec.data(), 0)[0][3] & 1)) keys.push_back(t);
    }
    EXPECT_EQ(keys, r.keys);
    Vp8Close();
  }
}

TEST(Vp8Speed, SlowerForSmallPicturesUpTo352) {
  const int base = Vp8SpeedForSize(640, 480);
  struct Row {
    int w, h, slower;
  } rows[] = {{352, 288, 2}, {288, 352, 2}, {320, 240, 2}, {353, 288, 0}, {288, 353, 0},
              {288, 288, 0},  // square pictures keep the base speed
              {1280, 720, 0}};
  for (const Row &r : rows) EXPECT_EQ(Vp8SpeedForSize(r.w, r.h), base + r.slower) << r.w << 'x' << r.h;
}

TEST_F(CodecLoop, Vp8FrameTooBigIsDropped) {
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(640, 360, 30, 2000000), 0);
  Bytes pic = vt::MakePicture(640, 360, 0, true);
  VideoPicture vp = vt::PictureOf(pic, 640, 360);
  uint64_t mark = vt::LogMark();
  int sec = 0;
  EXPECT_EQ(Vp8Encode(&vp, buf_.data(), 2000, 0, nullptr, &sec, 0), 0);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : Vp8Encode: encoded frame too big : "));
  Vp8Close();
}

TEST_F(CodecLoop, H264EncodeDecode) {
  ASSERT_EQ(H264Init(0), 0);
  ASSERT_EQ(H264Param(320, 240, 30, 800000), 0);
  double worst = 99;
  int decoded = 0;
  for (int t = 0; t < 10; ++t) {
    Bytes pic = vt::MakePicture(320, 240, t);
    VideoPicture vp = vt::PictureOf(pic, 320, 240);
    int sec = 99;
    int l = H264Encode(&vp, buf_.data(), int(buf_.size()), t == 0 ? 1 : 0, nullptr, &sec, 0);
    EXPECT_EQ(sec, 0);
    if (l == 0) continue;  // skipped by the rate control
    int n = Reassemble(kH264CodecOps, 0);
    VideoPicture out{};
    int rc = H264Decode(0, frame_.data(), n, &out, 0);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(out.y, nullptr);
    ++decoded;
    worst = std::min(worst, vt::LumaPsnr(pic.data(), 320, 240, out.y, out.yStride));
  }
  EXPECT_GE(decoded, 8);
  EXPECT_GE(worst, 30.0);
  VideoPicture out{};
  EXPECT_EQ(H264Decode(1, frame_.data(), 10, &out, 0), -1);
  Bytes noStart = {1, 2, 3, 4};
  EXPECT_EQ(H264Decode(0, noStart.data(), 4, &out, 0), -1);
  H264Close();
}

// An access unit whose SPS claims 16384 x 16384 never reaches the decoder, which goes on
// decoding the stream it has.
TEST_F(CodecLoop, H264SpsAboveTheBoundIsDropped) {
  ASSERT_EQ(H264Init(0), 0);
  ASSERT_EQ(H264Param(320, 240, 30, 800000), 0);
  auto encode = [&](int t, int key) {
    Bytes pic = vt::MakePicture(320, 240, t);
    VideoPicture vp = vt::PictureOf(pic, 320, 240);
    int sec = 0;
    int l = H264Encode(&vp, buf_.data(), int(buf_.size()), key, nullptr, &sec, 0);
    int n = l > 0 ? Reassemble(kH264CodecOps, 0) : 0;
    return Bytes(frame_.begin(), frame_.begin() + n);
  };
  Bytes idr = encode(0, 1);
  ASSERT_FALSE(idr.empty());
  VideoPicture out{};
  ASSERT_EQ(H264Decode(0, idr.data(), int(idr.size()), &out, 0), 0);
  // The real SPS of the encoder, an independent writer of the format, reads as 320 x 240.
  int64_t w = 0, h = 0;
  ASSERT_TRUE(H264AccessUnitSizeAllowed(idr.data(), int(idr.size()), &w, &h));
  ASSERT_EQ(idr[3] & 0x1F, 7);
  size_t end = 4;
  while (end + 2 < idr.size() && !(idr[end] == 0 && idr[end + 1] == 0 && idr[end + 2] == 1)) ++end;
  ASSERT_TRUE(H264SpsSize(idr.data() + 3, int(end - 3), &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(int64_t(320), int64_t(240)));

  SpsShape huge;
  huge.widthMbs = huge.heightUnits = 1024;
  Bytes hostile = {0, 0, 1};
  const Bytes sps = MakeSps(huge);
  hostile.insert(hostile.end(), sps.begin(), sps.end());
  hostile.insert(hostile.end(), idr.begin() + long(end), idr.end());  // the real PPS and slice behind it
  uint64_t mark = vt::LogMark();
  EXPECT_EQ(H264Decode(0, hostile.data(), int(hostile.size()), &out, 0), -1);
  EXPECT_EQ(out.y, nullptr);
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : H264Decode: picture of 16384x16384 refused"));
  Bytes next = encode(1, 0);
  ASSERT_FALSE(next.empty());
  ASSERT_EQ(H264Decode(0, next.data(), int(next.size()), &out, 0), 0);
  ASSERT_NE(out.y, nullptr);
  EXPECT_EQ(out.width, 320);
  H264Close();
}

TEST_F(CodecLoop, H264DetailedIdrAt720pIsDroppedNotOverflowed) {
  ASSERT_EQ(H264Init(0), 0);
  ASSERT_EQ(H264Param(1280, 720, 30, 5000000), 0);
  Bytes pic = vt::MakePicture(1280, 720, 0, true);
  VideoPicture vp = vt::PictureOf(pic, 1280, 720);
  // The buffer is exactly as large as the service's: ASan sees any write past it.
  Bytes exact(131072);
  uint64_t mark = vt::LogMark();
  int sec = 0;
  EXPECT_EQ(H264Encode(&vp, exact.data(), int(exact.size()), 1, nullptr, &sec, 8), 0);
  EXPECT_TRUE(vt::LogHas(mark, "I/VIDEO_VUDA : H264Encode : keyframe generated"));
  EXPECT_TRUE(vt::LogHas(mark, "E/VIDEO_VUDA : H264Encode: encoded frame too big : "));
  H264Close();
}

}  // namespace

// The encoders follow the thread rule at each creation until the application sets a count,
// which then holds for every later creation (main and passive encoder alike). It runs last
// in this file's order: the set count stays for the process.
TEST_F(CodecLoop, Vp8EncoderThreadsFollowTheRuleUntilTheApplicationSetsThem) {
  struct Step {
    const char *name;
    int setThreads;  // -1: leave the count as it is
    int configuration, width, height;
    int mainThreads, passiveThreads;  // -1: not open
  };
  // Just past 1280x720 a second thread is allowed where the cores are.
  const int big = VpxEncoderThreads(1280, 736), small = VpxEncoderThreads(1280, 720);
  ASSERT_EQ(small, 1);
  const Step steps[] = {
      {"default, up to 1280x720", -1, 0, 1280, 720, small, -1},
      {"default, re-created larger", -1, 0, 1280, 736, big, -1},
      {"default, passive stream at a quarter", -1, 1, 1280, 736, big, VpxEncoderThreads(320, 184)},
      {"set before init: holds for the small picture", 3, 0, 640, 360, 3, -1},
      {"set count holds for the passive encoder too", -1, 1, 1280, 720, 3, 3},
      {"set to one: holds for the large picture", 1, 0, 1280, 720, 1, -1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    if (s.setThreads >= 0) {
      ASSERT_EQ(Vp8SetEncodingParameters(4, s.setThreads, 0), 0);
    }
    ASSERT_EQ(Vp8Init(s.configuration), 0);
    ASSERT_EQ(Vp8Param(s.width, s.height, 30, 800000), 0);
    EXPECT_EQ(Vp8EncoderThreadCount(0), s.mainThreads);
    EXPECT_EQ(Vp8EncoderThreadCount(1), s.passiveThreads);
    // The encoder runs with the count it was given.
    if (s.setThreads < 0 && s.configuration == 0) {
      Bytes pic = vt::MakePicture(s.width, s.height, 0);
      VideoPicture vp = vt::PictureOf(pic, s.width, s.height);
      int sec = 0;
      EXPECT_GT(Vp8Encode(&vp, buf_.data(), int(buf_.size()), 0, nullptr, &sec, 0), 0);
    }
    Vp8Close();
    EXPECT_EQ(Vp8EncoderThreadCount(0), -1);
  }
  // Set after init: kept for the next creation only.
  ASSERT_EQ(Vp8Init(0), 0);
  ASSERT_EQ(Vp8Param(640, 360, 30, 800000), 0);
  ASSERT_EQ(Vp8SetEncodingParameters(4, 2, 0), 0);
  EXPECT_EQ(Vp8EncoderThreadCount(0), 1);
  ASSERT_EQ(Vp8Param(320, 180, 30, 300000), 0);
  EXPECT_EQ(Vp8EncoderThreadCount(0), 2);
  Vp8Close();
}

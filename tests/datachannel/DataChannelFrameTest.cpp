// What a received message does: the frame letters, texts, picture reassembly and its edge
// cases, the JPEG size reader (against libjpeg-turbo's own encoder) and JSON escaping.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "DcRecorder.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

using namespace dctest;
using Bytes = std::vector<uint8_t>;

namespace {

// The channel is shared by the frame tests, so its state, reassembly buffer and discard flag would
// carry over from one test to the next; the fixture resets it on both sides of each test.
SctpChannel g_ch;

// Takes int so that characters, small numbers and values above 127 can stand in one list without
// narrowing errors; each value keeps its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

// Builds a 7-byte head ending in the name length, then the name, then the picture. The reported
// length leaves out the first three bytes: a 3-letter name and 4 picture bytes make 14 bytes on
// the wire and are reported as 11.
Bytes Avatar(int nameLen, int pictureLen) {
  Bytes f = B({'#', 0x30, 'A', 0x11, 0x22, 0x33, nameLen});
  for (int i = 0; i < nameLen; ++i) f.push_back(uint8_t('a' + i % 26));
  for (int i = 0; i < pictureLen; ++i) f.push_back(uint8_t(i));
  return f;
}

// A picture cut the way a sender cuts it: 2498 bytes after each 3-byte header, the 32-bit
// little-endian total ahead of the first picture byte, the last piece final.
std::vector<Bytes> Pieces(const Bytes &picture, bool jpeg, uint8_t header, uint32_t announced) {
  Bytes payload(4);
  // The announced total is independent of the real size, which lets a test lie about it. An honest
  // 5000 (0x1388) goes out as 88 13 00 00.
  for (int i = 0; i < 4; ++i) payload[i] = uint8_t(announced >> (8 * i));
  payload.insert(payload.end(), picture.begin(), picture.end());
  std::vector<Bytes> out;
  // The offset counts the four total bytes too, so a first piece holds at most 2494 picture bytes.
  // A 5000-byte picture gives a payload of 5004, cut into 2498, 2498 and 8.
  for (size_t off = 0; off < payload.size(); off += 2498) {
    size_t n = std::min<size_t>(2498, payload.size() - off);
    // The last piece is found by its end, not by being short: a payload of exactly 4996 gives two
    // full pieces with the second one final, and no empty piece after it.
    bool last = off + n == payload.size();
    Bytes piece{'#', header, uint8_t(last ? (jpeg ? 'j' : 'f') : (jpeg ? 'J' : 'F'))};
    piece.insert(piece.end(), payload.begin() + long(off), payload.begin() + long(off + n));
    out.push_back(piece);
  }
  return out;
}
std::vector<Bytes> Pieces(const Bytes &picture, bool jpeg) { return Pieces(picture, jpeg, 0x21, uint32_t(picture.size())); }

// The pattern repeats every 256 bytes and 2498 is not a multiple of 256, so full pieces joined in
// the wrong order or at a wrong offset change the bytes and fail a comparison.
Bytes Picture(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 3);
  return p;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oxsctp_set_hooks(&kRecorder);
    oxsctp_reset_channel(&g_ch);
    // A reset leaves the channel closed, and a closed channel drops its messages, so it is opened
    // by hand here without any handshake.
    g_ch.state = OXSCTP_OPEN;
    // Clearing comes last so that nothing recorded during the set-up counts towards a test.
    Clear();
  }
  void TearDown() override {
    // The reset also frees a picture that a test left half received, and it runs while the
    // recorder is still installed.
    oxsctp_reset_channel(&g_ch);
    oxsctp_set_hooks(nullptr);
  }
  void Receive(const Bytes &m, uint32_t ppid = OXSCTP_PPID_BINARY) {
    oxsctp_handle_message(&g_ch, m.data(), m.size(), ppid, 1);
  }
  // Feeds the pieces in order as binary messages, each handled completely before the next one
  // starts.
  void Receive(const std::vector<Bytes> &pieces) {
    for (const auto &p : pieces) Receive(p);
  }
};

// One message and the single report it must cause. With `none` set, the kind, code and values are
// placeholders and the message must cause no report of any kind.
struct FrameCase {
  const char *name;
  Bytes message;
  Kind kind;  // what it reports (ignored when `none`)
  int code, value1, value2;
  bool none;
};

TEST_F(FrameTest, EachLetterReachesItsCallbackAndShortFramesAreDropped) {
  // Value2 of an avatar or a picture is the high half of the header byte: 0x30 gives 3. A network
  // event puts that number above its two data bytes, low byte first: header 0x20 with 0x10, 0x01
  // gives (2 << 16) | 0x0110. Remote control reads two such pairs: 02 01 04 03 becomes 0x0102 and
  // 0x0304. The rows with bytes above 0x7f would come out negative or with extra high bits set if
  // a byte were read as signed.
  const FrameCase cases[] = {
      {"avatar", Avatar(3, 4), EVENT, INBAND_AVATAR_AVAILABLE, 11, 3, false},
      {"avatar, largest picture", Avatar(127, 32768), EVENT, INBAND_AVATAR_AVAILABLE, 4 + 127 + 32768, 3, false},
      {"avatar, picture one byte too large", Avatar(5, 32769), EVENT, 0, 0, 0, true},
      {"avatar, name beyond the frame", B({'#', 0x30, 'A', 1, 2, 3, 10, 'a', 'b'}), EVENT, 0, 0, 0, true},
      {"avatar, 6 bytes", B({'#', 0x30, 'A', 1, 2, 3}), EVENT, 0, 0, 0, true},
      {"network event", B({'#', 0x20, 'N', 0x10, 0x01}), CALL, CALL_REMOTE_NETWORK_EVENTS, 0, (2 << 16) | 0x0110, false},
      {"network event, 4 bytes", B({'#', 0x20, 'N', 0x10}), CALL, 0, 0, 0, true},
      {"share caps, high bit kept unsigned", B({'#', 0x00, 'P', 0x85}), SHARE, SHARE_REMOTECAPS, 0x85, 0, false},
      {"share caps, 3 bytes", B({'#', 0x00, 'P'}), SHARE, 0, 0, 0, true},
      {"remote control", B({'#', 0x35, 'R', 0x02, 0x02, 0x01, 0x04, 0x03}), SHARE, 0x9400 | 0x02 | (0x35 << 16),
       0x0102 | (0x0304 << 16), 0, false},
      {"remote control, bytes above 0x7f", B({'#', 0xF5, 'R', 0x81, 0xFF, 0xFF, 0xFF, 0x7F}), SHARE,
       int(0x9400u | 0x81u | (0xF5u << 16)), int(0xFFFFu | (0x7FFFu << 16)), 0, false},
      {"remote control, 7 bytes", B({'#', 0x35, 'R', 2, 1, 1, 1}), SHARE, 0, 0, 0, true},
      {"share stop", B({'#', 0x12, 'S'}), COMMAND, VUDA_SHARESTOP, 0, 0, false},
      {"remote stop request", B({'#', 0x20, 's'}), COMMAND, VUDA_SHAREREMOTESTOP, 0, 0, false},
      {"video restart request is ignored", B({'#', 0x00, 'K'}), EVENT, 0, 0, 0, true},
      {"unknown letter", B({'#', 0x00, 'Z', 1, 2, 3, 4, 5}), EVENT, 0, 0, 0, true},
      {"two bytes", B({'#', 0x00}), EVENT, 0, 0, 0, true},
      {"first picture piece of 6 bytes", B({'#', 0x00, 'J', 5, 0, 0}), EVENT, 0, 0, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    Receive(c.message);
    auto all = All();
    if (c.none) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    // Must be an ASSERT, because the lines below index the first record. A failure ends the whole
    // test, so later rows are not tried.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, c.kind);
    EXPECT_EQ(all[0].code, c.code);
    EXPECT_EQ(all[0].value1, c.value1);
    EXPECT_EQ(all[0].value2, c.value2);
    if (c.code == INBAND_AVATAR_AVAILABLE) {
      // The data starts at the fourth byte of the message, so it still holds the name length and
      // the name, and its size equals value1.
      EXPECT_EQ(all[0].data, Bytes(c.message.begin() + 3, c.message.end()));
    }
  }
}

TEST_F(FrameTest, TextsGoToTheApplicationWithTheirLength) {
  // The last text has a NUL in the middle and is built with an explicit length; a path that
  // measured the text with strlen would report 1 instead of 3.
  const std::string texts[] = {"hello", "@annotation", std::string(256, 'x'), std::string("a\0b", 3)};
  for (const auto &t : texts) {
    Clear();
    // The same bytes go in under both PPIDs and must give the same event: a binary PPID alone does
    // not make a message a frame.
    for (uint32_t ppid : {OXSCTP_PPID_STRING, OXSCTP_PPID_BINARY}) Receive(Bytes(t.begin(), t.end()), ppid);
    auto ev = Of(&g_ch, EVENT, INBAND_DC_MESSAGE);
    ASSERT_EQ(ev.size(), 2u);
    for (const auto &e : ev) {
      EXPECT_EQ(e.value1, int(t.size()));
      EXPECT_EQ(e.value2, 0);
      EXPECT_EQ(std::string(e.data.begin(), e.data.end()), t);
    }
  }
  Clear();
  Receive(B({'x'}), 52);  // not a data-channel PPID
  EXPECT_TRUE(All().empty());
}

TEST_F(FrameTest, ChannelStateGatesMessagesAndTheFirstOneActsAsAck) {
  // A closed channel drops the text entirely, rather than keeping it until the channel opens.
  g_ch.state = OXSCTP_CLOSED;
  Receive(B({'h', 'i'}), OXSCTP_PPID_STRING);
  EXPECT_TRUE(All().empty());

  // While connecting, the peer's first message proves that it has the channel. It must do three
  // things at once: open the channel, report it ready, and still reach the application as a text.
  g_ch.state = OXSCTP_CONNECTING;
  Receive(B({'h', 'i'}), OXSCTP_PPID_STRING);
  EXPECT_EQ(g_ch.state.load(), OXSCTP_OPEN);
  EXPECT_EQ(Of(&g_ch, COMMAND, VUDA_DATACHANNELREADY).size(), 1u);
  EXPECT_EQ(Of(&g_ch, EVENT, INBAND_DC_MESSAGE).size(), 1u);
}

TEST_F(FrameTest, DcepMessagesMoveTheChannelState) {
  // An ACK while connecting opens; another ACK, or one while closed, changes nothing.
  g_ch.state = OXSCTP_CONNECTING;
  Receive(B({DCEP_ACK}), OXSCTP_PPID_DCEP);
  EXPECT_EQ(g_ch.state.load(), OXSCTP_OPEN);
  Receive(B({DCEP_ACK}), OXSCTP_PPID_DCEP);
  g_ch.state = OXSCTP_CLOSED;
  Receive(B({DCEP_ACK}), OXSCTP_PPID_DCEP);
  EXPECT_EQ(g_ch.state.load(), OXSCTP_CLOSED);
  // The count covers all three ACKs above, so a second report from the repeated or the late one
  // would show here.
  EXPECT_EQ(Of(&g_ch, COMMAND, VUDA_DATACHANNELREADY).size(), 1u);
  // Malformed OPENs (short, label beyond the message) and unknown types are ignored.
  Receive(B({DCEP_OPEN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), OXSCTP_PPID_DCEP);
  // The 12-byte fixed part is complete, but it promises a 5-byte label and only one byte follows.
  // The OPEN before it is 11 bytes, one short of the fixed part.
  Receive(B({DCEP_OPEN, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'}), OXSCTP_PPID_DCEP);
  Receive(B({0x07, 1, 2, 3}), OXSCTP_PPID_DCEP);
  Receive(Bytes{}, OXSCTP_PPID_DCEP);
  // The channel was closed before these four messages, so a state that is still closed shows that
  // none of them was taken as an open.
  EXPECT_EQ(g_ch.state.load(), OXSCTP_CLOSED);
}

struct ReassemblyCase {
  const char *name;
  std::vector<Bytes> pieces;
  std::vector<std::pair<int, int>> events;  // (code, value1) in order: availability, aborts
};

TEST_F(FrameTest, ReassemblyEdges) {
  // The sizes sit on the piece boundary: 2494 + 4 is one full payload of 2498, and 4992 + 4 is
  // exactly two. With its 3-byte header, a full piece is 2501 bytes.
  Bytes p2494 = Picture(2494), p4992 = Picture(4992), p100 = Picture(100);
  auto oneFull = Pieces(p2494, false);
  auto twoFull = Pieces(p4992, false);
  ASSERT_EQ(oneFull.size(), 1u);
  ASSERT_EQ(oneFull[0].size(), 2501u);
  ASSERT_EQ(twoFull.size(), 2u);
  EXPECT_EQ(twoFull[0][2], 'F');
  EXPECT_EQ(twoFull[1].size(), 2501u);

  // A picture whose last byte travels in a non-final piece, then an empty final piece.
  auto zeroFinal = Pieces(p100, true);
  // Turning the only piece into a non-final one means all 100 bytes have arrived before the final
  // letter. The picture may complete only on that letter, which then comes in a frame of just
  // three bytes.
  zeroFinal[0][2] = 'J';
  zeroFinal.push_back(B({'#', 0x21, 'j'}));

  // 10,485,761 announced: refused, its later pieces skipped up to the final one.
  auto tooLarge = Pieces(Picture(5000), true, 0x21, 10485761);
  auto next = Pieces(p100, true);
  // The refused picture has three pieces. The skipping must stop at its final piece; one message
  // too many would swallow the next picture, which is a single piece.
  std::vector<Bytes> tooLargeThenNext = tooLarge;
  tooLargeThenNext.insert(tooLargeThenNext.end(), next.begin(), next.end());
  auto tooLargeVp8 = Pieces(Picture(5000), false, 0x21, 10485761);

  // A lone final piece may announce 10240 at most; 10240 with too few bytes is a mismatch.
  auto single10241 = Pieces(p100, true, 0x21, 10241);
  // 10240 passes the limit for a single piece, so the shortage is found afterwards: 100 bytes
  // against 10240.
  auto single10240 = Pieces(p100, true, 0x21, 10240);
  // More bytes than announced.
  auto overflow = Pieces(Picture(5000), true, 0x21, 2600);
  // A first piece (2494 picture bytes) exactly as long as its total, and one byte longer:
  // refused before anything is copied.
  auto firstAtTotal = Pieces(Picture(5000), true, 0x21, 2494);
  // The neighbouring totals end in different codes. 2494 bytes against 2493 is too large at once,
  // while 2494 against 2494 fits and fails as an overflow because more pieces follow.
  auto firstPastTotal = Pieces(Picture(5000), true, 0x21, 2493);
  auto singleAtTotal = Pieces(p100, true, 0x21, 100);
  auto singlePastTotal = Pieces(p100, true, 0x21, 99);

  // A refused JPEG in several pieces is reported with its reason, but a lone final piece refused
  // for its announced total gives no event, and neither does a refused VP8 picture.
  const ReassemblyCase cases[] = {
      {"2494 bytes: one final piece", oneFull, {{INBAND_PICTURE_AVAILABLE, 2494}}},
      {"4992 bytes: a full piece and a full final piece", twoFull, {{INBAND_PICTURE_AVAILABLE, 4992}}},
      {"empty final piece completes", zeroFinal, {{INBAND_JPEG_AVAILABLE, 100}}},
      {"10,485,761 refused, later pieces skipped, next accepted", tooLargeThenNext,
       {{INBAND_PICTURE_ABORT, OXSCTP_ABORT_TOO_LARGE}, {INBAND_JPEG_AVAILABLE, 100}}},
      {"VP8 refusal is silent", tooLargeVp8, {}},
      {"single piece announcing 10241: no event", single10241, {}},
      {"single piece announcing 10240 but short: mismatch", single10240,
       {{INBAND_PICTURE_ABORT, OXSCTP_ABORT_MISMATCH}}},
      {"more than announced", overflow, {{INBAND_PICTURE_ABORT, OXSCTP_ABORT_OVERFLOW}}},
      {"first piece as long as the total, more follows", firstAtTotal, {{INBAND_PICTURE_ABORT, OXSCTP_ABORT_OVERFLOW}}},
      {"first piece one byte past the total", firstPastTotal, {{INBAND_PICTURE_ABORT, OXSCTP_ABORT_TOO_LARGE}}},
      {"single piece as long as the total", singleAtTotal, {{INBAND_JPEG_AVAILABLE, 100}}},
      {"single piece one byte past the total: no event", singlePastTotal, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh channel, so a discard flag or buffer left by one case cannot
    // decide the next.
    oxsctp_reset_channel(&g_ch);
    g_ch.state = OXSCTP_OPEN;
    Clear();
    Receive(c.pieces);
    std::vector<std::pair<int, int>> got;
    for (const auto &r : All())
      if (r.kind == EVENT && r.code != INBAND_PICTURE_PROGRESS) got.emplace_back(r.code, r.value1);
    // Compares codes, values and order together, so an extra event fails as well as a missing one.
    // Progress reports are left out above because their number depends on the size.
    EXPECT_EQ(got, c.events);
    // Holds for every case, completed or refused: after the final piece no buffer is kept and no
    // skipping is pending.
    EXPECT_EQ(g_ch.reassembly, nullptr);
    EXPECT_EQ(g_ch.discard, 0);
  }
}

TEST_F(FrameTest, CompletedPictureCarriesItsBytesSenderAndAbortsNameTheLength) {
  Bytes p = Picture(7000);
  Receive(Pieces(p, true, 0x51, uint32_t(p.size())));
  auto ev = Of(&g_ch, EVENT, INBAND_JPEG_AVAILABLE);
  ASSERT_EQ(ev.size(), 1u);
  // The upper half of header 0x51.
  EXPECT_EQ(ev[0].value2, 5);
  EXPECT_EQ(ev[0].data, p);
  auto caps = Of(&g_ch, SHARE, SHARE_REMOTECAPS);
  // The JPEG picture also reports the sender's share capabilities, once for the whole picture
  // although it came in three pieces.
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].value1, 3);

  Clear();
  Receive(Pieces(Picture(5000), true, 0x21, 10485761));
  auto abort = Of(&g_ch, EVENT, INBAND_PICTURE_ABORT);
  ASSERT_EQ(abort.size(), 1u);
  // Value1 of an abort holds the reason, so the announced length travels in value2, a signed int
  // that is cast back for the comparison.
  EXPECT_EQ(uint32_t(abort[0].value2), 10485761u);
}

TEST_F(FrameTest, JpegProgressComesAboutEveryTenth) {
  Receive(Pieces(Picture(100000), true));
  auto progress = Of(&g_ch, EVENT, INBAND_PICTURE_PROGRESS);
  // Nine and not ten, because the end of the picture is reported as the available picture itself.
  ASSERT_EQ(progress.size(), 9u);
  for (size_t i = 0; i < progress.size(); ++i) {
    // A report can only come when a piece arrives, so it may pass its tenth by up to one piece.
    // Four pieces bring 9988 picture bytes, still below the first tenth; the fifth brings 12486,
    // inside the window of 10001 to 12498.
    EXPECT_GT(progress[i].value1, int(10000 * (i + 1)));
    EXPECT_LE(progress[i].value1, int(10000 * (i + 1) + 2498));
    EXPECT_EQ(progress[i].value2, 100000);
  }
  EXPECT_EQ(Of(&g_ch, EVENT, INBAND_JPEG_AVAILABLE).size(), 1u);
  // VP8 pictures report no progress.
  Clear();
  Receive(Pieces(Picture(100000), false));
  EXPECT_TRUE(Of(&g_ch, EVENT, INBAND_PICTURE_PROGRESS).empty());
}

TEST_F(FrameTest, ResetFreesAHalfReceivedPicture) {
  auto pieces = Pieces(Picture(8000), true);
  Receive(pieces[0]);
  // Shows that a buffer exists after the first of four pieces; without it the checks after the
  // reset would prove nothing.
  ASSERT_NE(g_ch.reassembly, nullptr);
  oxsctp_reset_channel(&g_ch);
  EXPECT_EQ(g_ch.reassembly, nullptr);
  EXPECT_EQ(g_ch.expected, 0u);
  EXPECT_EQ(g_ch.state.load(), OXSCTP_CLOSED);
}

// ---- JPEG size ----
Bytes EncodeJpeg(int w, int h, bool progressive) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3, 128);
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes the library allocate the output itself, so it has to be
  // released with tjFree, after the bytes are copied out.
  unsigned char *out = nullptr;
  unsigned long size = 0;
  int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, flags), 0);
  Bytes j(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return j;
}

struct JpegCase {
  const char *name;
  Bytes data;
  uint16_t width, height;  // 0xEEEE: unchanged
};

TEST(ReadJpegDimensionsTest, BaselineOnlyAndNeverPastTheSegment) {
  // An application segment of length 4 comes first and must be skipped by its length, then a fill
  // byte 0xFF. The frame header stores height before width: 01 E0 is 480 and 02 80 is 640.
  Bytes sof = B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x11, 0x22, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0,
                 0x02, 0x80, 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  // A length of 6 counts its own two bytes and leaves four: the precision, the height and half the
  // width. The 0x80 that would complete 640 lies outside the segment.
  Bytes shortSof = B({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x06, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03});
  // The cut keeps both sizes, at offsets 14 to 17, but the segment claims to run to offset 28 and
  // only 20 bytes exist, so it is refused as a whole.
  Bytes cutSof(sof.begin(), sof.begin() + 20);
  // A length includes its own two bytes, so 1 is impossible. A readable 640 x 480 frame header
  // follows, so a reader that merely carried on would be caught.
  Bytes lengthOne = B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80});
  Bytes endsAtMarker = B({0xFF, 0xD8, 0xFF, 0xC0, 0x00});
  const JpegCase cases[] = {
      {"libjpeg baseline", EncodeJpeg(320, 240, false), 320, 240},
      {"libjpeg baseline, odd size", EncodeJpeg(17, 1001, false), 17, 1001},
      {"libjpeg progressive", EncodeJpeg(320, 240, true), 0xEEEE, 0xEEEE},
      {"hand-made, fill bytes before the marker", sof, 640, 480},
      {"start-of-frame segment too short to hold the width", shortSof, 0xEEEE, 0xEEEE},
      {"segment longer than the data", cutSof, 0xEEEE, 0xEEEE},
      {"segment length below 2", lengthOne, 0xEEEE, 0xEEEE},
      {"data ends inside the length", endsAtMarker, 0xEEEE, 0xEEEE},
      {"no start-of-image", B({0xFF, 0xD9, 0xFF, 0xC0, 0, 17, 8, 1, 1, 1, 1}), 0xEEEE, 0xEEEE},
      {"empty", Bytes{}, 0xEEEE, 0xEEEE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The marker value tells an untouched output from one that was set to 0.
    uint16_t w = 0xEEEE, h = 0xEEEE;
    // An exact-size heap copy so that AddressSanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.data.size() + (c.data.empty() ? 1 : 0)]);
    std::copy(c.data.begin(), c.data.end(), copy.get());
    readJpegDimensions(copy.get(), c.data.size(), &w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(JsonEscapeTest, ValuesBecomeJsonStringBodies) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain.token-1", "plain.token-1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nl\ncr\r\x01", 7), "nl\\u000acr\\u000d\\u0001"},
      {"\"},cmd:\"x", "\\\"},cmd:\\\"x"},
  };
  for (const auto &c : cases) {
    char out[64];
    // The result is the escaped length without the terminator. Control characters become six
    // characters each, and the last row must not be able to close the string it is put into.
    ASSERT_EQ(oxsctp_json_escape(c.in.data(), c.in.size(), out, sizeof out), int(c.out.size()));
    EXPECT_EQ(std::string(out), c.out);
  }
  // The terminator needs room too: three characters fit in four bytes and "abcd" does not. The
  // limit applies to the escaped text, so a" takes three characters and fits, while a single
  // newline takes six and fails.
  char small[4];
  EXPECT_EQ(oxsctp_json_escape("abcd", 4, small, sizeof small), -1);
  EXPECT_EQ(oxsctp_json_escape("abc", 3, small, sizeof small), 3);
  EXPECT_EQ(oxsctp_json_escape("a\"", 2, small, sizeof small), 3);
  EXPECT_EQ(oxsctp_json_escape("\n", 1, small, sizeof small), -1);
}

}  // namespace

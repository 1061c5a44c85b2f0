// Pictures over the data channel: the VP8 refinement passes (checked with a separate libvpx
// decoder), JPEG streams from the application's hook or ready bytes, the stream limits, the
// decode modes, and a stream cut into pieces, reassembled and decoded.
#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DcRecorder.h"
#include "app/LogStore.h"
#include "vuda/codec/datachannel.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_codes.h"

using namespace dctest;
using Bytes = std::vector<uint8_t>;

namespace {

// Points into the stream and owns nothing, so it is valid only while that stream stays unchanged;
// tests that need the bytes longer copy them.
struct Entry {
  const uint8_t *data;
  uint32_t length;
};

// The entries up to the end entry (length 0).
std::vector<Entry> Entries(const uint8_t *stream) {
  std::vector<Entry> out;
  for (const uint8_t *p = stream;;) {
    uint32_t length;
    // An entry is three bytes of room for a frame header, a 4-byte length and the data. The length
    // can fall on any address, hence memcpy. The walk stops only at a zero length, so the stream
    // must have its end entry.
    std::memcpy(&length, p + 3, 4);
    if (length == 0) return out;
    out.push_back({p + 7, length});
    p += 7 + length;
  }
}

// An I420 picture with a luma stride wider than the picture: a soft diagonal gradient.
struct Picture {
  int width, height, stride;
  Bytes bytes;
  Picture(int w, int h, int s) : width(w), height(h), stride(s), bytes(size_t(s) * h * 3 / 2, 0) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bytes[size_t(y) * s + x] = uint8_t((x + 2 * y) * 255 / (w + 2 * h));
    // Each chroma plane takes a quarter of the luma plane, stride included. With stride 384 and
    // height 240, U starts at 92160 and V at 115200, and the buffer ends at 138240. Stride and
    // height must be even.
    uint8_t *u = bytes.data() + size_t(s) * h, *v = bytes.data() + size_t(s) * h * 5 / 4;
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        u[size_t(y) * (s / 2) + x] = uint8_t(96 + x * 64 / w);
        v[size_t(y) * (s / 2) + x] = uint8_t(160 - y * 64 / h);
      }
  }
};

// Each side is read with its own stride, and only the visible columns count. Identical pictures
// return 99, which avoids a division by zero. The 35 dB asked for below allows a mean squared
// error of about 20.6.
double LumaPsnr(const Picture &p, const uint8_t *y, int yStride) {
  double se = 0;
  for (int r = 0; r < p.height; ++r)
    for (int c = 0; c < p.width; ++c) {
      double d = double(p.bytes[size_t(r) * p.stride + c]) - y[size_t(r) * yStride + c];
      se += d * d;
    }
  double mse = se / (double(p.width) * p.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(DataChannelPictureTest, Vp8TargetFollowsThePictureSize) {
  // The rate grows far more slowly than the area: 1280 x 720 has 12 times the pixels of 320 x 240
  // but gets 288 against 117. A 1 x 1 picture still gets 48.
  struct {
    int w, h, kbps;
  } cases[] = {{1280, 720, 288}, {640, 480, 187}, {320, 240, 117}, {1, 1, 48}, {1920, 1080, 408}};
  for (const auto &c : cases) EXPECT_EQ(DATACHANNEL_Vp8TargetKbps(c.w, c.h), c.kbps) << c.w << "x" << c.h;
}

TEST(DataChannelPictureTest, FiveRefinementEntriesEachDecodeToTheInputSize) {
  // The first size has 64 padding bytes after each luma row, so code that takes the width for the
  // stride shears the picture; the second has no padding.
  for (auto [w, h, s] : {std::tuple{320, 240, 384}, std::tuple{1280, 720, 1280}}) {
    SCOPED_TRACE(w);
    Picture p(w, h, s);
    uint8_t *stream = DATACHANNEL_SendFrame(p.bytes.data(), w, h, s, 4);
    ASSERT_NE(stream, nullptr);
    auto entries = Entries(stream);
    ASSERT_EQ(entries.size(), 5u);
    size_t total = 0;
    vpx_codec_ctx_t dec;
    // One decoder takes all five entries in order, because a later VP8 frame can build on the ones
    // before it.
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    double psnr = 0;
    for (const auto &e : entries) {
      // Counts the 7 bytes ahead of each entry as well, since they take up room in the stream.
      total += 7 + e.length;
      ASSERT_EQ(vpx_codec_decode(&dec, e.data, e.length, nullptr, 0), VPX_CODEC_OK);
      vpx_codec_iter_t it = nullptr;
      vpx_image_t *img = vpx_codec_get_frame(&dec, &it);
      ASSERT_NE(img, nullptr);
      EXPECT_EQ(int(img->d_w), w);
      EXPECT_EQ(int(img->d_h), h);
      // Overwritten on each pass, so only the last and finest one has to reach the limit. The
      // image belongs to the decoder and is read before the decoder is destroyed.
      psnr = LumaPsnr(p, img->planes[0], img->stride[0]);
    }
    vpx_codec_destroy(&dec);
    EXPECT_LT(total, size_t(DATACHANNEL_STREAM_MAX));
    EXPECT_GT(psnr, 35.0);  // the picture itself, not shifted planes or a wrong stride
  }
}

TEST(DataChannelPictureTest, OnlyI420IsAccepted) {
  Picture p(64, 64, 64);
  EXPECT_EQ(DATACHANNEL_SendFrame(p.bytes.data(), 64, 64, 64, 5), nullptr);
  EXPECT_EQ(DATACHANNEL_SendFrameJPEG(p.bytes.data(), 64, 64, 64, 1), nullptr);
}

int g_hookResult = 0;
int JpegHook(const uint8_t *, int, int, int, uint8_t *out) {
  // Writes only for a positive result; -1 turned into a size would be enormous.
  if (g_hookResult > 0) std::memset(out, 0xAB, size_t(g_hookResult));
  return g_hookResult;
}

TEST(DataChannelPictureTest, JpegStreamsKeepTheirLimits) {
  Picture p(64, 64, 64);
  // The hook is a global setting, so it is cleared first to test the case without one, and again
  // after the rows so that later tests do not inherit it.
  VUDA_SetJPEGEncodeCB(nullptr);
  EXPECT_EQ(DATACHANNEL_SendFrameJPEG(p.bytes.data(), 64, 64, 64, 4), nullptr);  // no hook
  VUDA_SetJPEGEncodeCB(JpegHook);
  struct {
    int hookSize;
    bool accepted;
  } hook[] = {{0, false}, {-1, false}, {1, true}, {5000, true}};
  for (const auto &c : hook) {
    g_hookResult = c.hookSize;
    uint8_t *s = DATACHANNEL_SendFrameJPEG(p.bytes.data(), 64, 64, 64, 4);
    EXPECT_EQ(s != nullptr, c.accepted) << c.hookSize;
    if (s) {
      auto e = Entries(s);
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].length, uint32_t(c.hookSize));
    }
  }
  VUDA_SetJPEGEncodeCB(nullptr);

  struct {
    int size;
    bool accepted;
  } raw[] = {{0, false}, {1, true}, {2097152, true}, {2097153, false}};
  // One byte more than the largest accepted size of 2 MiB, so that even the refused row passes a
  // length its buffer really has.
  Bytes jpeg(2097153, 0x5A);
  for (const auto &c : raw) {
    uint8_t *s = DATACHANNEL_SendFrameJPEGRaw(jpeg.data(), c.size);
    EXPECT_EQ(s != nullptr, c.accepted) << c.size;
    if (s) {
      auto e = Entries(s);
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].length, uint32_t(c.size));
      // The last byte shows that the whole input was carried, not just a length that looks right.
      EXPECT_EQ(e[0].data[c.size - 1], 0x5A);
    }
  }
}

TEST(DataChannelPictureTest, JpegModeDecodesOnlyWithAnEarlierVp8Decoder) {
  Picture p(160, 120, 160);
  uint8_t *stream = DATACHANNEL_SendFrame(p.bytes.data(), 160, 120, 160, 4);
  ASSERT_NE(stream, nullptr);
  Entry key = Entries(stream)[0];
  // The key frame is copied out, because it is decoded several times after the stream was made.
  Bytes keyFrame(key.data, key.data + key.length);

  DATACHANNEL_ResetDecoder();
  DATACHANNEL_SetDecodeFromJPEG();
  // Without a VP8 decoder, JPEG mode cannot decode even a good key frame.
  EXPECT_EQ(DATACHANNEL_DecodeFrame(keyFrame.data(), int(keyFrame.size())), nullptr);

  DATACHANNEL_ResetDecoder();
  DecodedFrame *f = DATACHANNEL_DecodeFrame(keyFrame.data(), int(keyFrame.size()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 160);
  EXPECT_EQ(f->height, 120);
  // After a reset, the first decoded frame selects VP8 mode by itself.
  EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_VP8);
  DATACHANNEL_SetDecodeFromJPEG();
  // The same call that failed above now works, because the decoder made by the VP8 decode is still
  // there.
  EXPECT_NE(DATACHANNEL_DecodeFrame(keyFrame.data(), int(keyFrame.size())), nullptr);
  Bytes garbage(50, 0x11);
  EXPECT_EQ(DATACHANNEL_DecodeFrame(garbage.data(), int(garbage.size())), nullptr);
  DATACHANNEL_ResetDecoder();
  EXPECT_EQ(DATACHANNEL_DecodeMode(), DATACHANNEL_DECODE_NONE);
}

// A frame that shows nothing (here a key frame of another size with its show bit cleared:
// the decoder reallocates its pictures) gives no picture, never the previous one, whose
// planes are gone.
TEST(DataChannelPictureTest, AFrameThatShowsNothingGivesNoPicture) {
  // Returns a copy, so the first key frame does not depend on the stream of the second.
  auto KeyFrame = [](int w, int h) {
    Picture p(w, h, w);
    uint8_t *stream = DATACHANNEL_SendFrame(p.bytes.data(), w, h, w, 4);
    EXPECT_NE(stream, nullptr);
    Entry key = Entries(stream)[0];
    return Bytes(key.data, key.data + key.length);
  };
  const Bytes small = KeyFrame(160, 120);
  Bytes hidden = KeyFrame(320, 240);
  hidden[0] &= uint8_t(~0x10);  // the frame tag's show bit
  DATACHANNEL_ResetDecoder();
  DecodedFrame *f = DATACHANNEL_DecodeFrame(small.data(), int(small.size()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 160);
  EXPECT_EQ(DATACHANNEL_DecodeFrame(hidden.data(), int(hidden.size())), nullptr);
  // The hidden frame must not leave the decoder stuck: a key frame depends on no earlier picture,
  // so the small one decodes again at its own size.
  f = DATACHANNEL_DecodeFrame(small.data(), int(small.size()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->height, 120);
  DATACHANNEL_ResetDecoder();
}

// A peer's key frame names the size the decoder allocates for: above the bound
// (36,864 macroblocks) it is refused before the decoder sees it, and the decoder goes on.
TEST(DataChannelPictureTest, KeyFrameAboveTheBoundIsRefused) {
  Picture p(16, 16, 16);
  uint8_t *stream = DATACHANNEL_SendFrame(p.bytes.data(), 16, 16, 16, 4);
  ASSERT_NE(stream, nullptr);
  Entry key = Entries(stream)[0];
  const Bytes small(key.data, key.data + key.length);
  auto claiming = [&](int w, int h) {
    Bytes b = small;
    // A VP8 key frame has a 3-byte tag and a 3-byte start code, then width and height, low byte
    // first. Only the claimed size changes; the data is still that of a 16 x 16 picture.
    b[6] = uint8_t(w), b[7] = uint8_t(w >> 8), b[8] = uint8_t(h), b[9] = uint8_t(h >> 8);
    return b;
  };
  // Sizes count in 16-pixel blocks: 4096 x 2304 is 256 x 144 = 36,864, exactly the bound and
  // accepted, while 4096 x 2320 is 256 x 145 = 37,120. 16383 is the largest size the 14-bit field
  // can hold.
  struct Row {
    int w, h;
    bool refused;
  } rows[] = {{16383, 16383, true}, {4096, 2320, true}, {4096, 2304, false}};
  // Reset once and not per row, so one decoder has to survive all the claims.
  DATACHANNEL_ResetDecoder();
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << 'x' << r.h);
    const Bytes b = claiming(r.w, r.h);
    const uint64_t mark = g_LogInd.load();
    DecodedFrame *f = DATACHANNEL_DecodeFrame(b.data(), int(b.size()));
    // The accepted row does not check the picture, since its data does not fit the claimed size;
    // the missing log line is what shows that the bound let it through.
    if (r.refused) {
      EXPECT_EQ(f, nullptr);
    }
    char line[kLogLineSize];
    bool logged = false;
    // Reads only the lines logged since the mark, so a refusal from an earlier row is not counted
    // again.
    for (uint64_t n = mark; n < g_LogInd.load(); ++n) {
      LogReadSlot(LogSlotOf(n), line);
      logged |= std::strstr(line, "DATACHANNEL_DecodeFrame : picture of ") != nullptr;
    }
    EXPECT_EQ(logged, r.refused);
    // The decoder still decodes an ordinary picture.
    DecodedFrame *g = DATACHANNEL_DecodeFrame(small.data(), int(small.size()));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 16);
  }
  DATACHANNEL_ResetDecoder();
}

SctpChannel g_receiver;

// The stream as the pacer sends it (2498 bytes after each 3-byte header, the header of the
// next piece written over the last 3 bytes sent), into a receiving channel, then decoded.
TEST(DataChannelPictureTest, StreamCutIntoPiecesIsReassembledAndDecoded) {
  oxsctp_set_hooks(&kRecorder);
  oxsctp_reset_channel(&g_receiver);
  g_receiver.state = OXSCTP_OPEN;
  Clear();
  Picture p(640, 360, 640);
  uint8_t *stream = DATACHANNEL_SendFrame(p.bytes.data(), 640, 360, 640, 4);
  ASSERT_NE(stream, nullptr);
  auto entries = Entries(stream);
  std::vector<Bytes> sent;
  // Copied before sending, because the piece headers are written over the stream itself.
  for (const auto &e : entries) sent.emplace_back(e.data, e.data + e.length);
  uint8_t *pos = stream;
  for (const auto &e : entries) {
    // The entry's own length field is sent too, as the total ahead of the first picture byte.
    uint32_t left = e.length + 4;
    while (left) {
      bool last = left <= 2498;
      uint32_t n = last ? left : 2498;
      pos[0] = '#';
      pos[1] = 0x32;
      pos[2] = last ? 'f' : 'F';
      oxsctp_handle_message(&g_receiver, pos, n + 3, OXSCTP_PPID_BINARY, 1);
      // Moves by the payload only, so the next header lands on the last three bytes sent. The
      // first piece covers bytes 0 to 2500; the second header takes 2498 to 2500 and its payload
      // starts at 2501, still untouched.
      pos += n;
      left -= n;
    }
    // The pieces advance by the length plus 4, but an entry is 7 bytes longer than its data, so
    // three more reach the next one.
    pos += 3;
  }
  auto got = Of(&g_receiver, EVENT, INBAND_PICTURE_AVAILABLE);
  ASSERT_EQ(got.size(), entries.size());
  DATACHANNEL_ResetDecoder();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, sent[i]);
    EXPECT_EQ(got[i].value2, 3);
    // The pictures go through one decoder in the order received, and only the last is compared
    // with the source, as the earlier passes are coarser.
    DecodedFrame *f = DATACHANNEL_DecodeFrame(got[i].data.data(), int(got[i].data.size()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 640);
    EXPECT_EQ(f->height, 360);
    if (i + 1 == got.size()) {
      EXPECT_GT(LumaPsnr(p, f->y, f->yStride), 35.0);
    }
  }
  DATACHANNEL_ResetDecoder();
  oxsctp_set_hooks(nullptr);
}

}  // namespace

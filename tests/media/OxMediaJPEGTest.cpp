#include "media/OxMediaJPEG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "JpegTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jpegtest::StripHuffmanTables;

// A JPEG of a smooth colour picture made with libjpeg itself, at the given sampling
// (h, v per component) and component count; the test's own fixture maker.
Bytes MakeJpeg(int w, int h, int hs0, int vs0, int components = 3, int hs1 = 1, int vs1 = 1) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components == 1 ? 1 : 3;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  if (components == 3) {
    c.comp_info[0].h_samp_factor = hs0;
    c.comp_info[0].v_samp_factor = vs0;
    for (int k = 1; k < 3; ++k) {
      c.comp_info[k].h_samp_factor = hs1;
      c.comp_info[k].v_samp_factor = vs1;
    }
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3);
  while (c.next_scanline < c.image_height) {
    const int yy = int(c.next_scanline);
    for (int x = 0; x < w; ++x) {
      row[x * 3 + 0] = uint8_t(x * 255 / w);
      row[x * 3 + 1] = uint8_t(yy * 255 / h);
      row[x * 3 + 2] = uint8_t((x + yy) & 0xFF);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes jpeg(out, out + outSize);
  free(out);
  return jpeg;
}

// The same picture with a start-of-frame that claims another size.
Bytes WithClaimedSize(Bytes jpeg, unsigned w, unsigned h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      break;
    }
  }
  return jpeg;
}

struct Planes {
  Bytes y, u, v;
  int cw = 0, ch = 0;
};

// The independent reading: TurboJPEG's own raw-plane decoder, visible samples only.
Planes OracleDecode(const Bytes &jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, samp = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &samp, &cs), 0);
  Planes p;
  p.cw = tjPlaneWidth(1, w, samp);
  p.ch = tjPlaneHeight(1, h, samp);
  // TurboJPEG writes whole blocks past the plane width: give it room, keep what is visible.
  const int ys = (w + 31) & ~15, cs2 = (p.cw + 31) & ~15;
  Bytes y(size_t(ys) * (h + 16)), u(size_t(cs2) * (p.ch + 16)), v(u.size());
  unsigned char *planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {ys, cs2, cs2};
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h,
                                    TJFLAG_FASTDCT),
            0)
      << tjGetErrorStr2(tj);
  for (int r = 0; r < h; ++r) p.y.insert(p.y.end(), &y[size_t(r) * ys], &y[size_t(r) * ys] + w);
  for (int r = 0; r < p.ch; ++r) {
    p.u.insert(p.u.end(), &u[size_t(r) * cs2], &u[size_t(r) * cs2] + p.cw);
    p.v.insert(p.v.end(), &v[size_t(r) * cs2], &v[size_t(r) * cs2] + p.cw);
  }
  tjDestroy(tj);
  return p;
}

struct Decoded {
  uint8_t *out = nullptr;
  unsigned w = 0, h = 0, hf = 0, vf = 0;
  OxMediaJPEGLayout layout{};
};

Decoded Decode(const Bytes &jpeg, uint8_t *buffer, size_t capacity, int option = 0) {
  OxMediaJPEGDec_t *ctx = nullptr;
  EXPECT_EQ(OxMediaVideo_InitJPEG(&ctx, buffer, capacity, option), 0);
  Decoded d;
  d.out = OxMediaVideo_DecodeJPEG(ctx, jpeg.data(), unsigned(jpeg.size()));
  OxMediaVideo_GetLastDecodedSize(ctx, &d.w, &d.h, &d.hf, &d.vf);
  d.layout = OxMediaVideo_GetLastLayout(ctx);
  OxMediaVideo_CloseJPEG(ctx);
  return d;
}

void ExpectPlanesMatch(const Decoded &d, const Planes &o, unsigned rows = ~0u) {
  const uint8_t *y = d.out;
  const uint8_t *u = y + size_t(d.layout.yStride) * d.layout.yRows;
  const uint8_t *v = u + size_t(d.layout.cStride) * d.layout.cRows;
  const unsigned yRows = std::min(rows, d.h);
  for (unsigned r = 0; r < yRows; ++r)
    ASSERT_EQ(0, std::memcmp(y + size_t(r) * d.layout.yStride, &o.y[size_t(r) * d.w], d.w))
        << "Y row " << r;
  const unsigned cRows = std::min(unsigned(o.ch), rows / d.vf);
  for (unsigned r = 0; r < cRows; ++r) {
    ASSERT_EQ(0, std::memcmp(u + size_t(r) * d.layout.cStride, &o.u[size_t(r) * o.cw], o.cw))
        << "U row " << r;
    ASSERT_EQ(0, std::memcmp(v + size_t(r) * d.layout.cStride, &o.v[size_t(r) * o.cw], o.cw))
        << "V row " << r;
  }
}

TEST(OxMediaJPEGDecode, LayoutsMatchTheReferenceDecoder) {
  struct Case {
    const char *name;
    int w, h, hs0, vs0;
    unsigned yStride, cStride, yRows, hf, vf;
  } cases[] = {
      {"4:2:0 1280x720", 1280, 720, 2, 2, 1280, 640, 720, 2, 2},
      {"4:2:2", 640, 480, 2, 1, 640, 320, 480, 2, 1},
      {"4:4:4", 64, 48, 1, 1, 64, 64, 48, 1, 1},
      {"1000x750", 1000, 750, 2, 2, 1008, 512, 752, 2, 2},
      // Odd widths whose half is a multiple of 16: the last chroma block must fit its row.
      {"odd 33", 33, 17, 2, 2, 48, 32, 32, 2, 2},
      {"odd 65 4:2:2", 65, 9, 2, 1, 80, 48, 16, 2, 1},
      {"odd 97", 97, 31, 2, 2, 112, 64, 32, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = MakeJpeg(c.w, c.h, c.hs0, c.vs0);
    const int hs[3] = {c.hs0, 1, 1}, vs[3] = {c.vs0, 1, 1};
    OxMediaJPEGLayout l;
    ASSERT_TRUE(OxMediaJPEG_Layout(c.w, c.h, hs, vs, 0, &l));
    // Exactly the planes: a row written past its stride shows in the next plane or ASan.
    Bytes buffer(l.bytes, 0xAB);
    const Decoded d = Decode(jpeg, buffer.data(), buffer.size());
    ASSERT_EQ(d.out, buffer.data());
    EXPECT_EQ(d.w, unsigned(c.w));
    EXPECT_EQ(d.h, unsigned(c.h));
    EXPECT_EQ(d.hf, c.hf);
    EXPECT_EQ(d.vf, c.vf);
    EXPECT_EQ(d.layout.yStride, c.yStride);
    EXPECT_EQ(d.layout.cStride, c.cStride);
    EXPECT_EQ(d.layout.yRows, c.yRows);
    ExpectPlanesMatch(d, OracleDecode(jpeg));
  }
}

TEST(OxMediaJPEGDecode, MotionJpegWithoutHuffmanTablesDecodesWithTheStandardOnes) {
  const Bytes full = MakeJpeg(320, 240, 2, 1);
  const Bytes mjpeg = StripHuffmanTables(full);
  ASSERT_LT(mjpeg.size(), full.size());
  const uint8_t dht[2] = {0xFF, 0xC4};
  ASSERT_EQ(mjpeg.end(), std::search(mjpeg.begin(), mjpeg.end(), dht, dht + 2));
  Bytes a(400000), b(400000);
  const Decoded da = Decode(full, a.data(), a.size());
  const Decoded db = Decode(mjpeg, b.data(), b.size());
  ASSERT_NE(da.out, nullptr);
  ASSERT_NE(db.out, nullptr);
  EXPECT_EQ(a, b);
}

TEST(OxMediaJPEGDecode, StandardTablesAreLibjpegsDefaults) {
  jpeg_compress_struct c;
  jpeg_error_mgr cerr;
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  jpeg_decompress_struct d;
  jpeg_error_mgr derr;
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  std_huff_tables(&d);
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    for (auto [mine, ref] : {std::pair{d.dc_huff_tbl_ptrs[t], c.dc_huff_tbl_ptrs[t]},
                             std::pair{d.ac_huff_tbl_ptrs[t], c.ac_huff_tbl_ptrs[t]}}) {
      ASSERT_NE(mine, nullptr);
      EXPECT_EQ(0, std::memcmp(mine->bits + 1, ref->bits + 1, 16));
      int n = 0;
      for (int k = 1; k <= 16; ++k) n += ref->bits[k];
      EXPECT_EQ(0, std::memcmp(mine->huffval, ref->huffval, size_t(n)));
    }
  }
  jpeg_destroy_decompress(&d);
  jpeg_destroy_compress(&c);
}

TEST(OxMediaJPEGDecode, TruncatedPictureDecodesAsFarAsItGoes) {
  const Bytes full = MakeJpeg(1280, 720, 2, 2);
  const Planes oracle = OracleDecode(full);
  for (size_t keep : {full.size() / 2, size_t(700), size_t(2)}) {
    SCOPED_TRACE(keep);
    const Bytes cut(full.begin(), full.begin() + keep);
    Bytes buffer(1382400 + 16384);
    const Decoded d = Decode(cut, buffer.data(), buffer.size());
    if (keep == 2) {
      EXPECT_EQ(d.out, nullptr);  // no header at all
      continue;
    }
    ASSERT_NE(d.out, nullptr);
    if (keep > 1000) ExpectPlanesMatch(d, oracle, 64);  // the rows that arrived are right
  }
}

TEST(OxMediaJPEGDecode, RefusesWhatItCannotLayOutOrHold) {
  const Bytes jpeg420 = MakeJpeg(64, 48, 2, 2);
  const int hs[3] = {2, 1, 1}, vs[3] = {2, 1, 1};
  OxMediaJPEGLayout l;
  ASSERT_TRUE(OxMediaJPEG_Layout(64, 48, hs, vs, 0, &l));
  struct Case {
    const char *name;
    Bytes jpeg;
    size_t capacity;
    bool decodes;
  } cases[] = {
      {"exactly the planes", jpeg420, l.bytes, true},
      {"one byte short", jpeg420, l.bytes - 1, false},
      {"greyscale", MakeJpeg(64, 48, 1, 1, 1), 1 << 20, false},
      {"4:1:1", MakeJpeg(64, 48, 4, 1), 1 << 20, false},
      {"chroma finer than luma", MakeJpeg(64, 48, 1, 1, 3, 2, 2), 1 << 20, false},
      {"header claims 20000 x 20000", WithClaimedSize(jpeg420, 20000, 20000), 1 << 20, false},
      {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, 1 << 20, false},
      {"empty", Bytes{}, 1 << 20, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(c.capacity + 64, 0x5A);
    const Decoded d = Decode(c.jpeg, buffer.data(), c.capacity);
    EXPECT_EQ(d.out != nullptr, c.decodes);
    if (!c.decodes) {
      for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);  // nothing written
    }
  }
}

TEST(OxMediaJPEGDecode, OwnBufferGrowsAndPackedI420NeedsWholeBlocks) {
  OxMediaJPEGDec_t *ctx = nullptr;
  ASSERT_EQ(OxMediaVideo_InitJPEG(&ctx, nullptr, 0, 0), 0);
  const Bytes small = MakeJpeg(32, 32, 2, 2), large = MakeJpeg(640, 480, 2, 2);
  EXPECT_NE(OxMediaVideo_DecodeJPEG(ctx, small.data(), unsigned(small.size())), nullptr);
  EXPECT_NE(OxMediaVideo_DecodeJPEG(ctx, large.data(), unsigned(large.size())), nullptr);
  // An owned buffer does not grow to whatever a header claims.
  const Bytes huge = WithClaimedSize(small, 20000, 20000);
  EXPECT_EQ(OxMediaVideo_DecodeJPEG(ctx, huge.data(), unsigned(huge.size())), nullptr);
  EXPECT_NE(OxMediaVideo_DecodeJPEG(ctx, small.data(), unsigned(small.size())), nullptr);
  OxMediaVideo_CloseJPEG(ctx);
  OxMediaVideo_CloseJPEG(nullptr);
  EXPECT_EQ(OxMediaVideo_DecodeJPEG(nullptr, small.data(), unsigned(small.size())), nullptr);

  Bytes packed(64 * 48 * 3 / 2);
  const Decoded ok = Decode(MakeJpeg(64, 48, 2, 2), packed.data(), packed.size(), 1);
  ASSERT_NE(ok.out, nullptr);
  const Planes o = OracleDecode(MakeJpeg(64, 48, 2, 2));
  EXPECT_EQ(0, std::memcmp(packed.data(), o.y.data(), o.y.size()));
  EXPECT_EQ(0, std::memcmp(packed.data() + 64 * 48, o.u.data(), o.u.size()));
  Bytes odd(1 << 16);
  EXPECT_EQ(Decode(MakeJpeg(40, 40, 2, 2), odd.data(), odd.size(), 1).out, nullptr);
}

TEST(OxMediaJPEGEncode, EncodesBgrxAndFailsCleanly) {
  // A red left half and a blue right half, with a stride wider than the row.
  const int w = 64, h = 32, stride = w * 4 + 16;
  Bytes picture(size_t(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = &picture[size_t(y) * stride + x * 4];
      p[0] = x < w / 2 ? 0 : 255;  // B
      p[2] = x < w / 2 ? 255 : 0;  // R
    }
  Bytes out(OXMEDIA_JPEG_OUT_BYTES);
  const int length = OxMediaVideo_EncodeJPEG(picture.data(), w, h, stride, out.data());
  ASSERT_GT(length, 0);
  tjhandle tj = tjInitDecompress();
  Bytes rgb(size_t(w) * h * 3);
  ASSERT_EQ(tjDecompress2(tj, out.data(), length, rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_GT(rgb[(16 * w + 8) * 3 + 0], 200);   // red on the left
  EXPECT_GT(rgb[(16 * w + 56) * 3 + 2], 200);  // blue on the right

  EXPECT_EQ(OxMediaVideo_EncodeJPEG(picture.data(), 0, h, stride, out.data()), -1);
  EXPECT_EQ(OxMediaVideo_EncodeJPEG(picture.data(), w, h, w * 4 - 1, out.data()), -1);
  EXPECT_EQ(OxMediaVideo_EncodeJPEG(picture.data(), 70000, 1, 70000 * 4, out.data()), -1);

  // Noise does not compress: more than 2 MiB of JPEG fails instead of writing past.
  const int nw = 2000, nh = 2000;
  Bytes noise(size_t(nw) * nh * 4);
  uint32_t s = 1;
  for (auto &b : noise) b = uint8_t((s = s * 1103515245u + 12345u) >> 24);
  Bytes guarded(OXMEDIA_JPEG_OUT_BYTES + 64, 0x77);
  EXPECT_EQ(OxMediaVideo_EncodeJPEG(noise.data(), nw, nh, nw * 4, guarded.data()), -1);
  for (size_t i = OXMEDIA_JPEG_OUT_BYTES; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0x77);
}

// ---------------------------------------------------------------------------------------
// EXIF orientation

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

// SOI, APP1 "Exif" with a TIFF header in the given order, IFD0 from `entries`, then
// `extra` bytes of TIFF data (for values held at an offset), then SOS.
Bytes ExifJpeg(bool little, const std::vector<Entry> &entries, const Bytes &extra = {},
               uint32_t firstDir = 8) {
  Bytes tiff;
  auto u16 = [&](uint16_t v) {
    if (little) tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)});
    else tiff.insert(tiff.end(), {uint8_t(v >> 8), uint8_t(v)});
  };
  auto u32 = [&](uint32_t v) {
    if (little) u16(uint16_t(v)), u16(uint16_t(v >> 16));
    else u16(uint16_t(v >> 16)), u16(uint16_t(v));
  };
  const Bytes order = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  tiff.insert(tiff.end(), order.begin(), order.end());
  u16(42);
  u32(firstDir);
  u16(uint16_t(entries.size()));
  for (const Entry &e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    // A SHORT held in the value field sits in its first two bytes.
    if (e.type == 3 && e.count == 1) u16(uint16_t(e.value)), u16(0);
    else u32(e.value);
  }
  u32(0);
  tiff.insert(tiff.end(), extra.begin(), extra.end());
  tiff.insert(tiff.end(), {0, 0});  // the reader keeps two bytes of slack at the end
  Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const size_t L = app1.size() + 2;
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(L >> 8), uint8_t(L)};
  jpeg.insert(jpeg.end(), app1.begin(), app1.end());
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
  return jpeg;
}

int Orientation(const Bytes &b) { return readJpegExifOrientation(b.data(), unsigned(b.size())); }

// SOI, APP1 "Exif" around the given TIFF bytes (two bytes of slack added), then SOS.
Bytes ExifJpegRaw(Bytes tiff) {
  tiff.insert(tiff.end(), {0, 0});
  Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const size_t L = app1.size() + 2;
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(L >> 8), uint8_t(L)};
  jpeg.insert(jpeg.end(), app1.begin(), app1.end());
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
  return jpeg;
}

// Little-endian TIFF whose IFD0 (at 8) leads through `levels` 0x8769 directories in a row
// to one holding orientation 5: the orientation sits `levels` levels below IFD0.
Bytes ExifChain(int levels) {
  Bytes sub;
  for (int i = 1; i <= levels; ++i) {
    const uint32_t next = 26 + 18 * uint32_t(i);  // the directory after this one
    if (i < levels)
      sub.insert(sub.end(), {1, 0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, uint8_t(next), uint8_t(next >> 8), 0, 0});
    else
      sub.insert(sub.end(), {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0});
    sub.insert(sub.end(), {0, 0, 0, 0});
  }
  return ExifJpeg(true, {{0x8769, 4, 1, 26}}, sub);
}

// IFD0 of `entries` entries, every one a 0x8769 pointing back at IFD0 itself.
Bytes ExifSelfLoop(int entries) {
  std::vector<Entry> e(size_t(entries), Entry{0x8769, 4, 1, 8});
  return ExifJpeg(true, e);
}

TEST(OxMediaJPEGExif, OrientationCases) {
  // IFD0 holds 1 entry: TIFF header 8 + count 2 + entry 12 + next 4 = 26 bytes before extra.
  const uint32_t extraAt = 26;
  struct Case {
    const char *name;
    Bytes jpeg;
    int want;
  } cases[] = {
      {"II short 6", ExifJpeg(true, {{0x0112, 3, 1, 6}}), 6},
      {"MM short 6", ExifJpeg(false, {{0x0112, 3, 1, 6}}), 6},
      {"II short 8", ExifJpeg(true, {{0x0112, 3, 1, 8}}), 8},
      {"MM long 3", ExifJpeg(false, {{0x0112, 4, 1, 3}}), 3},
      {"value 9", ExifJpeg(true, {{0x0112, 3, 1, 9}}), 0},
      {"ascii", ExifJpeg(true, {{0x0112, 2, 1, '6'}}), 0},
      {"rational 6/1 at an offset", ExifJpeg(false, {{0x0112, 5, 1, extraAt}},
                                              {0, 0, 0, 6, 0, 0, 0, 1}), 6},
      {"rational over zero", ExifJpeg(true, {{0x0112, 5, 1, extraAt}},
                                      {6, 0, 0, 0, 0, 0, 0, 0}), 0},
      {"huge double", ExifJpeg(true, {{0x0112, 12, 1, extraAt}},
                               {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), 0},
      {"value past the data skipped", ExifJpeg(true, {{0x0112, 5, 1, 4000}}), -1},
      {"type 13 skipped", ExifJpeg(true, {{0x0112, 13, 1, 6}}), -1},
      {"count above 65536 skipped", ExifJpeg(true, {{0x0112, 1, 65537, 6}}), -1},
      {"first of two wins", ExifJpeg(true, {{0x0112, 3, 1, 3}, {0x0112, 3, 1, 6}}), 3},
      {"no orientation", ExifJpeg(true, {{0x010F, 2, 4, 0}}), -1},
      {"first directory at 7", ExifJpeg(true, {{0x0112, 3, 1, 6}}, {}, 7), -1},
      {"first directory past the data", ExifJpeg(true, {{0x0112, 3, 1, 6}}, {}, 1000), -1},
      // At 4 the directory would overlap the header and find a well-formed orientation.
      {"first directory at 4", ExifJpegRaw({'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0}), -1},
      {"orientation 4 levels below IFD0", ExifChain(4), 5},
      {"orientation 5 levels below IFD0: past the depth", ExifChain(5), -1},
      {"self loop, orientation after it", ExifJpeg(true, {{0x8769, 4, 1, 8}, {0x0112, 3, 1, 7}}), 7},
      {"not a JPEG", Bytes{0x89, 'P', 'N', 'G'}, -1},
      {"no APP1", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xD9}, -1},
      {"segment longer than the data", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 'E'}, -1},
      {"segment length 1", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 'E', 'x'}, -1},
      {"SOI only", Bytes{0xFF, 0xD8}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Orientation(c.jpeg), c.want);
    // Cut anywhere: never reads past the end, whatever the answer.
    for (size_t n = 0; n < c.jpeg.size(); ++n) {
      const Bytes cut(c.jpeg.begin(), c.jpeg.begin() + n);
      Orientation(cut);
    }
  }
}

// Directories that point back at themselves are walked once: a segment full of them is
// answered at once instead of walking entries^5 times.
TEST(OxMediaJPEGExif, SelfPointingDirectoriesEndQuickly) {
  for (int entries : {80, 2000, 5000}) {
    SCOPED_TRACE(entries);
    auto jpeg = std::make_shared<const Bytes>(ExifSelfLoop(entries));
    ASSERT_LT(jpeg->size(), size_t(65536));
    auto result = std::make_shared<std::atomic<int>>(-2);
    // On a thread, so that a walk that does not end fails the test instead of hanging it.
    std::thread([jpeg, result] { result->store(Orientation(*jpeg)); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result->load() == -2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(result->load(), -1) << "the walk did not end within 20 s";
  }
}

TEST(OxMediaJPEGExif, OrientationInTheExifSubDirectoryAndLoops) {
  // IFD0: one entry 0x8769 pointing at a sub-directory at 26 that holds the orientation.
  Bytes sub = {1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Orientation(ExifJpeg(true, {{0x8769, 4, 1, 26}}, sub)), 5);
  // A directory pointing at itself stops at the depth limit.
  EXPECT_EQ(Orientation(ExifJpeg(true, {{0x8769, 4, 1, 8}})), -1);
  // Fill bytes before a marker are skipped; a segment before APP1 is stepped over.
  Bytes jpeg = ExifJpeg(false, {{0x0112, 3, 1, 6}});
  Bytes padded = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0x00, 0x04, 0, 0};
  padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
  EXPECT_EQ(Orientation(padded), 6);
}

}  // namespace

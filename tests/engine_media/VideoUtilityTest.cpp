/*
 * Checks the plane rotations and the in-place 2:1 downscale of an I420 picture against expected
 * bytes. Tiny planes have hand-computed results; larger ones are filled by a seeded generator and
 * compared with slow per-byte reference functions that share no code with the block routines.
 * Rotating there and back must also restore the input. Sizes are chosen around block edges, odd
 * dimensions and strides above the width, where block code tends to go wrong.
 */
#include "vuda/codec/video_utility.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on each run, so a failing size can be reproduced.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Plain per-byte forms of the rotations, the oracle for the block code.
Bytes Rotate90Ref(const Bytes &src, int stride, int w, int h) {
  // The result is packed, h wide and w high: the source stride is used for reading only.
  Bytes d(static_cast<size_t>(w) * h);
  // Row i becomes column h - 1 - i. In the 3 x 2 plane {1..6}, byte 1 at (0, 0) goes to index 1
  // and byte 4 at (1, 0) to index 0.
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) d[static_cast<size_t>(j) * h + (h - 1 - i)] = src[static_cast<size_t>(i) * stride + j];
  return d;
}
Bytes Rotate270Ref(const Bytes &src, int stride, int w, int h) {
  Bytes d(static_cast<size_t>(w) * h);
  // Column j becomes row w - 1 - j, so byte 3 at (0, 2) of the 3 x 2 plane goes to index 0 * 2 + 0
  // = 0.
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) d[static_cast<size_t>(w - 1 - j) * h + i] = src[static_cast<size_t>(i) * stride + j];
  return d;
}

TEST(BlockRotate, SmallPlanes) {
  const Bytes src = {1, 2, 3, 4, 5, 6};  // 2 rows of 3
  Bytes d(6, 0);
  // The return value is h for all three rotations, here 2.
  EXPECT_EQ(BlockRotate90(d.data(), src.data(), 3, 3, 2), 2);
  EXPECT_EQ(d, (Bytes{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(BlockRotate270(d.data(), src.data(), 3, 3, 2), 2);
  EXPECT_EQ(d, (Bytes{3, 6, 2, 5, 1, 4}));
  EXPECT_EQ(BlockRotate180(d.data(), src.data(), 3, 3, 2), 2);
  EXPECT_EQ(d, (Bytes{6, 5, 4, 3, 2, 1}));
}

TEST(BlockRotate, Rotate180WithWideStrideIsRightAligned) {
  const Bytes src = {1, 2, 3, 0xEE, 0xEE, 4, 5, 6, 0xEE, 0xEE};  // 3 x 2, stride 5
  Bytes d(10, 0);
  // The mirror runs over the full stride: byte 1 at column 0 goes to column 4 of the last row,
  // index 9. The padding therefore moves to the left, and its 0xEE bytes are not copied.
  BlockRotate180(d.data(), src.data(), 5, 3, 2);
  EXPECT_EQ(d, (Bytes{0, 0, 6, 5, 4, 0, 0, 3, 2, 1}));
}

// Sizes around the 16 x 16 blocks: odd widths and heights, one row or column, strides
// above the width.
struct Size {
  // The stride must be at least w, since rows are read w bytes at a time.
  int w, h, stride;
};
const Size kSizes[] = {{1, 1, 1},   {3, 5, 3},   {5, 3, 7},    {16, 16, 16}, {17, 16, 17}, {16, 17, 20},
                       {33, 18, 40}, {31, 47, 31}, {1, 40, 1},   {40, 1, 64},  {64, 48, 64}, {79, 35, 96}, {50, 16, 50}, {130, 33, 136}};

TEST(BlockRotate, MatchesPerByteRotationAtEverySize) {
  for (const Size &s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " stride " + std::to_string(s.stride));
    // The padding is random too, so a padding byte copied into the output shows up as a
    // difference.
    const Bytes src = Random(static_cast<size_t>(s.stride) * s.h, s.w * 131 + s.h);
    Bytes d(static_cast<size_t>(s.w) * s.h);
    BlockRotate90(d.data(), src.data(), s.stride, s.w, s.h);
    EXPECT_EQ(d, Rotate90Ref(src, s.stride, s.w, s.h));
    BlockRotate270(d.data(), src.data(), s.stride, s.w, s.h);
    EXPECT_EQ(d, Rotate270Ref(src, s.stride, s.w, s.h));

    // 180: row i goes to row h - 1 - i, column stride - 1 - j; the rest is untouched.
    Bytes d180(static_cast<size_t>(s.stride) * s.h, 0xA5);
    BlockRotate180(d180.data(), src.data(), s.stride, s.w, s.h);
    Bytes want(d180.size(), 0xA5);
    for (int i = 0; i < s.h; ++i)
      for (int j = 0; j < s.w; ++j)
        want[static_cast<size_t>(s.h - 1 - i) * s.stride + (s.stride - 1 - j)] = src[static_cast<size_t>(i) * s.stride + j];
    EXPECT_EQ(d180, want);
  }
}

TEST(BlockRotate, Identities) {
  for (const Size &s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    // Packed input is needed here, because the quarter turns write packed output and the round
    // trip is compared byte for byte.
    const Bytes packed = Random(static_cast<size_t>(s.w) * s.h, s.w + 7 * s.h);
    Bytes a(packed.size()), b(packed.size());
    BlockRotate90(a.data(), packed.data(), s.w, s.w, s.h);  // now h wide, w high
    BlockRotate270(b.data(), a.data(), s.h, s.h, s.w);
    EXPECT_EQ(b, packed);
    BlockRotate270(a.data(), packed.data(), s.w, s.w, s.h);
    BlockRotate90(b.data(), a.data(), s.h, s.h, s.w);
    EXPECT_EQ(b, packed);
    BlockRotate180(a.data(), packed.data(), s.w, s.w, s.h);
    BlockRotate180(b.data(), a.data(), s.w, s.w, s.h);
    EXPECT_EQ(b, packed);
  }
}

TEST(BlockRotate, EmptyPlaneWritesNothing) {
  Bytes d(4, 7);
  const Bytes src(4, 1);
  // With a zero width or height the result is still h, and the 7s in the output must survive.
  EXPECT_EQ(BlockRotate90(d.data(), src.data(), 2, 0, 2), 2);
  EXPECT_EQ(BlockRotate270(d.data(), src.data(), 2, 2, 0), 0);
  EXPECT_EQ(BlockRotate180(d.data(), src.data(), 2, 0, 2), 2);
  EXPECT_EQ(d, Bytes(4, 7));
}

// YUV_ScaleDown2 written from its description, on a separate output: the oracle.
Bytes ScaleDown2Ref(const Bytes &in, int w, int h, int stride) {
  Bytes out;
  if (h < 2) return out;
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      // The sum of a 2 x 2 block is shifted, so it truncates. An odd last row or column belongs to
      // no block and is dropped.
      const uint8_t *p = &in[static_cast<size_t>(2 * r) * stride + 2 * c];
      out.push_back(static_cast<uint8_t>((p[0] + p[1] + p[stride] + p[stride + 1]) >> 2));
    }
  if (h < 4) return out;
  const int cs = stride / 2;
  for (int plane = 0; plane < 2; ++plane) {
    // For a 4 x 4 picture with stride 4, U starts at 16 and V at 16 + 2 * 2 = 20.
    const size_t base = static_cast<size_t>(stride) * h + static_cast<size_t>(plane) * cs * (h / 2);
    for (int k = 0; k < h / 4; ++k)
      for (int c = 0; c < w / 4; ++c) {
        // Chroma averages horizontal pairs on alternate rows only: of the two U rows in a 4 x 4
        // picture, the second is not read.
        const uint8_t *p = &in[base + static_cast<size_t>(2 * k) * cs + 2 * c];
        out.push_back(static_cast<uint8_t>((p[0] + p[1]) >> 1));
      }
  }
  return out;
}

// Odd strides and heights round down per chroma plane: 4 x 4 gives 16 + 2 * 2 * 2 = 24 bytes.
size_t I420Size(int stride, int h) { return static_cast<size_t>(stride) * h + 2 * static_cast<size_t>(stride / 2) * (h / 2); }

TEST(ScaleDown2, FourByFour) {
  Bytes buf = {
      1,  2,  3,  4,   // luma
      2,  2,  5,  9,   //
      10, 20, 30, 40,  //
      11, 21, 31, 41,  //
      8,  9,  0,  0,   // U (2 x 2)
      7,  7,  8,  6,   // V
  };
  YUV_ScaleDown2(buf.data(), 4, 4, 4);
  // (1+2+2+2)>>2 = 1 truncates; U = (8+9)>>1, V = (7+7)>>1; the rest keeps its input.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), (Bytes{1, 5, 15, 35, 8, 7}));
  EXPECT_EQ(Bytes(buf.begin() + 6, buf.end()), (Bytes{5, 9, 10, 20, 30, 40, 11, 21, 31, 41, 8, 9, 0, 0, 7, 7, 8, 6}));
}

TEST(ScaleDown2, MatchesDescriptionAtEverySize) {
  const Size sizes[] = {{4, 2, 4},  {4, 3, 4},   {5, 5, 5},    {7, 6, 8},     {2, 4, 2},    {3, 4, 3},
                        {1, 8, 2},  {6, 9, 6},   {64, 16, 64}, {70, 38, 80},  {33, 7, 34},  {96, 12, 128},
                        {4, 1, 4},  {0, 4, 4},   {136, 8, 136}, {130, 9, 144}};
  for (const Size &s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " stride " + std::to_string(s.stride));
    const Bytes in = Random(I420Size(s.stride, s.h), s.w * 17 + s.h);
    // The scaler overwrites its input, so the untouched copy stays in `in` for the reference.
    Bytes buf = in;
    YUV_ScaleDown2(buf.data(), s.w, s.h, s.stride);
    // The output from the start; every byte after it is still the input's.
    Bytes want = ScaleDown2Ref(in, s.w, s.h, s.stride);
    want.insert(want.end(), in.begin() + static_cast<long>(want.size()), in.end());
    EXPECT_EQ(buf, want);
  }
}

TEST(ScaleDown2, HeightTwoHalvesOnlyTheLuma) {
  Bytes buf = {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4};  // 4 x 2 luma, then chroma bytes
  YUV_ScaleDown2(buf.data(), 4, 2, 4);
  // (10 + 20 + 50 + 60) >> 2 = 35 and (30 + 40 + 70 + 80) >> 2 = 55; the chroma bytes stay as they
  // were.
  EXPECT_EQ(buf, (Bytes{35, 55, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4}));
}

}  // namespace

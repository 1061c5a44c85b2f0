#include "vuda/codec/video_utility.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PLV_HAVE_AVX2_PATH 1
#endif

namespace {

#if defined(__SSE2__)
constexpr bool SIMD_BLOCKS = true;
#else
constexpr bool SIMD_BLOCKS = false;
#endif
constexpr int kTile = 64;

#if defined(__SSE2__)
// Eight 16-bit sums of horizontal byte pairs of `row` (16 bytes).
inline __m128i PairSums(__m128i row) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  return _mm_add_epi16(_mm_and_si128(row, low), _mm_srli_epi16(row, 8));
}

// 8 rows of 16 bytes to 16 columns of 8 bytes: column j (byte k = in[k] byte j) is the low
// half of out[j / 2] for even j, the high half for odd j.
inline void Transpose8x16(const __m128i in[8], __m128i out[8]) {
  const __m128i t0 = _mm_unpacklo_epi8(in[0], in[1]), t1 = _mm_unpackhi_epi8(in[0], in[1]);
  const __m128i t2 = _mm_unpacklo_epi8(in[2], in[3]), t3 = _mm_unpackhi_epi8(in[2], in[3]);
  const __m128i t4 = _mm_unpacklo_epi8(in[4], in[5]), t5 = _mm_unpackhi_epi8(in[4], in[5]);
  const __m128i t6 = _mm_unpacklo_epi8(in[6], in[7]), t7 = _mm_unpackhi_epi8(in[6], in[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi16(t1, t3), u3 = _mm_unpackhi_epi16(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi16(t4, t6), u5 = _mm_unpackhi_epi16(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi16(t5, t7), u7 = _mm_unpackhi_epi16(t5, t7);
  out[0] = _mm_unpacklo_epi32(u0, u4);
  out[1] = _mm_unpackhi_epi32(u0, u4);
  out[2] = _mm_unpacklo_epi32(u1, u5);
  out[3] = _mm_unpackhi_epi32(u1, u5);
  out[4] = _mm_unpacklo_epi32(u2, u6);
  out[5] = _mm_unpackhi_epi32(u2, u6);
  out[6] = _mm_unpacklo_epi32(u3, u7);
  out[7] = _mm_unpackhi_epi32(u3, u7);
}

// Transposes the 16 x 16 block of 16 rows at s, s + srcStep, ... and stores its 16 columns
// at d, d + step, ...: two 8-row halves, joined in the last step.
inline void StoreColumns16(uint8_t *d, long step, const uint8_t *s, long srcStep) {
  __m128i in[8], a[8], b[8];
  for (int k = 0; k < 8; ++k) in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + k * srcStep));
  Transpose8x16(in, a);
  for (int k = 0; k < 8; ++k) in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + (k + 8) * srcStep));
  Transpose8x16(in, b);
  for (int m = 0; m < 8; ++m) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * m) * step), _mm_unpacklo_epi64(a[m], b[m]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * m + 1) * step), _mm_unpackhi_epi64(a[m], b[m]));
  }
}

inline __m128i Reverse16(__m128i x) {
  x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
  x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
  x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}
#endif

#if defined(PLV_HAVE_AVX2_PATH)
// Rows of AVX2 width where the processor has it; the SSE2 forms handle the rest.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

__attribute__((target("avx2"))) inline __m256i PairSums256(__m256i row) {
  return _mm256_maddubs_epi16(row, _mm256_set1_epi8(1));  // unsigned bytes x 1, pairs added
}

// 32 outputs per step; returns how many were written.
__attribute__((target("avx2"))) int ScaleRowBoxAvx2(uint8_t *out, const uint8_t *r0, const uint8_t *r1, int n) {
  int c = 0;
  for (; c + 32 <= n; c += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + 2 * c));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + 2 * c + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + 2 * c));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + 2 * c + 32));
    const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(PairSums256(a0), PairSums256(b0)), 2);
    const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(PairSums256(a1), PairSums256(b1)), 2);
    // packus works per 128-bit lane: put the quarters back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c), packed);
  }
  return c;
}

__attribute__((target("avx2"))) int ScaleRowPairAvx2(uint8_t *out, const uint8_t *in, int n) {
  int c = 0;
  for (; c + 32 <= n; c += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * c));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * c + 32));
    const __m256i lo = _mm256_srli_epi16(PairSums256(a0), 1);
    const __m256i hi = _mm256_srli_epi16(PairSums256(a1), 1);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c), packed);
  }
  return c;
}

// Transpose8x16 on both 128-bit lanes at once: rows of 32 bytes, lane 1 the columns 16..31.
__attribute__((target("avx2"))) inline void Transpose8x32(const __m256i in[8], __m256i out[8]) {
  const __m256i t0 = _mm256_unpacklo_epi8(in[0], in[1]), t1 = _mm256_unpackhi_epi8(in[0], in[1]);
  const __m256i t2 = _mm256_unpacklo_epi8(in[2], in[3]), t3 = _mm256_unpackhi_epi8(in[2], in[3]);
  const __m256i t4 = _mm256_unpacklo_epi8(in[4], in[5]), t5 = _mm256_unpackhi_epi8(in[4], in[5]);
  const __m256i t6 = _mm256_unpacklo_epi8(in[6], in[7]), t7 = _mm256_unpackhi_epi8(in[6], in[7]);
  const __m256i u0 = _mm256_unpacklo_epi16(t0, t2), u1 = _mm256_unpackhi_epi16(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi16(t1, t3), u3 = _mm256_unpackhi_epi16(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi16(t4, t6), u5 = _mm256_unpackhi_epi16(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi16(t5, t7), u7 = _mm256_unpackhi_epi16(t5, t7);
  out[0] = _mm256_unpacklo_epi32(u0, u4);
  out[1] = _mm256_unpackhi_epi32(u0, u4);
  out[2] = _mm256_unpacklo_epi32(u1, u5);
  out[3] = _mm256_unpackhi_epi32(u1, u5);
  out[4] = _mm256_unpacklo_epi32(u2, u6);
  out[5] = _mm256_unpackhi_epi32(u2, u6);
  out[6] = _mm256_unpacklo_epi32(u3, u7);
  out[7] = _mm256_unpackhi_epi32(u3, u7);
}

// StoreColumns16 for a block of 16 rows and 32 columns.
__attribute__((target("avx2"))) void StoreColumns32(uint8_t *d, long step, const uint8_t *s, long srcStep) {
  __m256i in[8], a[8], b[8];
  for (int k = 0; k < 8; ++k) in[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + k * srcStep));
  Transpose8x32(in, a);
  for (int k = 0; k < 8; ++k) in[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + (k + 8) * srcStep));
  Transpose8x32(in, b);
  for (int m = 0; m < 8; ++m) {
    const __m256i lo = _mm256_unpacklo_epi64(a[m], b[m]);  // columns 2m and 16 + 2m
    const __m256i hi = _mm256_unpackhi_epi64(a[m], b[m]);  // columns 2m + 1 and 17 + 2m
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * m) * step), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (16 + 2 * m) * step), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * m + 1) * step), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (17 + 2 * m) * step), _mm256_extracti128_si256(hi, 1));
  }
}

// One row of BlockRotate180, 32 bytes per step; `d` is the destination row's last column.
__attribute__((target("avx2"))) int ReverseRowAvx2(uint8_t *d, const uint8_t *s, int width) {
  const __m256i mask = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                        10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  int j = 0;
  for (; j + 32 <= width; j += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + j));
    const __m256i r = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, mask), _MM_SHUFFLE(1, 0, 3, 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d - j - 31), r);
  }
  return j;
}
#endif

// One output row of 2 x 2 averages from rows r0, r1 (n outputs). The output may start at
// r0: every group of inputs is loaded before the outputs before it are stored.
void ScaleRowBox(uint8_t *out, const uint8_t *r0, const uint8_t *r1, int n) {
  int c = 0;
#if defined(PLV_HAVE_AVX2_PATH)
  if (HasAvx2()) c = ScaleRowBoxAvx2(out, r0, r1, n);
#endif
#if defined(__SSE2__)
  for (; c + 16 <= n; c += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 2 * c));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + 2 * c + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 2 * c));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r1 + 2 * c + 16));
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(PairSums(a0), PairSums(b0)), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(PairSums(a1), PairSums(b1)), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + c), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; c < n; ++c) {
    out[c] = static_cast<uint8_t>((r0[2 * c] + r0[2 * c + 1] + r1[2 * c] + r1[2 * c + 1]) >> 2);
  }
}

// One output row of horizontal pair averages (n outputs); the output may start at `in`.
void ScaleRowPair(uint8_t *out, const uint8_t *in, int n) {
  int c = 0;
#if defined(PLV_HAVE_AVX2_PATH)
  if (HasAvx2()) c = ScaleRowPairAvx2(out, in, n);
#endif
#if defined(__SSE2__)
  for (; c + 16 <= n; c += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * c));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * c + 16));
    const __m128i lo = _mm_srli_epi16(PairSums(a0), 1);
    const __m128i hi = _mm_srli_epi16(PairSums(a1), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + c), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; c < n; ++c) out[c] = static_cast<uint8_t>((in[2 * c] + in[2 * c + 1]) >> 1);
}

// Chroma plane of YUV_ScaleDown2: every even row of `rows` rows, `outWidth` pair averages
// each; returns the position after the last byte written.
uint8_t *ScaleChroma(uint8_t *out, const uint8_t *in, int inStride, int rows, int outWidth) {
  for (int k = 0; k < rows / 2; ++k) {
    ScaleRowPair(out, in + static_cast<long>(2 * k) * inStride, outWidth);
    out += outWidth;
  }
  return out;
}

}  // namespace

void YUV_ScaleDown2(uint8_t *buffer, int width, int height, int stride) {
  if (buffer == nullptr || height < 2 || width < 0 || stride < width) return;
  const int outWidth = width / 2;
  uint8_t *out = buffer;
  for (int r = 0; r < height / 2; ++r) {
    const uint8_t *r0 = buffer + static_cast<long>(2 * r) * stride;
    ScaleRowBox(out, r0, r0 + stride, outWidth);
    out += outWidth;
  }
  if (height < 4) return;
  // Input chroma planes have rows of stride / 2 bytes and height / 2 rows; the output
  // planes follow the packed luma, U first. Every output lies before the input still read.
  const int chromaStride = stride / 2;
  const long chromaSize = static_cast<long>(chromaStride) * (height / 2);
  const uint8_t *inU = buffer + static_cast<long>(stride) * height;
  out = ScaleChroma(out, inU, chromaStride, height / 2, width / 4);
  ScaleChroma(out, inU + chromaSize, chromaStride, height / 2, width / 4);
}

int BlockRotate90(uint8_t *dst, const uint8_t *src, int srcStride, int width, int height) {
  if (dst == nullptr || src == nullptr || width <= 0 || height <= 0) return height;
  // dst[j][height - 1 - i] = src[i][j]
  const int blockRows = SIMD_BLOCKS ? height / 16 * 16 : 0;
  const int blockCols = SIMD_BLOCKS ? width / 16 * 16 : 0;
#if defined(PLV_HAVE_AVX2_PATH)
  const bool avx2 = HasAvx2();
#endif
#if defined(__SSE2__)
  // Tiles of 64 x 64 so that source and destination cache lines are used whole.
  for (int ti = 0; ti < blockRows; ti += kTile) {
    for (int tj = 0; tj < blockCols; tj += kTile) {
      for (int i0 = ti; i0 < ti + kTile && i0 < blockRows; i0 += 16) {
        for (int j0 = tj; j0 < tj + kTile && j0 < blockCols;) {
          // Rows bottom-up, so each transposed column runs left to right in the destination.
          const uint8_t *s = src + static_cast<long>(i0 + 15) * srcStride + j0;
          uint8_t *d = dst + static_cast<long>(j0) * height + (height - 16 - i0);
#if defined(PLV_HAVE_AVX2_PATH)
          if (avx2 && j0 + 32 <= blockCols) {
            StoreColumns32(d, height, s, -srcStride);
            j0 += 32;
            continue;
          }
#endif
          StoreColumns16(d, height, s, -srcStride);
          j0 += 16;
        }
      }
    }
  }
#endif
  // The columns right of the blocks, then the rows below them.
  for (int i = 0; i < height; ++i) {
    const uint8_t *s = src + static_cast<long>(i) * srcStride;
    for (int j = i < blockRows ? blockCols : 0; j < width; ++j) {
      dst[static_cast<long>(j) * height + (height - 1 - i)] = s[j];
    }
  }
  return height;
}

int BlockRotate270(uint8_t *dst, const uint8_t *src, int srcStride, int width, int height) {
  if (dst == nullptr || src == nullptr || width <= 0 || height <= 0) return height;
  // dst[width - 1 - j][i] = src[i][j]
  const int blockRows = SIMD_BLOCKS ? height / 16 * 16 : 0;
  const int blockCols = SIMD_BLOCKS ? width / 16 * 16 : 0;
#if defined(PLV_HAVE_AVX2_PATH)
  const bool avx2 = HasAvx2();
#endif
#if defined(__SSE2__)
  for (int ti = 0; ti < blockRows; ti += kTile) {
    for (int tj = 0; tj < blockCols; tj += kTile) {
      for (int i0 = ti; i0 < ti + kTile && i0 < blockRows; i0 += 16) {
        for (int j0 = tj; j0 < tj + kTile && j0 < blockCols;) {
          // Column j goes to destination row width - 1 - j: walk the rows upwards.
          uint8_t *d = dst + static_cast<long>(width - 1 - j0) * height + i0;
          const uint8_t *s = src + static_cast<long>(i0) * srcStride + j0;
#if defined(PLV_HAVE_AVX2_PATH)
          if (avx2 && j0 + 32 <= blockCols) {
            StoreColumns32(d, -static_cast<long>(height), s, srcStride);
            j0 += 32;
            continue;
          }
#endif
          StoreColumns16(d, -static_cast<long>(height), s, srcStride);
          j0 += 16;
        }
      }
    }
  }
#endif
  for (int i = 0; i < height; ++i) {
    const uint8_t *s = src + static_cast<long>(i) * srcStride;
    for (int j = i < blockRows ? blockCols : 0; j < width; ++j) {
      dst[static_cast<long>(width - 1 - j) * height + i] = s[j];
    }
  }
  return height;
}

int BlockRotate180(uint8_t *dst, const uint8_t *src, int stride, int width, int height) {
  if (dst == nullptr || src == nullptr || width <= 0 || height <= 0 || stride < width) return height;
  for (int i = 0; i < height; ++i) {
    const uint8_t *s = src + static_cast<long>(i) * stride;
    // Destination column stride - 1 - j of row height - 1 - i; `d` is its column 0.
    uint8_t *d = dst + static_cast<long>(height - 1 - i) * stride + (stride - 1);
    int j = 0;
#if defined(PLV_HAVE_AVX2_PATH)
    if (HasAvx2()) j = ReverseRowAvx2(d, s, width);
#endif
#if defined(__SSE2__)
    for (; j + 16 <= width; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d - j - 15), Reverse16(v));
    }
#endif
    for (; j < width; ++j) d[-j] = s[j];
  }
  return height;
}

// A small picture that is expensive to decode, as a peer can send it: a progressive JPEG of
// width x height (three components, 4:2:0) made of nothing but `scans` copies of one
// refinement scan of the luma's AC band. Each scan is 12 bytes (its header and one end-of-band
// run over every block) and makes the decoder walk every coefficient of every luma block
// again, so 2,719 of them at 1024 x 1024 fit a 32 KB avatar. libjpeg only warns about the
// repeated refinements; the picture decodes (to grey).
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

// The sanitizer configuration is a Debug build with our own code instrumented: bounds on
// the time a picture takes are that much looser there (still far below an unbounded decode).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kInstrumentedSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kInstrumentedSlowdown = 4;
#else
constexpr int kInstrumentedSlowdown = 1;
#endif
#else
constexpr int kInstrumentedSlowdown = 1;
#endif

inline std::vector<unsigned char> ManyScansJpeg(int width, int height, int scans) {
  const int blocks = ((width + 7) / 8) * ((height + 7) / 8);  // a non-interleaved luma scan
  assert(blocks > 0 && blocks < 32768);                        // one end-of-band run
  int r = 0;
  while ((2 << r) <= blocks) ++r;  // EOBr: runs of 2^r to 2^(r+1) - 1 blocks
  std::vector<unsigned char> j = {0xFF, 0xD8};
  auto put = [&](std::initializer_list<int> bytes) {
    for (int b : bytes) j.push_back(uint8_t(b));
  };
  put({0xFF, 0xDB, 0x00, 0x43, 0x00});  // one quantisation table, all ones
  for (int i = 0; i < 64; ++i) j.push_back(1);
  put({0xFF, 0xC2, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3,  //
       1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
  // AC table 0: the one symbol EOBr, coded as the single bit 0.
  put({0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, r << 4});
  // The scan's data: the code, r bits of the run beyond 2^r, then ones to the byte's end.
  uint32_t bits = uint32_t(blocks - (1 << r));
  int count = 1 + r;
  const int pad = (8 - count % 8) % 8;
  bits = (bits << pad) | ((1u << pad) - 1);
  count += pad;
  std::vector<unsigned char> data;
  for (int at = count - 8; at >= 0; at -= 8) {
    data.push_back(uint8_t(bits >> at));
    if (data.back() == 0xFF) data.push_back(0x00);  // a stuffed byte, not a marker
  }
  for (int s = 0; s < scans; ++s) {
    // Luma, AC 1..63, refining bit 1 to bit 0.
    put({0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 63, 0x10});
    j.insert(j.end(), data.begin(), data.end());
  }
  put({0xFF, 0xD9});
  return j;
}

#include "vuda/codec/picture_limits.h"

#include <algorithm>

namespace {

// Reads bits of an RBSP from a NAL unit, dropping the emulation-prevention byte of each
// 00 00 03 sequence. Reading past the end sets `bad` and yields zeros.
class BitReader {
 public:
  BitReader(const uint8_t *p, int n) : p_(p), n_(n) {}
  bool bad() const { return bad_; }

  uint32_t bit() {
    if (bitsLeft_ == 0 && !load()) {
      bad_ = true;
      return 0;
    }
    --bitsLeft_;
    return (cur_ >> bitsLeft_) & 1u;
  }
  uint32_t bits(int k) {
    uint32_t v = 0;
    while (k-- > 0) v = v << 1 | bit();
    return v;
  }
  // Exp-Golomb ue(v); anything past 32 bits of prefix is malformed.
  uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (bad_ || ++zeros > 32) {
        bad_ = true;
        return 0;
      }
    }
    return ((uint64_t(1) << zeros) - 1) + bits(zeros);
  }
  int64_t se() {
    const uint64_t k = ue();
    return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
  }

 private:
  bool load() {
    if (pos_ >= n_) return false;
    if (zeros_ >= 2 && p_[pos_] == 3) {
      zeros_ = 0;
      if (++pos_ >= n_) return false;
    }
    cur_ = p_[pos_++];
    zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
    bitsLeft_ = 8;
    return true;
  }
  const uint8_t *p_;
  int n_;
  int pos_ = 0;
  int zeros_ = 0;
  uint32_t cur_ = 0;
  int bitsLeft_ = 0;
  bool bad_ = false;
};

void SkipScalingList(BitReader &r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.bad(); ++j) {
    if (next != 0) next = int((last + r.se() + 256) % 256 + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool HighProfile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PictureSizeAllowed(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return false;
  const int64_t mbW = (width + 15) / 16, mbH = (height + 15) / 16;
  return mbW <= kMaxPeerPictureMacroblocks && mbH <= kMaxPeerPictureMacroblocks &&
         mbW * mbH <= kMaxPeerPictureMacroblocks;
}

bool Vp8KeyFrameSize(const uint8_t *data, int length, int *width, int *height) {
  if (data == nullptr || length < 10 || (data[0] & 1) != 0) return false;
  if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
  *width = (data[6] | data[7] << 8) & 0x3FFF;  // the top two bits are the scaling hint
  *height = (data[8] | data[9] << 8) & 0x3FFF;
  return true;
}

bool H264SpsSize(const uint8_t *nal, int length, int64_t *width, int64_t *height) {
  if (nal == nullptr || length < 2 || (nal[0] & 0x1F) != 7) return false;
  BitReader r(nal + 1, length - 1);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  if (HighProfile(profile)) {
    const uint64_t chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) r.bit();  // separate_colour_plane_flag
    r.ue();                    // bit depths
    r.ue();
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.bad(); ++i)
        if (r.bit()) SkipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const uint64_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint64_t i = 0; i < cycle && !r.bad(); ++i) r.se();
  } else if (pocType != 2) {
    return false;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t w = r.ue() + 1, h = r.ue() + 1;
  const uint32_t frameMbsOnly = r.bit();
  if (r.bad()) return false;
  *width = int64_t(w) * 16;
  *height = int64_t(h) * (frameMbsOnly ? 1 : 2) * 16;
  return true;
}

bool H264AccessUnitSizeAllowed(const uint8_t *data, int length, int64_t *width, int64_t *height) {
  *width = *height = 0;
  if (data == nullptr) return true;
  // NAL units start after each 00 00 01 and end at the next start code (or the end).
  int i = 0;
  auto nextStart = [&](int from) {
    for (int k = from; k + 2 < length; ++k)
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
    return length;
  };
  for (i = nextStart(0); i < length;) {
    const int begin = i + 3;
    const int end = nextStart(begin);
    if (begin < end && (data[begin] & 0x1F) == 7) {
      int64_t w = 0, h = 0;
      if (!H264SpsSize(data + begin, end - begin, &w, &h)) return false;
      if (!PictureSizeAllowed(w, h)) {
        *width = w;
        *height = h;
        return false;
      }
    }
    i = end;
  }
  return true;
}

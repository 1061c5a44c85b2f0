// Shared by the JPEG and motion-JPEG camera tests: pictures as cameras send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jpegtest {

// Removes every DHT segment, as motion-JPEG cameras send their pictures.
inline std::vector<uint8_t> StripHuffmanTables(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(in.begin(), in.begin() + 2);
  size_t pos = 2;
  while (pos + 4 <= in.size() && in[pos] == 0xFF) {
    const uint8_t code = in[pos + 1];
    const size_t len = size_t(in[pos + 2]) << 8 | in[pos + 3];
    if (code == 0xDA) break;
    if (code != 0xC4) out.insert(out.end(), in.begin() + pos, in.begin() + pos + 2 + len);
    pos += 2 + len;
  }
  out.insert(out.end(), in.begin() + pos, in.end());
  return out;
}

}  // namespace jpegtest

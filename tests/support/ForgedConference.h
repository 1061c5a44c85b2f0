// Datagrams a hostile peer sends beside a call's real media: hello, participant list, floor
// list, participant change, remote caps, broadcast mode, recording started, and the rest of
// the conference server's command range with random bodies. What froze a peer's picture and
// ended calls when the engine took them from the media path of a two-party call.
#pragma once

#include <cstdint>
#include <vector>

namespace forged {

inline std::vector<std::vector<uint8_t>> ConferenceCommands() {
  std::vector<std::vector<uint8_t>> f = {{0x40, 1, 0},       {0x41, 2, 1, 3, 0x09, 0, 0, 0, 0}, {0x42, 3, 1, 0, 0},
                                         {0x43, 4, 0, 0x20}, {0x4B, 5, 0xFF, 0xFF, 0xFF, 0xFF},  {0x4C, 6},
                                         {0x50, 7, 0xA7, 3, 0, 'r', 'e', 'c'}};
  uint32_t r = 12345;
  auto next = [&r] { return static_cast<uint8_t>((r = r * 1103515245u + 12345u) >> 16); };
  for (int op = 0x40; op <= 0x7F; ++op) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(op), next()};
    for (int n = next() % 40; n > 0; --n) p.push_back(next());
    f.push_back(p);
  }
  return f;
}

// The refusal the engine logs, once a call.
constexpr const char *kRefusedLine = "dropped: the call has no conference server";

}  // namespace forged

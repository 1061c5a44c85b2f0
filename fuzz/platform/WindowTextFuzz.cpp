// A window's name or owner, any bytes: the first byte picks Latin-1 or UTF-8. What comes out
// is valid UTF-8 without control characters, within the length limit, and unchanged when
// made safe again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ScreenCapture.h"

namespace {
bool ValidUtf8WithoutControls(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool latin1 = (data[0] & 1) != 0;
  const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string out = platform::ScreenWindowText(in, latin1);
  if (out.size() > platform::kScreenWindowTextMax || !ValidUtf8WithoutControls(out)) std::abort();
  if (platform::ScreenWindowText(out, false) != out) std::abort();
  return 0;
}

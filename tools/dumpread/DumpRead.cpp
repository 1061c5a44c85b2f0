/*
 * Turns a dump back into its header and readable text. ReadDump collects the lines that could
 * separate header from body, then picks the form by the opening bytes. A clipboard dump goes
 * through HexDecode and, unless it holds media, Descramble. A file is descrambled from one
 * candidate after another until a body ends with the last-call marker; failing that, the candidate
 * that reads most like log text may serve as a partial result.
 */
#include "DumpRead.h"

#include <algorithm>
#include <vector>

#include "plv_deployment.h"

namespace dumpread {
namespace {

constexpr std::string_view kSeparator = "-----\n";
constexpr std::string_view kLastMarker = "******END OF LASTCALL*******\n";
constexpr std::string_view kClipboardStart = "Zozaveriruversion ";
constexpr std::string_view kMediaStart = "Mediadump ";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Offsets of every "-----\n" that starts a line.
std::vector<size_t> SeparatorOffsets(std::string_view input) {
  std::vector<size_t> at;
  for (size_t pos = input.find(kSeparator); pos != std::string_view::npos; pos = input.find(kSeparator, pos + 1)) {
    // A line of six dashes matches at its second dash; the character before it rules it out.
    if (pos == 0 || input[pos - 1] == '\n') at.push_back(pos);
  }
  return at;
}

// Share of log text (printable ASCII, tab, CR, LF) at the start of a decoded body: a body
// decoded from the wrong offset, or with other constants, is noise.
double TextShare(std::string_view body) {
  const size_t n = std::min<size_t>(body.size(), 512);
  // An empty body scores 0 and so cannot become the best candidate.
  if (n == 0) return 0;
  size_t text = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t') ++text;
  }
  return static_cast<double>(text) / static_cast<double>(n);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Key DeploymentKey() {
  return Key{PLV_DUMP_SCRAMBLE_W,
             {PLV_DUMP_SCRAMBLE_S0, PLV_DUMP_SCRAMBLE_S1, PLV_DUMP_SCRAMBLE_S2, PLV_DUMP_SCRAMBLE_S3},
             PLV_DUMP_SCRAMBLE_M,
             {PLV_DUMP_SCRAMBLE_N0, PLV_DUMP_SCRAMBLE_N1, PLV_DUMP_SCRAMBLE_N2, PLV_DUMP_SCRAMBLE_N3}};
}

// The writer outputs c = low byte of (W ^ S2 ^ p) and then moves its state using only c
// and its register, so the reader runs the same state and recovers p = c ^ (W ^ S2).
std::string Descramble(std::string_view scrambled, const Key &key) {
  uint32_t w = key.w;
  uint32_t s0 = key.s[0], s1 = key.s[1], s2 = key.s[2], s3 = key.s[3];
  // Last word of the shift register; it starts at 0 and is not part of the key.
  uint32_t e = 0;
  std::string plain(scrambled.size(), '\0');
  for (size_t i = 0; i < scrambled.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(scrambled[i]);
    plain[i] = static_cast<char>(static_cast<uint8_t>(c ^ w ^ s2));
    // A scrambled byte enters at the top and reaches the low byte three steps later, so byte 0
    // serves byte 4, while bytes 0 to 3 use key.w from its low byte up.
    w = (w >> 8) | (uint32_t{c} << 24);
    bool feedback = (e & 1u) != 0;
    // One right shift of a 160-bit register in the order s2, s3, s0, s1, e: the lowest bit of each
    // word becomes the top bit of the next. Results stay in separate variables because each needs
    // its neighbour's old value. If the bit leaving e was 1, the key's masks are mixed in. The
    // data plays no part, so the register fits only when decoding starts at the body's first byte.
    uint32_t n0 = (s0 >> 1) | (s3 << 31);
    uint32_t n1 = (s1 >> 1) | (s0 << 31);
    uint32_t ne = (e >> 1) | (s1 << 31);
    uint32_t n3 = (s3 >> 1) | (s2 << 31);
    uint32_t n2 = s2 >> 1;
    if (feedback) {
      n0 ^= key.n[0];
      n1 ^= key.n[1];
      ne ^= key.n[2];
      n3 ^= key.n[3];
      n2 ^= key.m;
    }
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
    e = ne;
  }
  return plain;
}

bool HexDecode(std::string_view hex, std::string &out) {
  if (hex.size() % 2 != 0) return false;
  // From here on out is overwritten, even if a bad digit then makes the call fail.
  out.assign(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

bool ReadDump(std::string_view input, Dump &out, std::string &error, const Key &key) {
  std::vector<size_t> separators = SeparatorOffsets(input);
  if (separators.empty()) {
    error = "no \"-----\" line: not a dump";
    return false;
  }

  bool media = input.substr(0, kMediaStart.size()) == kMediaStart;
  if (media || input.substr(0, kClipboardStart.size()) == kClipboardStart) {
    size_t at = separators.front();
    // Trailing line breaks are cut off next, since HexDecode would reject them.
    std::string_view hex = input.substr(at + kSeparator.size());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
    std::string bytes;
    if (!HexDecode(hex, bytes)) {
      error = "clipboard dump: the body is not hexadecimal";
      return false;
    }
    out.form = media ? Form::ClipboardMedia : Form::Clipboard;
    out.header.assign(input.substr(0, at));
    out.body = media ? std::move(bytes) : Descramble(bytes, key);
    return true;
  }

  // The best-reading separator, should none give a complete dump.
  size_t bestAt = std::string_view::npos;
  double bestShare = 0;
  for (size_t at : separators) {
    std::string body = Descramble(input.substr(at + kSeparator.size()), key);
    if (EndsWith(body, kLastMarker)) {
      out.form = Form::File;
      out.header.assign(input.substr(0, at));
      out.body = std::move(body);
      return true;
    }
    const double share = TextShare(body);
    // Strictly greater, so the earliest of equal candidates wins.
    if (share > bestShare) {
      bestShare = share;
      bestAt = at;
    }
  }
  // With a full sample of 512 bytes, 461 text bytes pass (0.9004) and 460 do not (0.898).
  if (bestAt != std::string_view::npos && bestShare >= 0.9) {
    out.form = Form::File;
    out.header.assign(input.substr(0, bestAt));
    // Decoded again because the loop kept only the offset, not the body.
    out.body = Descramble(input.substr(bestAt + kSeparator.size()), key);
    out.partial = true;
    error = "the dump is cut off: its body ends before \"******END OF LASTCALL*******\"";
    return false;
  }
  error = "the body does not decode to a complete dump (truncated file or other scrambler constants)";
  return false;
}

}  // namespace dumpread

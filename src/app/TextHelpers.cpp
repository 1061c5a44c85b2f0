/*
 * Random identifiers, percent-encoding and hexadecimal reading, with no state of its own beyond
 * the sequence behind rand(). Decoding and number reading share one digit table, in which a
 * character that is not a hex digit counts as 0.
 */
#include "app/TextHelpers.h"

#include <QString>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";
// Leaves out the terminating zero, so the modulo in RandomChar gives 0 to 35 and never picks it.
constexpr int kAlphabetSize = sizeof kAlphabet - 1;

char RandomChar() { return kAlphabet[std::rand() % kAlphabetSize]; }

bool KeptInUri(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // strchr also finds the terminator, so zero has to be ruled out first.
  return c != 0 && std::strchr("!#&'()*+,-./:;=?@[]_~", c) != nullptr;
}

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;
}

}  // namespace

void GenerateRandomAlphaNumString(QString &out, int count) {
  out.clear();
  if (count <= 0) return;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.append(QLatin1Char(RandomChar()));
}

int GenerateRandomAlphaNumString(char *out, int count) {
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) out[i] = RandomChar();
  out[count] = '\0';
  return count;
}

char *EscapeUri(const char *text) {
  if (!text) return nullptr;
  // Starts at 1 for the terminator. Both passes use the same test, so the size is exact: "a b"
  // becomes "a%20b" and takes 6 bytes.
  size_t size = 1;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    size += KeptInUri(*p) ? 1 : 3;
  char *out = static_cast<char *>(std::malloc(size));
  if (!out) return nullptr;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char *w = out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (KeptInUri(*p)) {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '%';
      *w++ = kHex[*p >> 4];
      *w++ = kHex[*p & 0x0F];
    }
  }
  *w = '\0';
  return out;
}

char *UnescapeUri(char *text) {
  if (!text) return nullptr;
  // Writing in place works because the write position never passes the read position: three
  // characters read give one written.
  char *w = text;
  for (const char *r = text; *r;) {
    // Both digits must be there before either is read: the terminator ends the text.
    if (r[0] == '%' && r[1] != '\0' && r[2] != '\0') {
      *w++ = static_cast<char>((HexValue(r[1]) << 4) | HexValue(r[2]));
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return text;
}

unsigned asciitoh(const char *hex, unsigned length) {
  unsigned value = 0;
  // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 0x1F.
  for (unsigned i = 0; i < length; ++i) value = (value << 4) | HexValue(hex[i]);
  return value;
}

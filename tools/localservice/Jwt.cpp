/*
 * Signs and checks HS256 tokens made of three base64url parts: header, payload and a MAC over the
 * first two with the dot between them. MakeToken writes the claims as flat JSON and signs the
 * encoded text. CheckToken goes the other way: it splits and decodes, checks the algorithm, then
 * the MAC, and only then reads claims from the payload. The JSON helpers look up single members by
 * text search and are no general parser. Nothing is kept between calls.
 */
#include "localservice/Jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdlib>

namespace localservice {
namespace {

// A character's position is its 6-bit value; Value must stay the exact inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::vector<uint8_t> Hmac(const std::string &secret, const std::string &text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char *>(text.data()),
       text.size(), mac, &n);
  return std::vector<uint8_t>(mac, mac + n);
}

// Minimal JSON member lookup for flat objects of our own claims: finds "key" as a
// member name (followed by ':') and returns the position of its value.
size_t FindMember(const std::string &json, const std::string &key) {
  const std::string quoted = "\"" + key + "\"";
  size_t pos = 0;
  while ((pos = json.find(quoted, pos)) != std::string::npos) {
    size_t p = pos + quoted.size();
    while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
    if (p < json.size() && json[p] == ':') {
      ++p;
      while (p < json.size() && std::isspace(static_cast<unsigned char>(json[p]))) ++p;
      return p;
    }
    pos = p;
  }
  return std::string::npos;
}

// May have changed the output even when it returns false, so callers use it only on success.
bool StringMember(const std::string &json, const std::string &key, std::string *out) {
  size_t p = FindMember(json, key);
  if (p == std::string::npos || p >= json.size() || json[p] != '"') return false;
  size_t end = json.find('"', p + 1);
  if (end == std::string::npos) return false;
  *out = json.substr(p + 1, end - p - 1);
  // Escapes are not part of our claims; refuse rather than mis-read them.
  return out->find('\\') == std::string::npos;
}

bool NumberMember(const std::string &json, const std::string &key, int64_t *out) {
  size_t p = FindMember(json, key);
  if (p == std::string::npos || p >= json.size()) return false;
  const char *start = json.c_str() + p;
  char *end = nullptr;
  long long v = std::strtoll(start, &end, 10);
  // No digits were read, as with a quoted number such as "5": strtoll stops at the quote.
  if (end == start) return false;
  *out = v;
  return true;
}

}  // namespace

// Writes no '=' padding: a last group of one byte gives two characters, one of two bytes gives
// three. The single byte 0xFF becomes "_w" (values 63 and 48).
std::string Base64UrlEncode(const uint8_t *data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[v & 63];
  }
  return out;
}

bool Base64UrlDecode(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  // One left-over character holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Value(c);
    if (v < 0) return false;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    // At most 12 bits are pending here, so older bits shifted out of the top of acc have already
    // been written. Bits left at the end are dropped: two characters carry 12 bits and give one
    // byte.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

// Claim texts go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string MakeToken(const std::string &secret, const TokenClaims &c) {
  const std::string header = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
  std::string payload = "{\"uid\":\"" + c.uid + "\",\"exp\":" + std::to_string(c.exp) + ",\"typ\":\"" + c.typ +
                        "\",\"pid\":" + std::to_string(c.pid);
  // A flag decides here, not the value, so that a cor of 0 can be sent too.
  if (c.withCor) payload += ",\"cor\":" + std::to_string(c.cor);
  if (!c.mvs.empty()) payload += ",\"mvs\":\"" + c.mvs + "\"";
  if (!c.acu.empty()) payload += ",\"acu\":\"" + c.acu + "\"";
  payload += "}";
  std::string text = Base64UrlEncode(reinterpret_cast<const uint8_t *>(header.data()), header.size()) + "." +
                     Base64UrlEncode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  std::vector<uint8_t> mac = Hmac(secret, text);
  return text + "." + Base64UrlEncode(mac.data(), mac.size());
}

const char *TokenCheckName(TokenCheck c) {
  switch (c) {
    case TokenCheck::Ok: return "ok";
    case TokenCheck::Malformed: return "malformed";
    case TokenCheck::BadAlgorithm: return "bad algorithm";
    case TokenCheck::BadSignature: return "bad signature";
    case TokenCheck::Expired: return "expired";
    case TokenCheck::NoUser: return "no user";
  }
  return "?";
}

TokenCheck CheckToken(const std::string &token, const std::string &secret, int64_t now, std::string *uid) {
  size_t dot1 = token.find('.');
  // Without a first dot, npos is passed on, so the next test covers both missing dots; it also
  // refuses a third.
  size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return TokenCheck::Malformed;
  std::vector<uint8_t> header, payload, signature;
  if (!Base64UrlDecode(token.substr(0, dot1), &header) ||
      !Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), &payload) ||
      !Base64UrlDecode(token.substr(dot2 + 1), &signature)) {
    return TokenCheck::Malformed;
  }
  std::string alg;
  // The header must name HS256 exactly; a missing alg is refused the same way, so a token cannot
  // choose another method.
  if (!StringMember(std::string(header.begin(), header.end()), "alg", &alg) || alg != "HS256") {
    return TokenCheck::BadAlgorithm;
  }
  // An empty secret would accept tokens anyone can sign: never valid.
  if (secret.empty()) return TokenCheck::BadSignature;
  // The MAC is taken over the text as received, not over a re-encoding, since the same claims
  // could be written in other ways.
  std::vector<uint8_t> expected = Hmac(secret, token.substr(0, dot2));
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both buffers; its
  // running time does not depend on where they differ.
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return TokenCheck::BadSignature;
  }
  const std::string claims(payload.begin(), payload.end());
  int64_t exp = 0;
  // A token is already expired in the second its exp names, and one without a readable exp counts
  // as expired.
  if (!NumberMember(claims, "exp", &exp) || exp <= now) return TokenCheck::Expired;
  std::string user;
  if (!StringMember(claims, "uid", &user) || user.empty()) return TokenCheck::NoUser;
  *uid = user;
  return TokenCheck::Ok;
}

}  // namespace localservice

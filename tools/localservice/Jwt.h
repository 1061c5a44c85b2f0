// HS256 JSON Web Tokens: the service checks the ones clients present and signs test ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace localservice {

std::string Base64UrlEncode(const uint8_t *data, size_t size);
// False on a character outside the alphabet or an impossible length.
bool Base64UrlDecode(const std::string &text, std::vector<uint8_t> *out);

struct TokenClaims {
  std::string uid;
  std::string typ = "test";  // "int", "ext", "acd" or "test"
  int64_t exp = 0;           // Unix time
  int pid = 99999;
  bool withCor = false;
  int cor = 0;
  std::string acu;  // present only when not empty
  std::string mvs;  // present only when not empty
};

// Signs a token with the claims the client reads.
std::string MakeToken(const std::string &secret, const TokenClaims &claims);

enum class TokenCheck { Ok, Malformed, BadAlgorithm, BadSignature, Expired, NoUser };
const char *TokenCheckName(TokenCheck c);

// Checks the signature against `secret` (HS256 only), the expiry against `now` and the
// presence of a "uid" text; fills `uid` on success.
TokenCheck CheckToken(const std::string &token, const std::string &secret, int64_t now, std::string *uid);

}  // namespace localservice

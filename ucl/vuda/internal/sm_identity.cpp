/*
 * Turns the page's JSON Web Token into registration state and builds signed tokens for test
 * registrations. SM_setJWT decodes the payload, lets JsonScan collect the claims as spans into the
 * decoded bytes, checks them and commits through an Identity copy under g_IdentityLock.
 * VUDA_RegisterJWT wraps that and posts the boot command, so the poster must be set beforehand for
 * a registration to reach the state machine. VUDA_RegisterForTest sends a token from
 * SM_BuildTestJWT down the same path. A connection reset clears VudaParams first and then parses a
 * token if it got one.
 */
#include "vuda/internal/sm_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/LogStore.h"
#include "plv_deployment.h"
#include "vuda/internal/vuda_base64.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

// Serialises token commits: the page's thread and the connection reset may meet.
std::mutex g_IdentityLock;
SM_PostInternalCmd_t g_Poster = nullptr;

// A span points into the scanned buffer and has no NUL of its own: it is valid while that buffer
// lives and must be compared by length.
struct Span {
  const char *p = nullptr;
  size_t n = 0;
  bool found = false;
  bool isText = false;  // a JSON string (p/n without the quotes)
};

// The order must match kClaimNames, because Members uses one index for both. A new name must have
// three characters too, since the key comparison is fixed at 3 bytes.
enum ClaimIndex { kUid, kTyp, kPid, kCor, kFtr, kMpi, kDcu, kMcu, kAcu, kClaims };
const char *const kClaimNames[kClaims] = {"uid", "typ", "pid", "cor", "ftr", "mpi", "dcu", "mcu", "acu"};

class JsonScan {
 public:
  JsonScan(const char *s, size_t n) : s_(s), end_(s + n) {}

  // Walks the top-level object and records the first value of each claim. Stops at the
  // first malformed place; the claims seen before it stay.
  void Members(Span (&claims)[kClaims]) {
    Ws();
    if (!Eat('{')) return;
    for (;;) {
      Ws();
      // Also reached after a comma, so a trailing comma as in {"uid":"a",} is accepted.
      if (Eat('}')) return;
      Span key;
      if (!String(key)) return;
      Ws();
      if (!Eat(':')) return;
      Ws();
      Span value;
      if (!Value(value)) return;
      for (int i = 0; i < kClaims; ++i) {
        // The value is recorded before the separator behind it is checked, so a claim counts even
        // when garbage follows it.
        if (!claims[i].found && key.n == 3 && std::memcmp(key.p, kClaimNames[i], 3) == 0) claims[i] = value;
      }
      Ws();
      if (Eat(',')) continue;
      return;  // '}' or anything else ends the walk
    }
  }

 private:
  void Ws() {
    while (s_ < end_ && (*s_ == ' ' || *s_ == '\t' || *s_ == '\n' || *s_ == '\r')) ++s_;
  }
  bool Eat(char c) {
    if (s_ < end_ && *s_ == c) {
      ++s_;
      return true;
    }
    return false;
  }
  bool String(Span &out) {
    if (!Eat('"')) return false;
    const char *start = s_;
    while (s_ < end_ && *s_ != '"') {
      // Steps over the escaped character so that \" does not end the string. Escapes are not
      // decoded: a\"b gives a span of four characters, backslash included.
      if (*s_ == '\\' && s_ + 1 < end_) ++s_;
      ++s_;
    }
    if (s_ >= end_) return false;
    out.p = start;
    out.n = static_cast<size_t>(s_ - start);
    out.found = true;
    out.isText = true;
    ++s_;
    return true;
  }
  // Leaves the cursor just behind the value. Only strings set isText; numbers, literals, objects
  // and arrays leave it false, which is how SM_setJWT tells text claims from the rest.
  bool Value(Span &out) {
    if (s_ >= end_) return false;
    if (*s_ == '"') return String(out);
    if (*s_ == '{' || *s_ == '[') return Nested(out);
    const char *start = s_;
    while (s_ < end_ && *s_ != ',' && *s_ != '}' && *s_ != ' ' && *s_ != '\t' && *s_ != '\n' && *s_ != '\r') ++s_;
    if (s_ == start) return false;
    out.p = start;
    out.n = static_cast<size_t>(s_ - start);
    out.found = true;
    return true;
  }
  // Skips an object or array by counting brackets, without checking that their kinds pair up.
  // Strings are consumed whole, so the brace in ["}"] does not count. A 65th level, or input that
  // ends before the depth is back at 0, fails and ends the walk.
  bool Nested(Span &out) {
    const char *start = s_;
    int depth = 0;
    while (s_ < end_) {
      char c = *s_;
      if (c == '"') {
        Span skip;
        if (!String(skip)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > 64) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++s_;
          out.p = start;
          out.n = static_cast<size_t>(s_ - start);
          out.found = true;
          return true;
        }
      }
      ++s_;
    }
    return false;
  }

  const char *s_;
  const char *end_;
};

// Missing and OutOfRange are kept apart because callers differ on them: a missing cor becomes -1
// while one out of range refuses the token, and an oversized pid is cut from its raw digits.
enum class Num { Missing, Ok, OutOfRange };

// A JSON number claim as an integer (a fraction or exponent is ignored). Anything that is
// not a number counts as missing.
Num ParseNumber(const Span &v, long long lo, long long hi, long long &out) {
  if (!v.found || v.isText || v.n == 0) return Num::Missing;
  size_t i = 0;
  bool neg = false;
  if (v.p[0] == '-') {
    neg = true;
    i = 1;
  }
  // Turns away a lone "-", literals such as true or null, and nested values, which begin with a
  // bracket.
  if (i >= v.n || v.p[i] < '0' || v.p[i] > '9') return Num::Missing;
  long long value = 0;
  for (; i < v.n && v.p[i] >= '0' && v.p[i] <= '9'; ++i) {
    value = value * 10 + (v.p[i] - '0');
    if (value > (1LL << 40)) return Num::OutOfRange;  // far beyond any range asked, long before overflow
  }
  if (neg) value = -value;
  if (value < lo || value > hi) return Num::OutOfRange;
  // Written on Ok alone, so the -1 that callers preset survives the other results.
  out = value;
  return Num::Ok;
}

constexpr size_t kPidField = 5;

// "%05d" of the pid claim (-1 when missing), cut to the five characters of its field: a
// longer number keeps its sign and first digits, whatever its length.
void PidText(const Span &v, char (&out)[kPidField + 1]) {
  // Examples: 42 gives "00042", a missing pid "-0001", 123456 "12345" and -12345 "-1234".
  long long n = -1;
  char text[32];
  if (ParseNumber(v, LLONG_MIN, LLONG_MAX, n) != Num::OutOfRange) {
    std::snprintf(text, sizeof text, "%05lld", n);
  } else {
    // More digits than the parser counts: at least thirteen, so no padding is due.
    const bool neg = v.p[0] == '-';
    // Leading zeros are skipped so that the cut keeps significant digits. The value exceeded 2^40,
    // so a nonzero digit exists and the loop ends inside the span.
    size_t i = neg ? 1 : 0;
    while (v.p[i] == '0') ++i;
    std::snprintf(text, sizeof text, "%s%.*s", neg ? "-" : "", static_cast<int>(kPidField), v.p + i);
  }
  std::memcpy(out, text, kPidField);
  out[kPidField] = '\0';
}

// `dst` needs VUDA_TEXT_LEN + 1 bytes. Longer claim texts are cut silently; the uid is the
// exception, as SM_setJWT refuses a long one beforehand.
void CopyText(char *dst, const char *src, size_t n) {
  if (n > static_cast<size_t>(VUDA_TEXT_LEN)) n = VUDA_TEXT_LEN;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Everything a token may change, applied at once or not at all.
struct Identity {
  char userId[VUDA_TEXT_LEN + 1];
  char pid[sizeof VudaParams.pid];
  int32_t userType;
  int32_t corePlatform;
  char ftr[VUDA_TEXT_LEN + 1];
  char mpi[VUDA_TEXT_LEN + 1];
  char dcu[VUDA_TEXT_LEN + 1];
  char mcu[VUDA_TEXT_LEN + 1];
  SM_TokenFlags_t flags;
};

// The fields an identity shares with VudaParams, copied either way.
template <class To, class From>
void CopyShared(To &to, const From &from) {
  // Sizes come from Identity in both directions, so the VudaParams fields must be at least as
  // large. A new shared field has to be added here too, or Load leaves it unset and Store drops
  // it.
  std::memcpy(to.userId, from.userId, sizeof(Identity::userId));
  std::memcpy(to.pid, from.pid, sizeof(Identity::pid));
  to.userType = from.userType;
  to.corePlatform = from.corePlatform;
  std::memcpy(to.ftr, from.ftr, sizeof(Identity::ftr));
  std::memcpy(to.mpi, from.mpi, sizeof(Identity::mpi));
  std::memcpy(to.dcu, from.dcu, sizeof(Identity::dcu));
  std::memcpy(to.mcu, from.mcu, sizeof(Identity::mcu));
}

void Load(Identity &id) {
  CopyShared(id, VudaParams);
  id.flags = SM_TokenFlags;
}

// The caller holds g_IdentityLock and has limited tokenLen to VUDA_TOKEN_MAX.
void Store(const Identity &id, const char *token, size_t tokenLen) {
  CopyShared(VudaParams, id);
  SM_TokenFlags = id.flags;
  std::memcpy(VudaParams.token, token, tokenLen);
  VudaParams.token[tokenLen] = '\0';
}

}  // namespace

int SM_setJWT(const char *token) {
  if (token == nullptr) return -1;
  // Looks at most one character past the limit, so an overlong token is refused without being read
  // to its end.
  const size_t tokenLen = strnlen(token, VUDA_TOKEN_MAX + 1);
  if (tokenLen > static_cast<size_t>(VUDA_TOKEN_MAX)) return -1;
  const char *dot = static_cast<const char *>(std::memchr(token, '.', tokenLen));
  if (dot == nullptr) return -1;

  // Only the payload is decoded: decoding stops at the '.' before the signature.
  unsigned char payload[VUDA_TOKEN_MAX];
  int payloadLen = 0;
  const char *b64 = dot + 1;
  if (!VUDA_base64url_decode(b64, tokenLen - static_cast<size_t>(b64 - token), payload, sizeof payload,
                             &payloadLen))
    return -1;

  Span claims[kClaims];
  JsonScan(reinterpret_cast<const char *>(payload), static_cast<size_t>(payloadLen)).Members(claims);

  const Span &uid = claims[kUid];
  if (!uid.isText || uid.n > static_cast<size_t>(VUDA_TEXT_LEN)) return -1;
  const Span &typ = claims[kTyp];
  if (!typ.isText || typ.n > 31) return -1;
  int32_t userType;
  int32_t recording = 0;
  auto typIs = [&](const char *s) { return typ.n == std::strlen(s) && std::memcmp(typ.p, s, typ.n) == 0; };
  if (typIs("acd") || typIs("ext")) {
    userType = VUDA_USERTYPE_EXTERNAL;
  } else if (typIs("int")) {
    userType = VUDA_USERTYPE_INTERNAL;
    recording = 1;
  } else if (typIs("test")) {
    userType = VUDA_USERTYPE_TEST;
  } else {
    return -1;
  }
  char pid[kPidField + 1];
  PidText(claims[kPid], pid);
  long long cor = -1;
  // The last refusal stands before the lock and the first write; that order is what leaves the
  // stored state untouched by a refused token.
  if (ParseNumber(claims[kCor], INT_MIN, INT_MAX, cor) == Num::OutOfRange) return -1;

  std::lock_guard<std::mutex> lock(g_IdentityLock);
  Identity id;
  // Starting from the stored state means that ftr, mpi, mcu, dcu and acu keep their earlier values
  // when the token has no such text claim.
  Load(id);
  CopyText(id.userId, uid.p, uid.n);
  id.userType = userType;
  id.flags.recordingAllowed = recording;
  id.flags.hostingAllowed = recording;
  std::memset(id.pid, 0, sizeof id.pid);
  std::memcpy(id.pid, pid, sizeof pid);
  id.corePlatform = static_cast<int32_t>(cor);
  if (claims[kFtr].isText) CopyText(id.ftr, claims[kFtr].p, claims[kFtr].n);
  if (claims[kMpi].isText) CopyText(id.mpi, claims[kMpi].p, claims[kMpi].n);
  if (claims[kMcu].isText) CopyText(id.mcu, claims[kMcu].p, claims[kMcu].n);
  if (claims[kDcu].isText) {
    const Span &d = claims[kDcu];
    // Keeps what follows the last slash: "a/b/c1" gives "c1", a text without a slash stays whole,
    // and a trailing slash gives an empty text.
    size_t start = d.n;
    while (start > 0 && d.p[start - 1] != '/') --start;
    CopyText(id.dcu, d.p + start, d.n - start);
  }
  if (claims[kAcu].isText) id.flags.acu = 1;
  Store(id, token, tokenLen);
  return userType;
}

// The mutex is not recursive: a thread holding it must not call SM_setJWT or the functions that
// lead to it, or it deadlocks.
void SM_LockIdentity() { g_IdentityLock.lock(); }
void SM_UnlockIdentity() { g_IdentityLock.unlock(); }

void SM_SetInternalCmdPoster(SM_PostInternalCmd_t poster) { g_Poster = poster; }

int VUDA_RegisterJWT(const char *token) {
  const int type = SM_setJWT(token);
  if (type < 0) {
    LogWriteText("E/VUDA_VUDA : VUDA_RegisterJWT : bad JWT !\n");
    return -1;
  }
  if (g_Poster) g_Poster(VUDA_REGISTERJWT);
  return type;
}

int VUDA_ResetConnectionLogs(const char *token, int flags) {
  {
    // The inner scope releases the lock before SM_setJWT takes it again. The clearing is not
    // undone when the token is then refused.
    std::lock_guard<std::mutex> lock(g_IdentityLock);
    std::memset(&VudaParams, 0, sizeof VudaParams);
    // The low 32 bits wrap after about 49.7 days; unsigned subtraction still gives correct shorter
    // intervals across a wrap.
    VudaParams.startTime = static_cast<uint32_t>(VUDA_TimeWallMs());
    VudaParams.capabilities = VUDA_DEFAULT_CAPABILITIES;
    VudaParams.connectionFlags = flags;
  }
  if (token != nullptr && SM_setJWT(token) < 0) {
    LogWriteText("E/VUDA_VUDA : VUDA_ResetConnectionLogs : bad JWT !\n");
    return -1;
  }
  return 0;
}

int SM_BuildTestJWT(const char *uid, const char *confId, int corePlatform, uint32_t unixNow, char *out,
                    size_t cap) {
  char user[128];
  if (uid != nullptr)
    std::snprintf(user, sizeof user, "%s", uid);
  else
    std::snprintf(user, sizeof user, "TestUser%04x%04x", static_cast<unsigned>(rand()), static_cast<unsigned>(rand()));
  const uint32_t expiry = unixNow + 300;

  char payload[512];
  int n;
  if (confId != nullptr)
    n = std::snprintf(payload, sizeof payload,
                      "{\"uid\":\"%s\",\"exp\":%d,\"typ\":\"test\",\"pid\":99999,\"cor\":%d,\"mvs\":\"%.128s\"}", user,
                      static_cast<int>(expiry), corePlatform, confId);
  else
    n = std::snprintf(payload, sizeof payload, "{\"uid\":\"%s\",\"exp\":%d,\"typ\":\"test\",\"pid\":99999,\"cor\":%d}",
                      user, static_cast<int>(expiry), corePlatform);
  // snprintf returns the length it wanted, so this catches a truncated payload before it gets
  // signed.
  if (n < 0 || static_cast<size_t>(n) >= sizeof payload) return -1;

  static const char kHeader[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
  // Large enough: the 27-byte header encodes to 36 characters and a payload of at most 511 bytes
  // to 684 or fewer, plus the dot and NUL.
  char text[1024];
  VUDA_base64url_encode(reinterpret_cast<const unsigned char *>(kHeader), sizeof kHeader - 1, text);
  size_t len = std::strlen(text);
  text[len++] = '.';
  VUDA_base64url_encode(reinterpret_cast<const unsigned char *>(payload), static_cast<size_t>(n), text + len);
  len += std::strlen(text + len);

  char key[33];
  // Uses the same expiry as the exp claim; the two must stay equal for the key to be derivable
  // from the token.
  const int keyLen = std::snprintf(key, sizeof key, "%s%u", PLV_TEST_JWT_KEY_TEXT, expiry);
  if (keyLen < 0 || static_cast<size_t>(keyLen) >= sizeof key) return -1;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key, keyLen, reinterpret_cast<const unsigned char *>(text), len, mac, &macLen) == nullptr)
    return -1;
  OPENSSL_cleanse(key, sizeof key);

  char sig[64];
  VUDA_base64url_encode(mac, macLen, sig);
  const size_t total = len + 1 + std::strlen(sig);
  // Counts the NUL as well, and runs before `out` is touched, so a buffer that is too small stays
  // unchanged.
  if (total + 1 > cap) return -1;
  std::memcpy(out, text, len);
  out[len] = '.';
  std::memcpy(out + len + 1, sig, std::strlen(sig) + 1);
  return static_cast<int>(total);
}

int VUDA_RegisterForTest(const char *uid, const char *confId, int corePlatform) {
  char token[VUDA_TOKEN_MAX + 1];
  const int n = SM_BuildTestJWT(uid, confId, corePlatform, VUDA_TimeUnix(), token, sizeof token);
  if (n < 0) return -1;
  // The token itself stays out of the log: it is a credential for its lifetime.
  LogWrite("I/VUDA_VUDA : VUDA_RegisterForTest : test registration, core platform %d, token length %d\n",
           corePlatform, n);
  return VUDA_RegisterJWT(token);
}

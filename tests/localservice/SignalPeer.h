// A client of the signalling protocol for the service's tests (hand-built records in either
// framing), the call helpers, and a fixture that registers such clients.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixture.h"
#include "TestClient.h"
#include "localservice/Jwt.h"

namespace lstest {


// Low byte first, so 0x0F40 goes out as 40 0F; command words and fields use this order, while a
// record's length has its high byte first.
inline void Le16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void Le32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// Does no bounds check: the caller makes sure that at + 4 bytes are there.
inline uint32_t GetLe32(const std::vector<uint8_t> &v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

struct Command {
  uint16_t word = 0;
  std::vector<uint8_t> fields;
};

// One client of the signalling protocol, in either framing.
class Peer {
 public:
  Peer(bool plain) : plain_(plain) {}

  // Even a plain peer completes the TLS handshake and sends its four-byte preamble through TLS;
  // only the records after that go straight to the socket.
  bool Open(uint16_t port, const std::string &ca) { return c_.Open(port, ca, plain_ ? "ROR2" : "VUDA"); }

  // Record bytes in this framing: [lead] length kind body.
  std::vector<uint8_t> Record(uint8_t kind, const std::vector<uint8_t> &body) const {
    std::vector<uint8_t> r;
    if (plain_) r = {0x17, 0x03, 0x03};
    // The length counts the kind byte too: a two-byte body gives 00 03. It has to fit 16 bits, so
    // a body holds at most 65534 bytes.
    const size_t length = body.size() + 1;
    r.push_back(uint8_t(length >> 8));
    r.push_back(uint8_t(length));
    r.push_back(kind);
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  bool Send(const std::vector<uint8_t> &record) { return plain_ ? c_.SendRaw(record) : c_.SendTls(record); }
  bool SendCommand(uint16_t word, const std::vector<uint8_t> &fields) {
    std::vector<uint8_t> body;
    Le16(body, word);
    body.insert(body.end(), fields.begin(), fields.end());
    return Send(Record(0x00, body));
  }
  std::optional<std::vector<uint8_t>> ReadRecord() { return c_.ReadRecord(plain_); }
  std::optional<Command> ReadCommand() {
    auto r = ReadRecord();
    // Offset of the body: three lead bytes, two of length and one of kind when plain, otherwise
    // just the last three. The kind is thus at head - 1.
    const size_t head = plain_ ? 6 : 3;
    // A record of another kind, or one too short for a word, is consumed all the same and looks to
    // the caller like a failed read.
    if (!r || r->size() < head + 2 || (*r)[head - 1] != 0x00) return std::nullopt;
    Command c;
    c.word = uint16_t((*r)[head] | (*r)[head + 1] << 8);
    c.fields.assign(r->begin() + long(head) + 2, r->end());
    return c;
  }

  std::vector<uint8_t> HelloFields(const std::string &token) const {
    std::vector<uint8_t> f{0x02};
    Le32(f, nonce);
    Le32(f, caps);
    f.insert(f.end(), token.begin(), token.end());
    // The token has no length field; this zero ends it.
    f.push_back(0);
    return f;
  }

  // Cold boot: hello, answer. True when accepted.
  bool Register(const std::string &token) {
    if (!SendCommand(0x0F40, HelloFields(token))) return false;
    auto a = ReadCommand();
    // The exact size, 63, makes the fixed offsets below valid: server word at 0, verdict at 4,
    // warm at 5 to 36, sid at 37 to 62.
    if (!a || a->word != 0x0F41 || a->fields.size() != 4 + 1 + 32 + 26) return false;
    serverWord = GetLe32(a->fields, 0);
    warm.assign(a->fields.begin() + 5, a->fields.begin() + 37);
    sid.assign(a->fields.begin() + 37, a->fields.end());
    // Checked last, so a refusal of full size has already replaced serverWord, warm and sid.
    return a->fields[4] == 0xAA;
  }

  TestClient c_;
  bool plain_;
  // Sent in the hello and used again by Key1, so a test that wants another value sets it before
  // Register and leaves it alone afterwards.
  uint32_t nonce = 0x01020304;
  uint32_t caps = 0x1B0D;
  uint32_t serverWord = 0;
  std::vector<uint8_t> warm;
  std::string sid;
};



inline std::vector<uint8_t> CallCreate(const std::string &target, uint16_t type = 0xFFFF) {
  std::vector<uint8_t> f;
  Le16(f, type);
  for (uint8_t b : {127, 0, 0, 1, 0x13, 0x88}) f.push_back(b);
  f.insert(f.end(), target.begin(), target.end());
  f.push_back(0);
  return f;
}

struct Created {
  uint8_t id;
  uint16_t type;
  std::string text;
};

// Bytes 3 to 28 are skipped. The text starts at 29 and is read as a C string, relying on the
// sender's terminating zero; the minimum of 30 leaves room for an empty text.
inline std::optional<Created> ExpectCreated(Peer &p) {
  auto c = p.ReadCommand();
  if (!c || c->word != 0x0311 || c->fields.size() < 30) return std::nullopt;
  return Created{c->fields[0], uint16_t(c->fields[1] | c->fields[2] << 8),
                 std::string(reinterpret_cast<const char *>(c->fields.data() + 29))};
}

using Commands = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
// Returns fewer than n when a read fails, times out or meets a record that is no command, so
// callers check the size.
inline Commands NextCommands(Peer &p, size_t n) {
  Commands out;
  while (out.size() < n) {
    auto c = p.ReadCommand();
    if (!c) break;
    out.push_back({c->word, c->fields});
  }
  return out;
}

// Status command fields: call id, status, reason (or 32-bit caps for proceeding).
inline std::optional<std::vector<uint8_t>> ExpectStatus(Peer &p) {
  auto c = p.ReadCommand();
  if (!c || c->word != 0x0303) return std::nullopt;
  return c->fields;
}

class LocalServiceSession : public ServiceFixture {
 protected:
  void SetUp() override {
    cfg_ = BaseConfig();
    Configure(cfg_);
    StartService(cfg_);
  }
  // Runs before the service starts, so an override can still change the configuration it starts
  // with.
  virtual void Configure(localservice::ServiceConfig &) {}
  // A negative ttl puts the expiry in the past, and another secret signs with a different key, for
  // tests of refusal.
  std::string Token(const std::string &uid, int64_t ttl = 300, const std::string &secret = "test secret") {
    localservice::TokenClaims c;
    c.uid = uid;
    c.exp = int64_t(std::time(nullptr)) + ttl;
    return localservice::MakeToken(secret, c);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; the peer comes back
  // non-null even when opening or registering failed.
  std::unique_ptr<Peer> Registered(const std::string &uid, bool plain = false) {
    auto p = std::make_unique<Peer>(plain);
    EXPECT_TRUE(p->Open(MainPort(), service_->CaFile()));
    EXPECT_TRUE(p->Register(Token(uid)));
    return p;
  }
  uint32_t Key1(const Peer &p) const { return p.nonce ^ cfg_.scrambler.mix; }

  localservice::ServiceConfig cfg_;
};

}  // namespace lstest

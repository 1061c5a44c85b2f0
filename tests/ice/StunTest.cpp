// STUN messages as the agent builds them, checked with oracles that share no code with it:
// MESSAGE-INTEGRITY with OpenSSL's HMAC-SHA1, FINGERPRINT with zlib's crc32, the layout
// with tshark's STUN dissector.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vuda/internal/oxce_stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// STUN sends its integers high byte first. Building them from single bytes gives the same result
// on any host and at any alignment: 0x21, 0x12 becomes 0x2112.
uint16_t Be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
// Each of the upper bytes is widened before the shift, because a plain int would overflow into its
// sign bit once p[0] is 0x80 or more.
uint32_t Be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

struct Attr {
  uint16_t type;
  size_t offset;  // of the attribute header
  Bytes value;
};

// The test's own attribute walk (not the agent's parser).
std::vector<Attr> Walk(const Bytes &m) {
  std::vector<Attr> out;
  // The fixed STUN header takes 20 bytes (type, length, cookie, 12-byte transaction id), so the
  // first attribute starts here.
  size_t at = 20;
  while (at + 4 <= m.size()) {
    const uint16_t len = Be16(&m[at + 2]);
    out.push_back({Be16(&m[at]), at, Bytes(m.begin() + long(at) + 4, m.begin() + long(at) + 4 + len)});
    // The length field leaves out the padding that brings a value up to a multiple of 4.
    // "RFRAG:LFRAG" declares 11 bytes but takes 12, so the walk moves on by 16 with the attribute
    // header.
    at += 4 + ((len + 3u) & ~3u);
  }
  return out;
}

// MESSAGE-INTEGRITY covers the bytes before its own header, with the message length set as if the
// message ended right after it. The sent length also counts FINGERPRINT, so the field is rewritten
// in a copy before hashing.
Bytes IndependentHmac(const Bytes &m, size_t miOffset, const std::string &key) {
  Bytes copy(m.begin(), m.begin() + long(miOffset));
  // 24 is the attribute header of 4 plus the 20-byte SHA-1 value. In the 76-byte response the
  // attribute sits at 44, so 48 is hashed where the header on the wire says 56.
  const uint16_t len = uint16_t(miOffset - 20 + 24);
  copy[2] = uint8_t(len >> 8);
  copy[3] = uint8_t(len);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), copy.data(), copy.size(), mac, &n);
  return Bytes(mac, mac + n);
}

// The CRC covers the bytes before FINGERPRINT, with a length that already includes that 8-byte
// attribute. When it is the last attribute, the rewritten length equals the one on the wire: 68 -
// 20 + 8 = 56.
uint32_t IndependentFingerprint(const Bytes &m, size_t fpOffset) {
  Bytes copy(m.begin(), m.begin() + long(fpOffset));
  const uint16_t len = uint16_t(fpOffset - 20 + 8);
  copy[2] = uint8_t(len >> 8);
  copy[3] = uint8_t(len);
  // STUN XORs the CRC with this fixed value, so a bare CRC-32 in the attribute would not match.
  return uint32_t(crc32(0, copy.data(), uInt(copy.size()))) ^ 0x5354554Eu;
}

Bytes Request(bool controlling, uint32_t netChange, const char *user = "RFRAG:LFRAG", const char *pwd = "remote-password") {
  // Fields not set below stay zero. The tie-breaker is one of them, and the wire tests rely on it
  // being eight zero bytes.
  StunRequestFields f{};
  for (int i = 0; i < 12; ++i) f.transactionId[i] = uint8_t(0xA0 + i);
  f.username = user;
  f.controlling = controlling;
  f.networkChange = netChange;
  f.priority = 0x7effffff;
  f.password = pwd;
  // The buffer is exactly as long as the size function says, and the next check requires the
  // builder to fill it completely. Tests can therefore take out.size() as the end of the message.
  Bytes out(size_t(STUN_BindingRequestSize(&f)));
  EXPECT_EQ(STUN_BuildBindingRequest(out.data(), out.size(), &f), int(out.size()));
  return out;
}

sockaddr_storage V4(const char *ip, uint16_t port) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return s;
}

TEST(StunWire, RequestAttributesInOrderWithIndependentIntegrityAndFingerprint) {
  struct Case {
    const char *name;
    bool controlling;
    uint32_t netChange;
    // The controlling role swaps 0x8029 for 0x802A and adds 0x0025. A nonzero network change adds
    // 0x002E just before the priority, and zero leaves it out.
    std::vector<uint16_t> order;
  } cases[] = {
      {"controlling", true, 0, {0x0006, 0x802A, 0x0025, 0x0024, 0x0008, 0x8028}},
      {"controlled", false, 0, {0x0006, 0x8029, 0x0024, 0x0008, 0x8028}},
      {"controlling after a network change", true, 3, {0x0006, 0x802A, 0x0025, 0x002E, 0x0024, 0x0008, 0x8028}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes m = Request(c.controlling, c.netChange);
    ASSERT_GE(m.size(), 20u);
    EXPECT_EQ(Be16(&m[0]), 0x0001);
    // The length field does not count the 20-byte header.
    EXPECT_EQ(Be16(&m[2]), m.size() - 20);
    EXPECT_EQ(Be32(&m[4]), 0x2112A442u);
    const auto attrs = Walk(m);
    // The order is compared as a list first, because the map built afterwards keeps one entry per
    // type and would hide a repeated or misplaced attribute.
    std::vector<uint16_t> order;
    for (const Attr &a : attrs) order.push_back(a.type);
    EXPECT_EQ(order, c.order);
    std::map<uint16_t, Attr> by;
    for (const Attr &a : attrs) by[a.type] = a;
    EXPECT_EQ(std::string(by[0x0006].value.begin(), by[0x0006].value.end()), "RFRAG:LFRAG");
    EXPECT_EQ(Be32(by[0x0024].value.data()), 0x7effffffu);
    const Bytes tie = by[c.controlling ? 0x802A : 0x8029].value;
    EXPECT_EQ(tie, Bytes(8, 0));
    if (c.netChange) {
      EXPECT_EQ(Be32(by[0x002E].value.data()), c.netChange);
    }
    // The offset of the attribute header, not of its value, marks where the hashed bytes end.
    EXPECT_EQ(by[0x0008].value, IndependentHmac(m, by[0x0008].offset, "remote-password"));
    EXPECT_EQ(Be32(by[0x8028].value.data()), IndependentFingerprint(m, by[0x8028].offset));
    // FINGERPRINT takes 8 bytes, 4 of header and 4 of CRC, so this shows that nothing follows it.
    EXPECT_EQ(by[0x8028].offset + 8, m.size());
  }
}

// The 76 bytes are 20 of header, 12 for the mapped address, 12 for the role attribute with its
// tie-breaker, 24 for the integrity and 8 for the fingerprint.
TEST(StunWire, SuccessResponseIs76BytesWithXorMappedAddress) {
  const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const sockaddr_storage src = V4("10.1.2.3", 40000);
  Bytes m(128);
  const int n = STUN_BuildBindingSuccess(m.data(), m.size(), id, &src, 1, "local-password");
  ASSERT_EQ(n, 76);
  // The buffer was larger than the message. Without the cut, Walk would read the 52 zero bytes
  // left over as 13 empty attributes of type 0.
  m.resize(76);
  EXPECT_EQ(Be16(&m[0]), 0x0101);
  EXPECT_EQ(Be16(&m[2]), 56);
  const auto attrs = Walk(m);
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].type, 0x0020);
  // The first value byte is reserved and the second is the address family, where 1 means IPv4.
  EXPECT_EQ(attrs[0].value[1], 1);
  // The port is XORed with the upper half of the cookie: 40000 is 0x9C40 and travels as 0xBD52.
  EXPECT_EQ(Be16(&attrs[0].value[2]) ^ 0x2112, 40000);
  // The address is XORed with the whole cookie, so 0x0A010203 travels as 0x2B13A641.
  EXPECT_EQ(Be32(&attrs[0].value[4]) ^ 0x2112A442u, 0x0A010203u);
  // The 1 passed to the builder selects 0x802A. The tshark test passes 0 and gets 0x8029.
  EXPECT_EQ(attrs[1].type, 0x802A);
  EXPECT_EQ(attrs[2].type, 0x0008);
  EXPECT_EQ(attrs[2].value, IndependentHmac(m, attrs[2].offset, "local-password"));
  EXPECT_EQ(attrs[3].type, 0x8028);
  // 68 is the total of 76 less the 8 bytes of FINGERPRINT itself.
  EXPECT_EQ(Be32(attrs[3].value.data()), IndependentFingerprint(m, 68));

  // Our parser reads back what the oracle accepted.
  StunMessage p;
  ASSERT_EQ(STUN_Parse(m.data(), m.size(), &p), 0);
  EXPECT_EQ(p.mappedFamily, 1);
  EXPECT_EQ(std::memcmp(&reinterpret_cast<sockaddr_in *>(&p.mapped)->sin_addr,
                        &reinterpret_cast<const sockaddr_in *>(&src)->sin_addr, 4),
            0);
  // The checks take the raw bytes together with the parse result, so p has to come from this same
  // buffer.
  EXPECT_EQ(STUN_CheckIntegrity(m.data(), &p, "local-password"), 1);
  EXPECT_EQ(STUN_CheckIntegrity(m.data(), &p, "other"), 0);
  EXPECT_EQ(STUN_CheckFingerprint(m.data(), &p), 1);
}

TEST(StunWire, Crc32MatchesZlib) {
  std::vector<Bytes> inputs = {Bytes{}, Bytes{0}, Bytes{'a'}, Bytes(20, 0xFF), Bytes(2048, 0x5A)};
  Bytes ramp(300);
  // 7 is odd, so the first 256 steps produce every byte value once before the pattern repeats.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i * 7);
  inputs.push_back(ramp);
  for (const Bytes &in : inputs) {
    SCOPED_TRACE(in.size());
    // The CRC of no bytes is 0. It is written out because data() of an empty vector may be null,
    // which zlib takes as a request for its initial value.
    const uint32_t expect = in.empty() ? 0 : uint32_t(crc32(0, in.data(), uInt(in.size())));
    EXPECT_EQ(Update_CRC32(in.data(), int(in.size())), expect);
  }
}

TEST(StunParse, RejectsWhatIsNotAMessage) {
  const Bytes good = Request(true, 0);
  // The refused cases each damage one property of a good request: its size, length, cookie or top
  // bits. A bare header with length 0 is the accepted counterpart, since a message may have no
  // attributes.
  struct Case {
    const char *name;
    Bytes bytes;
    int rc;
  } cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), -1},
      {"header only, length 0", [&] { Bytes b(good.begin(), good.begin() + 20); b[2] = b[3] = 0; return b; }(), 0},
      {"length past the end", [&] { Bytes b = good; b[3] = uint8_t(b[3] + 4); return b; }(), -1},
      {"length not a multiple of 4", [&] { Bytes b = good; b[3] = uint8_t(b[3] - 1); return b; }(), -1},
      {"bad cookie", [&] { Bytes b = good; b[4] = 0; return b; }(), -1},
      {"top bits set", [&] { Bytes b = good; b[0] = 0x40; return b; }(), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StunMessage m;
    EXPECT_EQ(STUN_Parse(c.bytes.data(), c.bytes.size(), &m), c.rc);
  }
}

// Byte 22 is the high byte of the USERNAME length, so the declared 11 bytes (0x000B) become
// 0x7F0B, or 32523.
TEST(StunParse, AttributeRunningPastTheMessageStopsTheWalk) {
  Bytes m = Request(true, 0);
  // USERNAME claims more than the message holds.
  m[22] = 0x7F;
  StunMessage p;
  // Parsing still returns 0 because the header is valid. Callers learn of the broken attribute
  // only from the malformed flag.
  ASSERT_EQ(STUN_Parse(m.data(), m.size(), &p), 0);
  EXPECT_EQ(p.malformed, 1);
  // MESSAGE-INTEGRITY comes after USERNAME, so the stopped walk never reaches it and the offset
  // stays at -1. The integrity check then fails even with the right password.
  EXPECT_EQ(p.integrityOffset, -1);
  EXPECT_EQ(STUN_CheckIntegrity(m.data(), &p, "remote-password"), 0);
}

// The last attribute's value ends exactly at the message's end, or runs past it (by one
// byte, or by a whole value when the buffer ends with the message): nothing is read past it.
TEST(StunParse, LastAttributeAtTheMessageEndAndOnePast) {
  // The declared attribute length, the value bytes really present and the header's message length
  // are set separately, so that they can contradict each other.
  auto message = [](uint16_t type, uint16_t declared, size_t valueBytes, uint16_t messageLength) {
    Bytes b = {0x00, 0x01, uint8_t(messageLength >> 8), uint8_t(messageLength), 0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 12; ++i) b.push_back(uint8_t(i));
    b.insert(b.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(declared >> 8), uint8_t(declared)});
    for (size_t i = 0; i < valueBytes; ++i) b.push_back(uint8_t(0xA0 + i));
    return b;
  };
  // In each case the buffer ends where the message length says, so a read past the message is also
  // a read past the vector. The last case has 4 + 8 = 12 bytes of attributes, while a USERNAME of
  // 9 needs 13.
  struct Case {
    const char *name;
    Bytes bytes;
    int malformed;
    int hasPriority;
    size_t usernameLength;
  } cases[] = {
      {"PRIORITY ends at the end", message(STUN_ATTR_PRIORITY, 4, 4, 8), 0, 1, 0},
      {"PRIORITY past the end, buffer ends with the message", message(STUN_ATTR_PRIORITY, 4, 0, 4), 1, 0, 0},
      {"USERNAME of 8 ends at the end", message(STUN_ATTR_USERNAME, 8, 8, 12), 0, 0, 8},
      {"USERNAME of 9 one byte past the end", message(STUN_ATTR_USERNAME, 9, 8, 12), 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StunMessage m;
    ASSERT_EQ(STUN_Parse(c.bytes.data(), c.bytes.size(), &m), 0);
    EXPECT_EQ(m.malformed, c.malformed);
    EXPECT_EQ(m.hasPriority, c.hasPriority);
    // A USERNAME that does not fit is dropped whole: the length stays 0 and is not cut down to the
    // 8 bytes present.
    EXPECT_EQ(m.usernameLength, c.usernameLength);
  }
}

TEST(StunParse, FingerprintMustBeLastAndRight) {
  Bytes m = Request(false, 0);
  StunMessage p;
  ASSERT_EQ(STUN_Parse(m.data(), m.size(), &p), 0);
  EXPECT_EQ(STUN_CheckFingerprint(m.data(), &p), 1);
  // The last byte belongs to the CRC value, so the message still parses and only the fingerprint
  // check can notice the change.
  m.back() ^= 1;
  ASSERT_EQ(STUN_Parse(m.data(), m.size(), &p), 0);
  EXPECT_EQ(STUN_CheckFingerprint(m.data(), &p), 0);
  // An attribute after FINGERPRINT.
  Bytes extra = Request(false, 0);
  extra.insert(extra.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
  // The header length has to grow by the 8 added bytes, or the new attribute would lie outside the
  // message and FINGERPRINT would still count as last.
  const uint16_t len = uint16_t(extra.size() - 20);
  extra[2] = uint8_t(len >> 8);
  extra[3] = uint8_t(len);
  ASSERT_EQ(STUN_Parse(extra.data(), extra.size(), &p), 0);
  EXPECT_EQ(STUN_CheckFingerprint(extra.data(), &p), 0);
}

// ---- tshark ----

void PutLe32(std::string &s, uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); }

// One IPv4/UDP packet per message in a raw-IP capture (link type 228).
void WritePcap(const std::string &path, const std::vector<Bytes> &messages) {
  std::string f;
  PutLe32(f, 0xa1b2c3d4);
  // The explicit size is needed because the version bytes contain zeros, at which a plain C string
  // would end.
  f.append("\x02\x00\x04\x00", 4);
  PutLe32(f, 0);
  PutLe32(f, 0);
  PutLe32(f, 65535);
  PutLe32(f, 228);
  uint32_t t = 0;
  for (const Bytes &m : messages) {
    // 20 bytes of IPv4 header and 8 of UDP. Bytes not set below stay zero, among them the UDP
    // checksum, where zero means that none was computed.
    Bytes ip(28, 0);
    const uint16_t total = uint16_t(28 + m.size());
    ip[0] = 0x45;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    uint32_t sum = 0;
    // The checksum field is still zero while the ten header words are added. Carries are then
    // folded back in (0x12345 becomes 0x2346) and the complement is stored.
    for (int i = 0; i < 20; i += 2) sum += uint32_t((ip[i] << 8) | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    // Both ports match the one that Tshark() maps to the STUN dissector.
    ip[20] = 0x0D, ip[21] = 0x96;  // 3478
    ip[22] = 0x0D, ip[23] = 0x96;
    const uint16_t ulen = uint16_t(8 + m.size());
    ip[24] = uint8_t(ulen >> 8);
    ip[25] = uint8_t(ulen);
    ip.insert(ip.end(), m.begin(), m.end());
    // Each record starts with seconds, microseconds, captured length and original length. Equal
    // lengths mark the packet as complete.
    PutLe32(f, ++t);
    PutLe32(f, 0);
    PutLe32(f, uint32_t(ip.size()));
    PutLe32(f, uint32_t(ip.size()));
    f.append(reinterpret_cast<const char *>(ip.data()), ip.size());
  }
  // The temporary stream closes at the end of the statement, so the file is complete before tshark
  // opens it.
  std::ofstream(path, std::ios::binary) << f;
}

std::vector<std::string> Tshark(const std::string &pcap, const std::string &fields) {
  const std::string cmd = "tshark -r " + pcap + " -d udp.port==3478,stun -T fields -E separator=/s " + fields +
                          " 2>/dev/null";
  std::vector<std::string> lines;
  FILE *p = popen(cmd.c_str(), "r");
  // A failed start gives no lines, just as a tshark error does, and the callers' line counts turn
  // either into a test failure.
  if (!p) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  pclose(p);
  return lines;
}

TEST(StunWire, TsharkDecodesOurMessages) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const sockaddr_storage src = V4("192.168.7.9", 50123);
  Bytes response(128);
  response.resize(size_t(STUN_BuildBindingSuccess(response.data(), response.size(), id, &src, 0, "pw")));
  const std::string pcap = ::testing::TempDir() + "stun.pcap";
  // The destructor also runs when an ASSERT leaves the test early. It holds a reference, so pcap
  // must be declared first and outlive it.
  struct RemoveAtEnd {
    const std::string &path;
    ~RemoveAtEnd() { std::remove(path.c_str()); }
  } removeAtEnd{pcap};
  WritePcap(pcap, {Request(true, 7), response});
  const auto lines = Tshark(pcap,
                            "-e stun.type -e stun.att.username -e stun.att.priority -e stun.att.tie-breaker "
                            "-e stun.att.crc32.status -e stun.att.ipv4 -e stun.att.port");
  ASSERT_EQ(lines.size(), 2u);
  // Request: binding request, our username and priority, a tie-breaker, a good CRC.
  EXPECT_NE(lines[0].find("0x0001"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("RFRAG:LFRAG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("2130706431"), std::string::npos) << lines[0];  // 0x7effffff
  EXPECT_NE(lines[0].find("0000000000000000"), std::string::npos) << lines[0];
  // The spaces are the field separators. The address and port columns are empty for a request but
  // are still separated, so a space follows the status.
  EXPECT_NE(lines[0].find(" 1 "), std::string::npos) << lines[0];  // CRC-32 status good
  // Response: success, the mapped address un-XORed by tshark.
  EXPECT_NE(lines[1].find("0x0101"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("192.168.7.9"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("50123"), std::string::npos) << lines[1];
  // The whole-packet view names every attribute we expect.
  const auto all = Tshark(pcap, "-e stun.att.type");
  ASSERT_EQ(all.size(), 2u);
  // tshark knows no name for the network-change attribute 0x002E: it shows it as an unknown
  // attribute with its value, which is what a standard peer sees.
  EXPECT_EQ(all[0], "0x0006,0x802a,0x0025,0x0024,0x0008,0x8028");
  EXPECT_EQ(all[1], "0x0020,0x8029,0x0008,0x8028");
  const auto unknown = Tshark(pcap, "-e stun.value");
  ASSERT_EQ(unknown.size(), 2u);
  // The counter 7 given to Request comes out as four bytes, high byte first.
  EXPECT_EQ(unknown[0], "00000007");
}

TEST(OwnRelayWire, CheckAndHeaderLayout) {
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(i);
  uint8_t check[22];
  OWNRELAY_BuildCheck(check, id);
  // Six fixed bytes come first and the 16-byte id follows unchanged, 22 in all.
  const uint8_t expect[22] = {0x01, 0x0A, 0x66, 0x1E, 0x0C, 0xC0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(check, expect, 22), 0);
  uint8_t h[12];
  const sockaddr_storage peer = V4("10.20.30.40", 0x1234);
  ASSERT_EQ(OWNRELAY_WriteHeader(h, &peer), 0);
  // After six fixed bytes come the IPv4 address and the port in network order, so 0x1234 is stored
  // as 0x12, 0x34.
  const uint8_t eh[12] = {0x01, 0x10, 0x66, 0x1E, 0x0C, 0xC0, 10, 20, 30, 40, 0x12, 0x34};
  EXPECT_EQ(std::memcmp(h, eh, 12), 0);
  EXPECT_EQ(OWNRELAY_Is(h, 12), 1);
  // Five bytes are fewer than the fixed start, so they cannot be recognised.
  EXPECT_EQ(OWNRELAY_Is(h, 5), 0);
  h[3] ^= 1;
  EXPECT_EQ(OWNRELAY_Is(h, 12), 0);
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  // The header has just four address bytes, so an IPv6 peer is refused.
  EXPECT_EQ(OWNRELAY_WriteHeader(h, &v6), -1);
}

}  // namespace

// An external party in place of the callee: the JSON both ways, the records the caller gets,
// the relay between the caller's own-relay port and the party's plain UDP, and the ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "SignalPeer.h"
#include "localservice/Party.h"

using namespace localservice;
using namespace lstest;
using nlohmann::json;
using ByteVec = std::vector<uint8_t>;

namespace {

// 32 colon-separated hex pairs, "AB" and then 31 times "0A": 32 * 2 + 31 = 95 characters, the
// length of a SHA-256 fingerprint in text.
const std::string kFpAlice = "AB:" + [] {
  std::string s;
  for (int i = 0; i < 31; ++i) s += i ? ":0A" : "0A";
  return s;
}();
// The party's fingerprint has the same 95-character form but other bytes, so a mix-up of the two
// ends shows. Cutting its first three characters, "5C:", leaves a well-formed text of 31 bytes,
// which the refusal cases use.
const std::string kFpParty = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += std::string(i ? ":" : "") + "5C";
  return s;
}();

// A UDP socket on 127.0.0.1.
struct Udp {
  int fd = -1;
  sockaddr_in addr{};
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0 here, so the kernel picks a free one; getsockname then writes it
    // back into addr, which Port() and StartCall read. Fixed ports could clash between sockets or
    // parallel runs.
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  }
  ~Udp() { close(fd); }
  uint16_t Port() const { return ntohs(addr.sin_port); }
  void SendTo(const sockaddr_in &to, const std::vector<uint8_t> &b) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  // Waits up to `ms` for one datagram. An empty result stands for a timeout, an error or an empty
  // datagram alike, and `from` keeps its old value when poll reports nothing. Anything past 4096
  // bytes of a datagram is cut off.
  std::vector<uint8_t> Recv(int ms, sockaddr_in *from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[4096];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (from) *from = src;
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

// Takes address and port as they stand in a message, already in network order, so they are copied
// without swapping. The overload below takes the port in host order and converts it.
sockaddr_in Ipv4(const uint8_t ip[4], const uint8_t port[2]) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr.s_addr, ip, 4);
  std::memcpy(&a.sin_port, port, 2);
  return a;
}

sockaddr_in Ipv4(const std::string &ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// The test puts these four bytes at offset 2 of both the relay check and the wrapped header, and
// expects them again in the packets the relay wraps for Alice.
const uint8_t kTag[4] = {0x66, 0x1E, 0x0C, 0xC0};

// Lines of a file or FIFO the service writes; the path may not exist yet.
class LineReader {
 public:
  explicit LineReader(std::string path) : path_(std::move(path)) {}
  ~LineReader() {
    if (fd_ >= 0) close(fd_);
  }
  // Returns the next full line without its newline, or nullopt once `limit` has passed with
  // nothing more to read. Half a line stays in buf_ for the next call, and several lines read at
  // once are handed out one per call.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Opening is tried again on each round until the path exists. After that the descriptor is
      // kept, so reading goes on where it stopped; it also stays with the old file if the path is
      // unlinked, so a recreated file needs a new LineReader.
      if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char b[4096];
      // At the end of a file read returns 0, as it does on a FIFO without a writer; a FIFO with an
      // idle writer gives -1. All of these mean "nothing yet" and lead to the sleep below, which
      // lets the reader follow a file that is still growing.
      const ssize_t n = fd_ >= 0 ? read(fd_, b, sizeof b) : -1;
      if (n > 0) {
        buf_.append(b, size_t(n));
        continue;
      }
      // The time is checked after a failed read, so even a very short limit gets at least one
      // attempt, and data that is already there is not lost to the deadline.
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// Appends text to a file or writes it into a FIFO (whose reader, the service, is there).
bool Put(const std::string &path, const std::string &text) {
  const auto end = std::chrono::steady_clock::now() + 3s;
  int fd = -1;
  // A non-blocking open of a FIFO for writing fails with ENXIO while nobody has it open for
  // reading, so that error is retried for up to 3 seconds; other errors give up at once. A missing
  // path becomes a regular file through O_CREAT, so FIFOs must be made beforehand.
  while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  // One write carries the whole text, and a short write counts as failure, so the caller never
  // goes on after half a line.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A valid answer that the tests then alter one member at a time. Its roles, controlled and server,
// are the opposite of those in Alice's offer, its payload types match hers, and it has no share
// stream. The extra braces around the candidate make a list holding one object; with one pair
// fewer, nlohmann would build a plain object.
json PartyAnswer(uint16_t port) {
  return {
      {"ice",
       {{"ufrag", "PaRtY"},
        {"pwd", "partypasswordpartypassw"},
        {"role", "controlled"},
        {"candidates", {{{"ip", "127.0.0.1"}, {"port", port}, {"type", "host"}, {"priority", 2130706431}}}}}},
      {"dtls", {{"fingerprint", {{"algorithm", "sha-256"}, {"value", kFpParty}}}, {"role", "server"}}},
      {"srtp", {{"profile", "SRTP_AES128_CM_SHA1_80"}}},
      {"audio", {{"ssrc", 1111}, {"payloadType", 111}}},
      {"video", {{"ssrc", 2222}, {"payloadType", 96}, {"rtxSsrc", 3333}, {"rtxPayloadType", 97}}},
      {"sctp", {{"port", 5000}}},
  };
}

uint32_t Le32At(const std::vector<uint8_t> &b, size_t at) { return GetLe32(b, at); }

// What StartCall takes from the 0x0311 reply, for use in later commands and relay packets.
struct Call {
  uint8_t id = 0;
  sockaddr_in relay{};  // the caller's own relay port
  // Sent back to the relay port in the check message that opens Alice's UDP exchange.
  uint8_t relayId[16] = {};
};

class ExternalParty : public LocalServiceSession {
 protected:
  void Configure(ServiceConfig &c) override {
    // The FIFOs must exist before anyone opens these paths for writing, or Put would create
    // regular files there. The paths of "ext-file" are left absent, which tests that both sides
    // cope with files that appear later.
    mkfifo((folder_ + "/to.fifo").c_str(), 0600);
    mkfifo((folder_ + "/from.fifo").c_str(), 0600);
    // The two parties have different caps, so a reply carrying the other party's value fails the
    // checks in StartCall and in the proceeding status.
    c.externalParties = {{"ext-file", folder_ + "/to.json", folder_ + "/from.json", 0x190D},
                         {"ext-fifo", folder_ + "/to.fifo", folder_ + "/from.fifo", 0x1B0D}};
  }
  // The return type needs its namespace: inside this class a plain ExternalParty means the fixture
  // itself.
  const localservice::ExternalParty &Party(const std::string &uid) {
    for (const auto &p : cfg_.externalParties)
      if (p.uid == uid) return p;
    // An unknown uid falls back to the first entry, which relies on Configure having filled the
    // list.
    return cfg_.externalParties.front();
  }

  // Alice calls `uid` and sends her ICE parameters from `udp`; the call's id and her relay.
  std::optional<Call> StartCall(Peer &alice, const std::string &uid, const Udp &udp) {
    // Failures come back as nullopt because gtest's ASSERT macros work only in functions returning
    // void; the tests assert on the result instead.
    if (!alice.SendCommand(0x0310, CallCreate(uid))) return std::nullopt;
    auto created = alice.ReadCommand();
    // The reads below reach up to byte 28 of the fields: caps is four bytes from offset 25. The
    // size must be checked before any of them.
    if (!created || created->word != 0x0311 || created->fields.size() < 30) return std::nullopt;
    Call c;
    c.id = created->fields[0];
    // Address in bytes 3 to 6 and port in bytes 7 and 8, both in network order.
    c.relay = Ipv4(created->fields.data() + 3, created->fields.data() + 7);
    std::memcpy(c.relayId, created->fields.data() + 9, 16);
    EXPECT_EQ(GetLe32(created->fields, 25), Party(uid).caps);
    // The ringing status has to be taken off the connection here, or the tests would find it in
    // front of the commands they expect after the party's answer.
    EXPECT_EQ(ExpectStatus(alice), Bytes({c.id, 2, 0}));  // ringing
    // Fixed slots in a zeroed block: address at 0, port at 4, ufrag at 6, password at 38,
    // fingerprint at 70. The zeros end the shorter texts; "AlIcE", for instance, fills bytes 6 to
    // 10 and leaves the rest of its slot up to 37 zero.
    std::vector<uint8_t> f(230, 0);
    std::memcpy(f.data(), &udp.addr.sin_addr.s_addr, 4);
    std::memcpy(f.data() + 4, &udp.addr.sin_port, 2);
    std::memcpy(f.data() + 6, "AlIcE", 5);
    std::memcpy(f.data() + 38, "alicepasswordalicepass", 22);
    std::memcpy(f.data() + 70, kFpAlice.data(), kFpAlice.size());
    if (!alice.SendCommand(0x0319, f)) return std::nullopt;
    return c;
  }
};

TEST(PartyJson, WrittenFormReadsBackTheSame) {
  PartyParams p;
  p.ufrag = "abcd";
  p.pwd = std::string(22, 'p');
  p.controlling = true;
  p.candidates = {{"10.0.0.1", 4000, "host", 2130706431}, {"127.0.0.2", 5000, "relay", 16777215}};
  p.fingerprint = kFpParty;
  p.dtlsClient = true;
  // The SSRCs sit at both ends of the accepted range: 0xFFFFFFFF would break if it were read as a
  // signed 32-bit number, and 1 is the smallest value, since 0 is refused.
  p.audioSsrc = 0xFFFFFFFF, p.audioPt = 111, p.videoSsrc = 1, p.videoPt = 96, p.videoRtxSsrc = 3, p.rtxPt = 97;
  PartyParams back;
  std::string error;
  ASSERT_TRUE(PartyFromJson(PartyToJson(p), &back, &error)) << error;
  // Comparing the written forms covers all the written members at once, without a comparison
  // operator for PartyParams.
  EXPECT_EQ(PartyToJson(back), PartyToJson(p));
  EXPECT_EQ(PartyToJson(p).find("share"), std::string::npos) << "no share stream, no member";
  // Setting the share SSRC is what makes the member appear. No RTX payload type is set for it,
  // because share and video use the same one, here 97.
  p.shareSsrc = 7, p.sharePt = 98, p.shareRtxSsrc = 9;
  ASSERT_TRUE(PartyFromJson(PartyToJson(p), &back, &error)) << error;
  EXPECT_EQ(back.shareSsrc, 7u);
  EXPECT_EQ(back.shareRtxSsrc, 9u);
  EXPECT_EQ(PartyToJson(back), PartyToJson(p));
  // The files and FIFOs carry one message per line, so a newline inside the JSON would split it in
  // two.
  EXPECT_EQ(PartyToJson(p).find('\n'), std::string::npos) << "one line";
}

// Each case changes one member of a valid answer; what must be refused is refused with a
// reason, and the limits themselves pass.
TEST(PartyJson, RefusesWhatTheClientCannotTake) {
  struct Case {
    const char *name;
    // Edits a fresh copy of PartyAnswer in place, so no case sees the change of another.
    std::function<void(json &)> change;
    bool ok;
  } cases[] = {
      {"valid", [](json &) {}, true},
      {"lower-case fingerprint", [](json &j) {
         // Turns "5C" into "5c" and leaves the colons alone: hex digits are accepted in either
         // case.
         std::string v = kFpParty;
         for (char &c : v) c = char(std::tolower(c));
         j["dtls"]["fingerprint"]["value"] = v;
       }, true},
      {"ufrag of 4", [](json &j) { j["ice"]["ufrag"] = "abcd"; }, true},
      {"ufrag of 3", [](json &j) { j["ice"]["ufrag"] = "abc"; }, false},
      {"ufrag of 32", [](json &j) { j["ice"]["ufrag"] = std::string(32, 'u'); }, true},
      {"ufrag of 33", [](json &j) { j["ice"]["ufrag"] = std::string(33, 'u'); }, false},
      {"ufrag with a space", [](json &j) { j["ice"]["ufrag"] = "ab cd"; }, false},
      {"pwd of 21", [](json &j) { j["ice"]["pwd"] = std::string(21, 'p'); }, false},
      {"pwd of 33", [](json &j) { j["ice"]["pwd"] = std::string(33, 'p'); }, false},
      {"no candidate", [](json &j) { j["ice"]["candidates"] = json::array(); }, false},
      {"8 candidates", [](json &j) { for (int i = 0; i < 7; ++i) j["ice"]["candidates"].push_back(j["ice"]["candidates"][0]); }, true},
      {"9 candidates", [](json &j) { for (int i = 0; i < 8; ++i) j["ice"]["candidates"].push_back(j["ice"]["candidates"][0]); }, false},
      {"IPv6 candidate", [](json &j) { j["ice"]["candidates"][0]["ip"] = "::1"; }, false},
      {"port 0", [](json &j) { j["ice"]["candidates"][0]["port"] = 0; }, false},
      {"port 65536", [](json &j) { j["ice"]["candidates"][0]["port"] = 65536; }, false},
      {"unknown type", [](json &j) { j["ice"]["candidates"][0]["type"] = "tcp"; }, false},
      {"negative priority", [](json &j) { j["ice"]["candidates"][0]["priority"] = -1; }, false},
      {"role unknown", [](json &j) { j["ice"]["role"] = "both"; }, false},
      {"sha-1 fingerprint", [](json &j) { j["dtls"]["fingerprint"]["algorithm"] = "sha-1"; }, false},
      {"fingerprint of 31 bytes", [](json &j) { j["dtls"]["fingerprint"]["value"] = kFpParty.substr(3); }, false},
      {"fingerprint not hex", [](json &j) { j["dtls"]["fingerprint"]["value"] = "G" + kFpParty.substr(1); }, false},
      {"dtls role missing", [](json &j) { j["dtls"].erase("role"); }, false},
      {"ssrc 0", [](json &j) { j["audio"]["ssrc"] = 0; }, false},
      {"ssrc 2^32", [](json &j) { j["video"]["ssrc"] = 4294967296ull; }, false},
      {"ssrc as text", [](json &j) { j["video"]["ssrc"] = "2222"; }, false},
      {"payload type 128", [](json &j) { j["audio"]["payloadType"] = 128; }, false},
      {"rtx missing", [](json &j) { j["video"].erase("rtxSsrc"); }, false},
      {"no sctp member", [](json &j) { j.erase("sctp"); }, true},
      {"video not an object", [](json &j) { j["video"] = 5; }, false},
      {"share", [](json &j) { j["share"] = {{"ssrc", 4444}, {"payloadType", 98}, {"rtxSsrc", 4446}, {"rtxPayloadType", 97}}; }, true},
      {"share ssrc 0", [](json &j) { j["share"] = {{"ssrc", 0}, {"payloadType", 98}, {"rtxSsrc", 4446}, {"rtxPayloadType", 97}}; }, false},
      {"share rtx missing", [](json &j) { j["share"] = {{"ssrc", 4444}, {"payloadType", 98}, {"rtxPayloadType", 97}}; }, false},
      {"share rtx type not the video's", [](json &j) { j["share"] = {{"ssrc", 4444}, {"payloadType", 98}, {"rtxSsrc", 4446}, {"rtxPayloadType", 100}}; }, false},
      {"share not an object", [](json &j) { j["share"] = "on"; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The port is just a number here; the parser opens no socket.
    json j = PartyAnswer(4000);
    c.change(j);
    PartyParams p;
    std::string error;
    EXPECT_EQ(PartyFromJson(j.dump(), &p, &error), c.ok) << error;
    // The reason matters as much as the refusal, since the party is sent it in the "error" member
    // of its last line.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  // Texts that no change to a valid object could produce: broken JSON, valid JSON that is not an
  // object, and a line one character over the limit.
  struct Text {
    const char *name;
    std::string text;
  } texts[] = {{"not JSON", "{\"ice\":"}, {"an array", "[1,2]"}, {"too long", std::string(kPartyLineMax + 1, ' ')}};
  for (const Text &t : texts) {
    SCOPED_TRACE(t.name);
    PartyParams p;
    std::string error;
    EXPECT_FALSE(PartyFromJson(t.text, &p, &error));
  }
}

// The whole call with a party over files and over FIFOs: Alice's parameters reach the party,
// the party's reach Alice in her records, the relay carries plain UDP to and from the party,
// and either end hangs up.
TEST_F(ExternalParty, CallThroughFilesOrFifos) {
  // Two runs cover both transports and both outcomes of each choice: over files the party is
  // controlled, DTLS server, and Alice hangs up; over FIFOs it is controlling, DTLS client, has a
  // share stream, and hangs up itself.
  struct Case {
    const char *uid;
    bool partyControls;   // the party's answer: controlling and DTLS client
    bool partyHangsUp;
  } cases[] = {{"ext-file", false, false}, {"ext-fifo", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    const auto &party = Party(c.uid);
    LineReader toParty(party.toParty);
    auto alice = Registered("alice");
    Udp aliceUdp, partyUdp, stranger;
    auto call = StartCall(*alice, c.uid, aliceUdp);
    ASSERT_TRUE(call.has_value());
    const uint8_t id = call->id;

    // Alice's parameters, as the party reads them.
    auto line = toParty.Next();
    ASSERT_TRUE(line.has_value());
    const json offer = json::parse(*line);
    EXPECT_EQ(offer["ice"]["ufrag"], "AlIcE");
    EXPECT_EQ(offer["ice"]["pwd"], "alicepasswordalicepass");
    EXPECT_EQ(offer["ice"]["role"], "controlling");
    // This must be fatal, because the lines below index both entries: Alice's own socket first,
    // then the relay port.
    ASSERT_EQ(offer["ice"]["candidates"].size(), 2u);
    EXPECT_EQ(offer["ice"]["candidates"][0]["type"], "host");
    EXPECT_EQ(offer["ice"]["candidates"][0]["port"], aliceUdp.Port());
    EXPECT_EQ(offer["ice"]["candidates"][1]["type"], "relay");
    EXPECT_EQ(offer["ice"]["candidates"][1]["ip"], "127.0.0.2");
    // The address on the party's side of the relay. It is kept in network order and serves three
    // times below: in Alice's second candidate record, in the wrapped header, and as the place the
    // party sends to.
    const sockaddr_in partyRelay = Ipv4("127.0.0.2", offer["ice"]["candidates"][1]["port"].get<uint16_t>());
    EXPECT_EQ(offer["dtls"]["fingerprint"]["algorithm"], "sha-256");
    EXPECT_EQ(offer["dtls"]["fingerprint"]["value"], kFpAlice);
    EXPECT_EQ(offer["dtls"]["role"], "client");
    EXPECT_EQ(offer["srtp"]["profile"], "SRTP_AES128_CM_SHA1_80");
    EXPECT_EQ(offer["audio"]["payloadType"], 111);
    EXPECT_EQ(offer["video"]["payloadType"], 96);
    EXPECT_EQ(offer["video"]["rtxPayloadType"], 97);
    // The retransmission SSRC is the stream's own plus 2, so a video SSRC of 100 would come with
    // 102. The share stream follows the same rule.
    EXPECT_EQ(offer["video"]["rtxSsrc"], offer["video"]["ssrc"].get<uint32_t>() + 2);
    EXPECT_EQ(offer["sctp"]["port"], 5000);
    EXPECT_EQ(offer["share"]["payloadType"], 98);
    EXPECT_EQ(offer["share"]["rtxPayloadType"], 97);
    EXPECT_EQ(offer["share"]["rtxSsrc"], offer["share"]["ssrc"].get<uint32_t>() + 2);

    // The party answers; Alice gets her stream parameters, the party's candidates (its host,
    // and the relay port that reaches it) and the end of candidates, then hears it proceed,
    // in the order a second client's answer gives.
    json answer = PartyAnswer(partyUdp.Port());
    if (c.partyControls) {
      answer["ice"]["role"] = "controlling";
      answer["dtls"]["role"] = "client";
      // This party has a share stream of its own.
      answer["share"] = {{"ssrc", 4444}, {"payloadType", 98}, {"rtxSsrc", 4446}, {"rtxPayloadType", 97}};
    }
    // The newline ends the message; without it the service would still be waiting for the rest of
    // the line.
    ASSERT_TRUE(Put(party.fromParty, answer.dump() + "\n"));
    auto got = NextCommands(*alice, 6);
    ASSERT_EQ(got.size(), 6u);
    ByteVec proceeding = {id, 7};
    // Appends caps as four little-endian bytes: 0x190D becomes 0D 19 00 00.
    Le32(proceeding, party.caps);
    ASSERT_EQ(got[0].first, 0x0141);
    const ByteVec &cp = got[0].second;
    ASSERT_EQ(cp.size(), 109u);
    EXPECT_EQ(Le32At(cp, 1), 1111u) << "audio in = the party's audio";
    EXPECT_EQ(Le32At(cp, 5), offer["audio"]["ssrc"].get<uint32_t>());
    EXPECT_EQ(Le32At(cp, 9), 2222u) << "video in = the party's video";
    EXPECT_EQ(Le32At(cp, 13), offer["video"]["ssrc"].get<uint32_t>());
    EXPECT_EQ(Le32At(cp, 17), c.partyControls ? 4444u : 0u) << "share in = the party's share, if any";
    EXPECT_EQ(Le32At(cp, 21), offer["share"]["ssrc"].get<uint32_t>());
    // Two little-endian SSRCs and the shared payload type. 3333 is 0x0D05, hence 05 0D 00 00; 4446
    // is 0x115E, hence 5E 11 00 00. Without a share stream the second SSRC is zero.
    if (c.partyControls)
      EXPECT_EQ(got[1], (std::pair<uint16_t, ByteVec>{0x0142, {0x05, 0x0D, 0, 0, 0x5E, 0x11, 0, 0, 97}})) << "RTX 3333, 4446";
    else
      EXPECT_EQ(got[1], (std::pair<uint16_t, ByteVec>{0x0142, {0x05, 0x0D, 0, 0, 0, 0, 0, 0, 97}})) << "RTX 3333";
    // In a candidate record the address takes bytes 0 to 3, the port bytes 4 and 5, and byte 10
    // tells the type: 1 for host, 8 for relay.
    ASSERT_EQ(got[2].first, 0x030A);
    EXPECT_EQ(got[2].second[10], 1);
    // The port is in network order, high byte first: 9C 40 would be 0x9C40, or 40000.
    EXPECT_EQ(got[2].second[4] << 8 | got[2].second[5], partyUdp.Port());
    ASSERT_EQ(got[3].first, 0x030A);
    EXPECT_EQ(got[3].second[10], 8);
    EXPECT_EQ(std::memcmp(got[3].second.data(), &partyRelay.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(got[3].second.data() + 4, &partyRelay.sin_port, 2), 0);
    ASSERT_EQ(got[4].first, 0x030B);
    const ByteVec &end = got[4].second;
    ASSERT_EQ(end.size(), 233u);
    // The first byte is 1 when Alice is to control and 0 when the party does. Her offer said
    // "controlling", so the second run shows that she gives way.
    EXPECT_EQ(end[0], c.partyControls ? 0 : 1) << "the party's ICE role wins";
    EXPECT_EQ(end[1], c.partyControls ? 1 : 2) << "Alice takes the other DTLS role";
    EXPECT_EQ(got[5], (std::pair<uint16_t, ByteVec>{0x0303, proceeding}));
    // The texts sit three bytes further on than in the block Alice sent, at 9, 41 and 73.
    // Comparing them as C strings also checks that a zero byte ends each one.
    EXPECT_STREQ(reinterpret_cast<const char *>(end.data() + 9), "PaRtY");
    EXPECT_STREQ(reinterpret_cast<const char *>(end.data() + 41), "partypasswordpartypassw");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(end.data() + 73)), kFpParty);

    // Alice starts: the call is active and its media starts.
    ASSERT_TRUE(alice->SendCommand(0x0302, {1, id, 255}));
    // The order is part of the check: the status change comes before the commands that start the
    // media.
    const Commands active = {{0x0303, {id, 3, 0}}, {0x0100, {48}}, {0x0113, {0, 0}}, {0x0110, {3}}};
    EXPECT_EQ(NextCommands(*alice, 4), active);

    // Alice shares her screen and stops: she sends, the party hears of it on its link.
    for (const uint8_t control : {12, 13}) {
      ASSERT_TRUE(alice->SendCommand(0x0302, {control, id, 255}));
      EXPECT_EQ(NextCommands(*alice, 1), (Commands{{uint16_t(control == 12 ? 0x0150 : 0x0151), {1}}}));
      auto event = toParty.Next();
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(json::parse(*event), (json{{"event", "share"}, {"state", control == 12 ? "start" : "stop"}}));
    }

    // The relay: Alice's wrapped packet reaches the party bare, from the party's relay port;
    // the party's plain answer reaches Alice wrapped, naming that port.
    ByteVec check = {0x01, 0x0A, kTag[0], kTag[1], kTag[2], kTag[3]};
    check.insert(check.end(), call->relayId, call->relayId + 16);
    aliceUdp.SendTo(call->relay, check);
    ASSERT_EQ(aliceUdp.Recv(2000).size(), 6u);
    // A 12-byte header: two bytes of type, the tag, then the party's relay address and port. It is
    // the same both ways, naming the destination when Alice sends and the source when she
    // receives.
    ByteVec wrapped = {0x01, 0x10, kTag[0], kTag[1], kTag[2], kTag[3]};
    wrapped.insert(wrapped.end(), reinterpret_cast<const uint8_t *>(&partyRelay.sin_addr), reinterpret_cast<const uint8_t *>(&partyRelay.sin_addr) + 4);
    wrapped.insert(wrapped.end(), reinterpret_cast<const uint8_t *>(&partyRelay.sin_port), reinterpret_cast<const uint8_t *>(&partyRelay.sin_port) + 2);
    const ByteVec toParty1 = {'t', 'o', ' ', 'p'};
    ByteVec packet = wrapped;
    packet.insert(packet.end(), toParty1.begin(), toParty1.end());
    aliceUdp.SendTo(call->relay, packet);
    sockaddr_in from{};
    EXPECT_EQ(partyUdp.Recv(2000, &from), toParty1);
    EXPECT_EQ(from.sin_port, partyRelay.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, partyRelay.sin_addr.s_addr);
    const ByteVec toAlice = {'t', 'o', ' ', 'a'};
    partyUdp.SendTo(partyRelay, toAlice);
    ByteVec expected = wrapped;
    expected.insert(expected.end(), toAlice.begin(), toAlice.end());
    EXPECT_EQ(aliceUdp.Recv(2000), expected);
    // Alice's media through the relay goes without the header: the party gets it as it is.
    const ByteVec rtp = {0x80, 0x6F, 0, 1, 0, 0, 0, 9, 0, 0, 0x08, 0xAE};
    aliceUdp.SendTo(call->relay, rtp);
    EXPECT_EQ(partyUdp.Recv(2000), rtp);
    // Anyone else sending to the party's relay port reaches nobody.
    const uint64_t refused = service_->GetRelayStats().refused;
    stranger.SendTo(partyRelay, toAlice);
    EXPECT_TRUE(aliceUdp.Recv(200).empty());
    EXPECT_EQ(service_->GetRelayStats().refused, refused + 1);

    // Through the tunnel: kind 5 for the party's relay port reaches the party bare; its answer
    // comes back the way Alice last sent, as kind 4 with the party's relay address appended.
    const ByteVec stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Skipping the type and tag leaves the six bytes of address and port. They go in front of the
    // payload on the way out and come after it on the way back, so a tunnelled reply of 8 bytes
    // has a 14-byte body.
    ByteVec body(wrapped.begin() + 6, wrapped.end());
    body.insert(body.end(), stun.begin(), stun.end());
    ASSERT_TRUE(alice->Send(alice->Record(0x05, body)));
    EXPECT_EQ(partyUdp.Recv(2000), stun);
    const ByteVec answer2 = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    partyUdp.SendTo(partyRelay, answer2);
    ByteVec viaTunnel = answer2;
    viaTunnel.insert(viaTunnel.end(), wrapped.begin() + 6, wrapped.end());
    auto record = alice->ReadRecord();
    ASSERT_TRUE(record.has_value());
    // Byte 2 of a record is its kind, and the body starts at byte 3.
    EXPECT_EQ((*record)[2], 0x04);
    EXPECT_EQ(ByteVec(record->begin() + 3, record->end()), viaTunnel);

    // The end: both media stop at Alice's; the party hears it unless it hung up itself.
    const Commands stop = {{0x0111, {3}}, {0x0101, {}}};
    if (c.partyHangsUp) {
      ASSERT_TRUE(Put(party.fromParty, "{\"event\":\"hangup\"}\n"));
      Commands ended = stop;
      // Alice learns of the party's hangup from a status that follows the two stop commands. When
      // she hangs up herself, the stop commands are what the test waits for.
      ended.push_back({0x0303, {id, 4, 1}});
      EXPECT_EQ(NextCommands(*alice, 3), ended);
      // Silence can be shown only by waiting, so the limit is cut to 200 ms to keep the run short.
      EXPECT_FALSE(toParty.Next(200ms).has_value());
    } else {
      ASSERT_TRUE(alice->SendCommand(0x0302, {2, id, 255}));
      EXPECT_EQ(NextCommands(*alice, 2), stop);
      auto last = toParty.Next();
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(json::parse(*last), (json{{"event", "ended"}, {"reason", 1}}));
    }
  }
}

// Parameters the client cannot take end the call for both, with the reason in the party's
// last line; a party already in a call is busy; a caller who leaves ends the party's call.
TEST_F(ExternalParty, BadAnswersBusyPartyAndACallerWhoLeaves) {
  struct Case {
    const char *name;
    // Gets Alice's offer and returns raw text, so a case can reuse her values or send something
    // that is not JSON at all.
    std::function<std::string(const json &offer, uint16_t port)> answer;
    std::string reason;  // in the party's last line
  } cases[] = {
      {"other payload type", [](const json &, uint16_t port) {
         json a = PartyAnswer(port);
         // 100 is a possible payload type, but the offer said 96, so the refusal comes from
         // comparing the answer with the offer.
         a["video"]["payloadType"] = 100;
         return a.dump();
       }, "payload types"},
      {"SSRC of the caller's", [](const json &offer, uint16_t port) {
         json a = PartyAnswer(port);
         // Her video SSRC is used for the party's audio: a clash is refused even between different
         // kinds of stream.
         a["audio"]["ssrc"] = offer["video"]["ssrc"];
         return a.dump();
       }, "SSRC"},
      {"other SCTP port", [](const json &, uint16_t port) {
         json a = PartyAnswer(port);
         a["sctp"]["port"] = 5001;
         return a.dump();
       }, "SCTP"},
      {"not JSON", [](const json &, uint16_t) { return std::string("hello"); }, "not a JSON object"},
      {"a line without end", [](const json &, uint16_t) { return std::string(kPartyLineMax + 10, 'x'); }, "longer than"},
  };
  const auto &party = Party("ext-file");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each call starts with no files: the reader must not see the last call's lines.
    unlink(party.toParty.c_str());
    // Put appends, so the previous case's answer would otherwise stand before the new one.
    unlink(party.fromParty.c_str());
    LineReader toParty(party.toParty);
    auto alice = Registered("alice");
    Udp aliceUdp, partyUdp;
    auto call = StartCall(*alice, "ext-file", aliceUdp);
    ASSERT_TRUE(call.has_value());
    auto line = toParty.Next();
    ASSERT_TRUE(line.has_value());
    std::string text = c.answer(json::parse(*line), partyUdp.Port());
    // The oversized text goes without a newline: the service has to give up on the length alone,
    // not wait for an end of line that never comes.
    if (text.size() <= kPartyLineMax) text += "\n";
    ASSERT_TRUE(Put(party.fromParty, text));
    // Reason 2 marks a call that failed, as opposed to 1 for a hangup and 3 for a busy party.
    EXPECT_EQ(ExpectStatus(*alice), Bytes({call->id, 4, 2}));
    auto last = toParty.Next();
    ASSERT_TRUE(last.has_value());
    const json ended = json::parse(*last);
    EXPECT_EQ(ended["event"], "ended");
    EXPECT_EQ(ended["reason"], 2);
    EXPECT_NE(ended["error"].get<std::string>().find(c.reason), std::string::npos) << ended.dump();
  }
  unlink(party.toParty.c_str());
  unlink(party.fromParty.c_str());

  // Busy, then the caller's connection drops: the party hears reason 2.
  LineReader toParty(party.toParty);
  auto alice = Registered("alice");
  auto bob = Registered("bob");
  Udp aliceUdp, bobUdp;
  auto call = StartCall(*alice, "ext-file", aliceUdp);
  ASSERT_TRUE(call.has_value());
  // Reading the offer makes sure the party is in Alice's call before Bob tries, and leaves the end
  // event as the next line.
  ASSERT_TRUE(toParty.Next().has_value());
  ASSERT_TRUE(bob->SendCommand(0x0310, CallCreate("ext-file")));
  auto created = ExpectCreated(*bob);
  ASSERT_TRUE(created.has_value());
  // Bob's call is still created and gets an id before it ends as busy. This has to be checked
  // while Alice holds the party.
  EXPECT_EQ(ExpectStatus(*bob), Bytes({created->id, 4, 3}));
  // Drops the connection without a hangup command, so the service has to end the call on its own.
  alice->c_.Abort();
  auto last = toParty.Next();
  ASSERT_TRUE(last.has_value());
  // The whole object is compared: there is no "error" member here, unlike after a refused answer,
  // and a line about Bob's attempt would fail the test too.
  EXPECT_EQ(json::parse(*last), (json{{"event", "ended"}, {"reason", 2}}));
}

}  // namespace

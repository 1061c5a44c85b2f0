// The service's session side and call routing, driven by hand-built client records.
#include <zlib.h>

#include <ctime>
#include <thread>

#include "SignalPeer.h"
#include "localservice/ConfServer.h"
#include "localservice/Scrambler.h"

using namespace localservice;
using namespace lstest;

namespace {

// gzip member of `data`, made with zlib as an independent writer.
std::vector<uint8_t> Gzip(const uint8_t *data, size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, uLong(size)) + 32);
  z.next_in = const_cast<Bytef *>(data);
  z.avail_in = uInt(size);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace


TEST_F(LocalServiceSession, HelloChecksTheToken) {
  struct Case {
    const char *name;
    bool plain;
    std::string token;
    bool refuseKnob;
    bool accepted;
  } cases[] = {
      {"valid, TLS framing", false, Token("alice"), false, true},
      {"valid, plain framing", true, Token("bob"), false, true},
      {"other secret", false, Token("carol", 300, "another secret"), false, false},
      {"expired", true, Token("dave", -1), false, false},
      {"not a token", false, "abc", false, false},
      {"refused by the knob", false, Token("erin"), true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionKnobs k;
    k.refuseTokens = c.refuseKnob;
    service_->SetSessionKnobs(k);
    Peer p(c.plain);
    ASSERT_TRUE(p.Open(MainPort(), service_->CaFile()));
    EXPECT_EQ(p.Register(c.token), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(p.sid.size(), 26u);
      EXPECT_NE(p.warm, std::vector<uint8_t>(32, 0));
    }
  }
  const auto users = service_->RegisteredUsers();
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  // The transcript names the token by its length only.
  for (const auto &e : service_->GetTranscript()) EXPECT_EQ(e.text.find(Token("alice").substr(0, 20)), std::string::npos);
}

TEST_F(LocalServiceSession, PingsAnsweredOnlyForTheKeepAliveKind) {
  auto p = Registered("alice", true);
  // The client's 0x11 (cold-boot ping) gets no answer; its keep-alive 0x01 gets 0x01.
  ASSERT_TRUE(p->Send(p->Record(0x11, {})));
  ASSERT_TRUE(p->Send(p->Record(0x01, {})));
  EXPECT_EQ(p->ReadRecord(), Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01}));
  const uint64_t id = WaitConnection(ConnectionMode::Plain);
  ASSERT_TRUE(service_->SendServerPing(id));
  EXPECT_EQ(p->ReadRecord(), Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x11}));
}

TEST_F(LocalServiceSession, WarmBoot) {
  auto p = Registered("alice");
  const std::vector<uint8_t> warm = p->warm;
  p->c_.Abort();

  struct Case {
    const char *name;
    std::vector<uint8_t> token;
    uint8_t answer;
  } cases[] = {{"unknown token", std::vector<uint8_t>(32, 7), 0x00}, {"session token", warm, 0x22}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer again(false);
    ASSERT_TRUE(again.Open(MainPort(), service_->CaFile()));
    std::vector<uint8_t> f;
    Le32(f, 0x0A0B0C0D);
    f.insert(f.end(), c.token.begin(), c.token.end());
    ASSERT_TRUE(again.SendCommand(0x0F42, f));
    auto a = again.ReadCommand();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->word, 0x0F05);
    EXPECT_EQ(a->fields, Bytes({c.answer}));
  }
}

TEST_F(LocalServiceSession, ParametersBothWays) {
  auto p = Registered("alice");
  const uint64_t id = WaitConnection(ConnectionMode::Tls);
  std::vector<uint8_t> value = Bytes({0x0D, 0x1B, 0x00, 0x00});
  std::vector<uint8_t> scrambled(value.size());
  Scramble(cfg_.scrambler, Key1(*p), p->serverWord, value.data(), scrambled.data(), value.size(), false);
  std::vector<uint8_t> f;
  Le16(f, 0x1014);
  Le16(f, 4);
  f.insert(f.end(), scrambled.begin(), scrambled.end());
  ASSERT_TRUE(p->SendCommand(0x0F30, f));
  EXPECT_TRUE(WaitEntry([](const TranscriptEntry &e) { return e.text == "parameter 4116: 0d 1b 00 00"; }));

  const std::string uid = "alice";
  ASSERT_TRUE(service_->SendParameter(id, 0x1003, std::vector<uint8_t>(uid.begin(), uid.end())));
  auto a = p->ReadCommand();
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->word, 0x0F30);
  ASSERT_EQ(a->fields.size(), 4 + uid.size());
  EXPECT_EQ(a->fields[0] | a->fields[1] << 8, 0x1003);
  std::vector<uint8_t> got(a->fields.begin() + 4, a->fields.end());
  Scramble(cfg_.scrambler, Key1(*p), p->serverWord, got.data(), got.data(), got.size(), true);
  EXPECT_EQ(std::string(got.begin(), got.end()), uid);
}

TEST_F(LocalServiceSession, StatisticsPiecesUnscrambledAndInflated) {
  auto p = Registered("alice", true);
  std::vector<uint8_t> log(40000);
  for (size_t i = 0; i < log.size(); ++i) log[i] = uint8_t((i * i) >> 3);
  const uint16_t words[] = {0x0135, 0x0135, 0x0136};
  for (size_t piece = 0; piece < 3; ++piece) {
    const size_t at = piece * 16384, n = std::min<size_t>(16384, log.size() - at);
    std::vector<uint8_t> gz = Gzip(log.data() + at, n);
    Scramble(cfg_.scrambler, Key1(*p), p->serverWord, gz.data(), gz.data(), gz.size(), false);
    ASSERT_TRUE(p->SendCommand(words[piece], gz));
  }
  // A damaged piece is kept and marked.
  ASSERT_TRUE(p->SendCommand(0x0134, Bytes({1, 2, 3})));
  ASSERT_TRUE(WaitEntry([](const TranscriptEntry &e) { return e.command == 0x0134; }));
  const auto pieces = service_->GetStatsPieces();
  ASSERT_EQ(pieces.size(), 4u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].command, words[i]);
    EXPECT_TRUE(pieces[i].ok);
    EXPECT_EQ(pieces[i].user, "alice");
    joined.insert(joined.end(), pieces[i].data.begin(), pieces[i].data.end());
  }
  EXPECT_EQ(joined, log);
  EXPECT_FALSE(pieces[3].ok);
}


TEST_F(LocalServiceSession, CallBetweenTwoRegisteredClients) {
  auto a = Registered("alice");
  auto b = Registered("bob", true);
  b->caps = 0x1B0D;
  ASSERT_TRUE(a->SendCommand(0x0310, CallCreate("bob")));

  auto ca = ExpectCreated(*a);
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(ca->type, 0xFFFF);
  EXPECT_EQ(ca->text, "bob");
  auto cb = ExpectCreated(*b);
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(cb->text, "alice");
  EXPECT_EQ(cb->id, ca->id);
  const uint8_t id = ca->id;
  EXPECT_EQ(ExpectStatus(*a), Bytes({id, 2, 0}));  // ringing

  ASSERT_TRUE(a->SendCommand(0x0302, {1, id, 255}));  // caller starts
  ASSERT_TRUE(b->SendCommand(0x0302, {14, id, 255}));  // callee answers without video
  EXPECT_EQ(ExpectStatus(*a), Bytes({id, 7, 0x0D, 0x1B, 0, 0}));  // proceeding with the callee's caps
  EXPECT_EQ(ExpectStatus(*a), Bytes({id, 3, 0}));
  EXPECT_EQ(ExpectStatus(*b), Bytes({id, 3, 0}));
  // Once active, both start audio (48 kHz), set up VP8 and start video both ways.
  const Commands start = {{0x0100, {48}}, {0x0113, {0, 0}}, {0x0110, {3}}};
  EXPECT_EQ(NextCommands(*a, 3), start);
  EXPECT_EQ(NextCommands(*b, 3), start);

  // A camera turned off or on: its owner stops or starts sending, the other side receiving.
  const struct {
    uint8_t control;
    uint16_t command;
  } cameras[] = {{4, 0x0111}, {3, 0x0110}};
  for (const auto &c : cameras) {
    SCOPED_TRACE(int(c.control));
    ASSERT_TRUE(a->SendCommand(0x0302, {c.control, id, 255}));
    EXPECT_EQ(NextCommands(*a, 1), (Commands{{c.command, {1}}}));
    EXPECT_EQ(NextCommands(*b, 1), (Commands{{c.command, {2}}}));
  }

  // Screen share: the side that asks shares (1), the other views (0); only the sharer's
  // stop counts; a share from the other side takes over; a share still running ends with
  // the call, before the media stop.
  const struct {
    bool fromA;
    uint8_t control;
    Commands toA, toB;
  } shares[] = {
      {true, 12, {{0x0150, {1}}}, {{0x0150, {0}}}},
      {false, 13, {}, {}},  // not the sharer
      {true, 13, {{0x0151, {1}}}, {{0x0151, {0}}}},
      {true, 12, {{0x0150, {1}}}, {{0x0150, {0}}}},
      {false, 12, {{0x0151, {1}}, {0x0150, {0}}}, {{0x0151, {0}}, {0x0150, {1}}}},
  };
  for (const auto &c : shares) {
    SCOPED_TRACE(std::string(c.fromA ? "alice " : "bob ") + std::to_string(c.control));
    ASSERT_TRUE((c.fromA ? a : b)->SendCommand(0x0302, {c.control, id, 255}));
    if (!c.toA.empty()) {
      EXPECT_EQ(NextCommands(*a, int(c.toA.size())), c.toA);
    }
    if (!c.toB.empty()) {
      EXPECT_EQ(NextCommands(*b, int(c.toB.size())), c.toB);
    }
  }

  // Hang-up: the share stops, both stop video, then audio; the other side then hears the
  // remote hang-up.
  ASSERT_TRUE(b->SendCommand(0x0302, {2, id, 255}));
  const Commands stop = {{0x0111, {3}}, {0x0101, {}}};
  Commands stopB = {{0x0151, {1}}};
  stopB.insert(stopB.end(), stop.begin(), stop.end());
  EXPECT_EQ(NextCommands(*b, 3), stopB);
  Commands ended = {{0x0151, {0}}};
  ended.insert(ended.end(), stop.begin(), stop.end());
  ended.push_back({0x0303, {id, 4, 1}});
  EXPECT_EQ(NextCommands(*a, 4), ended);

  // Both are free again: a new call gets a new id.
  ASSERT_TRUE(b->SendCommand(0x0310, CallCreate("alice")));
  auto again = ExpectCreated(*b);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, id);
}

TEST_F(LocalServiceSession, CallToAnUnknownUserEndsNotFound) {
  auto a = Registered("alice");
  struct Case {
    const char *name;
    std::string target;
  } cases[] = {{"nobody registered", "zed"}, {"oneself", "alice"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a->SendCommand(0x0310, CallCreate(c.target)));
    auto created = ExpectCreated(*a);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->text, c.target);
    EXPECT_EQ(ExpectStatus(*a), Bytes({created->id, 4, 4}));
  }
}

// No field a caller chooses makes the callee's client take its far end for a server: the
// callee hears of a two-party call as a plain call (0xFFFF) naming the caller, whatever type
// the caller asked for; a mirror test (0xFFF9) reaches nobody but the caller; a user id that
// reads as a conference number (998..., 999...) cannot register.
TEST_F(LocalServiceSession, TheCalleeHearsOfAPlainCallWhateverTheCallerAsked) {
  ASSERT_NE(service_->Conference(), nullptr);
  auto b = Registered("bob", true);
  // Bob's next record is the answer to his ping: nothing came before it.
  auto nothingFor = [&](Peer &p) {
    ASSERT_TRUE(p.Send(p.Record(0x01, {})));
    EXPECT_EQ(p.ReadRecord(), Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01}));
  };
  for (const char *caller : {"alice", "998alice", "999alice"}) {
    for (uint16_t type = 0xFFF9; type != 0; ++type) {
      SCOPED_TRACE(std::string(caller) + " type " + std::to_string(type));
      Peer a(false);
      ASSERT_TRUE(a.Open(MainPort(), service_->CaFile()));
      const bool conferenceName = caller[0] == '9';
      EXPECT_EQ(a.Register(Token(caller)), !conferenceName);
      if (conferenceName) {
        nothingFor(*b);
        continue;
      }
      ASSERT_TRUE(a.SendCommand(0x0310, CallCreate("bob", type)));
      auto ca = ExpectCreated(a);
      ASSERT_TRUE(ca.has_value());
      EXPECT_EQ(ca->type, type);  // the caller hears back what it asked for
      EXPECT_EQ(ca->text, "bob");
      EXPECT_EQ(ExpectStatus(a), Bytes({ca->id, 2, 0}));
      if (type == 0xFFF9) {
        nothingFor(*b);  // the caller's mirror test rings at the conference server
      } else {
        auto cb = ExpectCreated(*b);
        ASSERT_TRUE(cb.has_value());
        EXPECT_EQ(cb->id, ca->id);
        EXPECT_EQ(cb->type, 0xFFFF);
        EXPECT_EQ(cb->text, caller);
      }
      ASSERT_TRUE(a.SendCommand(0x0302, {2, ca->id, 255}));
      if (type != 0xFFF9) {
        EXPECT_EQ(ExpectStatus(*b), Bytes({ca->id, 4, 1}));
      }
    }
  }
  EXPECT_EQ(service_->RegisteredUsers(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(service_->Conference()->Legs().empty());
}

class NoConferenceServer : public LocalServiceSession {
  void Configure(localservice::ServiceConfig &c) override { c.conferenceAddress = ""; }
};

// Without a conference server a mirror test fails as a call to nobody, and still reaches no
// one else.
TEST_F(NoConferenceServer, MirrorTestEndsNotFound) {
  ASSERT_EQ(service_->Conference(), nullptr);
  auto a = Registered("alice");
  auto b = Registered("bob", true);
  ASSERT_TRUE(a->SendCommand(0x0310, CallCreate("bob", 0xFFF9)));
  auto created = ExpectCreated(*a);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->type, 0xFFF9);
  EXPECT_EQ(ExpectStatus(*a), Bytes({created->id, 4, 4}));
  ASSERT_TRUE(b->Send(b->Record(0x01, {})));
  EXPECT_EQ(b->ReadRecord(), Bytes({0x17, 0x03, 0x03, 0x00, 0x01, 0x01}));  // nothing before it
}

TEST_F(LocalServiceSession, DroppedConnectionEndsOrHoldsTheCall) {
  struct Case {
    const char *name;
    bool hold;
    uint8_t warmAnswer;
  } cases[] = {{"ended at once", false, 0x22}, {"held for the warm boot", true, 0x26}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionKnobs k;
    k.holdCalls = c.hold;
    service_->SetSessionKnobs(k);
    auto a = Registered("alice");
    auto b = Registered("bob");
    ASSERT_TRUE(a->SendCommand(0x0300, Bytes({0xFF, 0xFF, 'b', 'o', 'b', 0})));
    auto created = ExpectCreated(*a);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(ExpectCreated(*b).has_value());
    ASSERT_TRUE(ExpectStatus(*a).has_value());  // ringing
    const uint8_t id = created->id;

    const std::vector<uint8_t> warm = a->warm;
    a->c_.Abort();
    if (!c.hold) {
      EXPECT_EQ(ExpectStatus(*b), Bytes({id, 4, 2}));
    }
    Peer back(false);
    ASSERT_TRUE(back.Open(MainPort(), service_->CaFile()));
    std::vector<uint8_t> f;
    Le32(f, 99);
    f.insert(f.end(), warm.begin(), warm.end());
    ASSERT_TRUE(back.SendCommand(0x0F42, f));
    auto answer = back.ReadCommand();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->fields, Bytes({c.warmAnswer}));
    if (c.hold) {
      // The client without media for it cancels the held call; the peer hears of it.
      ASSERT_TRUE(back.SendCommand(0x0302, {64, 255, 255}));
      EXPECT_EQ(ExpectStatus(*b), Bytes({id, 4, 2}));
    }
    ASSERT_TRUE(back.SendCommand(0x0F06, {}));
    ASSERT_TRUE(b->SendCommand(0x0F06, {}));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!service_->RegisteredUsers().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(service_->RegisteredUsers().empty());
  }
}

// The session desk routes calls to conference numbers to the conference server: the caller
// gets its call under the direct type with the number it dialled, the server's leg answers
// like an external party, and the leg goes when the call ends or the client vanishes.
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "SignalPeer.h"
#include "localservice/ConfServer.h"

using namespace localservice;
using namespace lstest;

namespace {

const std::string kFp = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += std::string(i ? ":" : "") + "3D";
  return s;
}();

class ConferenceRouting : public LocalServiceSession {
 protected:
  // `uid` dials `number` and sends its ICE parameters; the call id once it proceeds.
  std::optional<uint8_t> Dial(Peer &p, const std::string &number, uint16_t type = 0xFFFF) {
    if (!p.SendCommand(0x0310, CallCreate(number, type))) return std::nullopt;
    auto created = ExpectCreated(p);
    if (!created) return std::nullopt;
    EXPECT_EQ(created->type, type == 0xFFF9 ? 0xFFF9 : 0xFFFC);
    EXPECT_EQ(created->text, number);
    EXPECT_EQ(ExpectStatus(p), Bytes({created->id, 2, 0}));
    std::vector<uint8_t> f(230, 0);
    const uint8_t host[6] = {127, 0, 0, 1, 0x13, 0x88};
    std::memcpy(f.data(), host, 6);
    std::memcpy(f.data() + 6, "ConfUfrag", 9);
    std::memcpy(f.data() + 38, "conferencepasswordxyz1", 22);
    std::memcpy(f.data() + 70, kFp.data(), kFp.size());
    if (!p.SendCommand(0x0319, f)) return std::nullopt;
    // The leg's descriptors, candidates and end of candidates, then proceeding.
    bool endOfCandidates = false;
    for (int i = 0; i < 12; ++i) {
      auto c = p.ReadCommand();
      if (!c) break;
      if (c->word == 0x030B) endOfCandidates = true;
      if (c->word == 0x0303) {
        EXPECT_TRUE(endOfCandidates);
        EXPECT_EQ(c->fields[1], 7);
        return created->id;
      }
    }
    return std::nullopt;
  }
  bool WaitLegs(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (service_->Conference()->Legs().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(ConferenceRouting, HostAndAttendeeMeetInOneRoomAndLeave) {
  ASSERT_NE(service_->Conference(), nullptr);
  auto alice = Registered("alice");
  auto bob = Registered("bob");
  auto a = Dial(*alice, "998123");
  ASSERT_TRUE(a);
  // Alice starts: the call is active and her media starts.
  ASSERT_TRUE(alice->SendCommand(0x0302, {1, *a, 255}));
  EXPECT_EQ(ExpectStatus(*alice), Bytes({*a, 3, 0}));
  const Commands start = NextCommands(*alice, 3);
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(start[0].first, 0x0100);
  EXPECT_EQ(start[2].first, 0x0110);
  auto b = Dial(*bob, "999123");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  auto legs = service_->Conference()->Legs();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].room, "123");
  EXPECT_EQ(legs[1].room, "123");
  EXPECT_EQ(legs[0].uid, "alice");
  EXPECT_EQ(legs[1].uid, "bob");
  // Alice hangs up: her media stops, her leg goes; Bob's connection drops: his goes too.
  ASSERT_TRUE(alice->SendCommand(0x0302, {2, *a, 255}));
  ASSERT_TRUE(WaitLegs(1));
  EXPECT_EQ(service_->Conference()->Legs()[0].uid, "bob");
  bob.reset();
  EXPECT_TRUE(WaitLegs(0));
}

// Every mirror test gets a mirror room of its own: in a shared one the first caller's room
// would refuse the others, or send each caller someone else's picture.
TEST_F(ConferenceRouting, EachMirrorTestHasARoomOfItsOwn) {
  ASSERT_NE(service_->Conference(), nullptr);
  auto alice = Registered("alice");
  auto bob = Registered("bob");
  auto carol = Registered("carol");
  for (Peer *p : {alice.get(), bob.get(), carol.get()}) {
    ASSERT_TRUE(Dial(*p, "mirror", 0xFFF9));
  }
  const auto legs = service_->Conference()->Legs();
  ASSERT_EQ(legs.size(), 3u);
  std::set<std::string> rooms;
  for (const ConfLegInfo &leg : legs) {
    EXPECT_TRUE(leg.mirror);
    rooms.insert(leg.room);
  }
  EXPECT_EQ(rooms.size(), 3u);
}

TEST_F(ConferenceRouting, OtherNumbersAreUsers) {
  auto alice = Registered("alice");
  for (const char *number : {"998", "99812x", "997123"}) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(alice->SendCommand(0x0310, CallCreate(number)));
    auto created = ExpectCreated(*alice);
    ASSERT_TRUE(created);
    EXPECT_EQ(ExpectStatus(*alice), Bytes({created->id, 4, 4}));  // not found
  }
  EXPECT_TRUE(service_->Conference()->Legs().empty());
}

}  // namespace

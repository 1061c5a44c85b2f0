// The feature desk alone: users are fake connections with keys of their own, the outbox
// records what each receives, and every scrambled field is read back with the receiver's
// keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "localservice/Features.h"
#include "localservice/Scrambler.h"
#include "localservice/Session.h"

using namespace localservice;

namespace {

struct Sent {
  uint64_t connection;
  uint16_t word;
  std::vector<uint8_t> fields;
};

class RecordingOutbox : public Outbox {
 public:
  void Send(uint64_t connection, uint8_t, std::vector<uint8_t> body) override {
    sent.push_back({connection, uint16_t(body[0] | body[1] << 8), std::vector<uint8_t>(body.begin() + 2, body.end())});
  }
  void Note(uint64_t, std::string) override {}
  std::vector<Sent> sent;
};

class FeatureDeskTest : public ::testing::Test {
 protected:
  FeatureDeskTest() {
    scrambler_.mix = 0x13579BDF;
    scrambler_.mask128[0] = 0x80000062, scrambler_.mask128[1] = 0x40000020;
    scrambler_.mask128[2] = 0x10000002, scrambler_.mask128[3] = 0x80000043;
    scrambler_.mask32 = 0x20000010;
    Add("ann", 1, 0x1111, 0x2222);
    Add("bob", 2, 0x3333, 0x4444);
  }
  void Add(const std::string &uid, uint64_t connection, uint32_t k1, uint32_t k2) {
    users_[uid] = Peer{connection, uid, uid + " name", k1, k2};
  }
  std::vector<uint8_t> Scr(const std::string &uid, const std::string &text) {
    const Peer &p = users_.at(uid);
    std::vector<uint8_t> out(text.size());
    Scramble(scrambler_, p.key1, p.key2, reinterpret_cast<const uint8_t *>(text.data()), out.data(), text.size(), false);
    return out;
  }
  std::string Unscr(uint64_t connection, const std::vector<uint8_t> &bytes) {
    for (auto &[uid, p] : users_)
      if (p.connection == connection) {
        std::vector<uint8_t> out(bytes.size());
        Scramble(scrambler_, p.key1, p.key2, bytes.data(), out.data(), bytes.size(), true);
        return std::string(out.begin(), out.end());
      }
    return "?";
  }
  bool Run(const std::string &from, uint16_t word, const std::vector<uint8_t> &fields) {
    return desk_.OnCommand(users_.at(from), word, fields);
  }
  std::vector<Sent> Take() {
    auto out = std::move(out_.sent);
    out_.sent.clear();
    return out;
  }
  // Meeting-point control body, scrambled for `from`.
  std::vector<uint8_t> Control(const std::string &from, const std::string &mpid, uint8_t action, const std::string &uid) {
    std::string b(417, '\0');
    b.replace(0, mpid.size(), mpid);
    b[32] = char(action);
    b.replace(33, uid.size(), uid);
    return Scr(from, b);
  }
  // Action and uid of a meeting-point control answer.
  std::pair<int, std::string> ControlAnswer(const Sent &s) {
    const std::string b = Unscr(s.connection, s.fields);
    return {uint8_t(b[32]), std::string(b.c_str() + 33)};
  }

  ScramblerSettings scrambler_;
  std::map<std::string, Peer> users_;
  RecordingOutbox out_;
  FeatureDesk desk_{scrambler_, &out_, [this](const std::string &uid) -> std::optional<Peer> {
                      auto it = users_.find(uid);
                      return it == users_.end() ? std::nullopt : std::optional<Peer>(it->second);
                    }};
};

TEST_F(FeatureDeskTest, MeetingPointRequestsAndRefusals) {
  struct Step {
    const char *name;
    const char *from;
    uint8_t action;
    const char *uid;
    std::vector<std::tuple<uint64_t, int, std::string>> answers;  // connection, action, uid
  };
  const Step steps[] = {
      {"attend before anyone hosts", "bob", 1, "", {{2, 0x81, ""}}},
      {"host", "ann", 0, "", {{1, 0, "ann"}}},
      {"host taken by another", "bob", 16, "", {{2, 0x90, ""}}},
      {"accept without a request", "ann", 2, "bob", {{1, 0x82, ""}}},
      {"attend", "bob", 1, "", {{2, 1, ""}, {1, 1, "bob"}}},
      {"list of the waiting is the host's", "bob", 10, "", {{2, 0x8A, ""}}},
      {"accept by someone not hosting", "bob", 2, "bob", {{2, 0x82, ""}}},
      {"accept", "ann", 2, "bob", {{2, 2, "ann"}}},
      {"attendee leaves", "bob", 4, "", {{2, 4, ""}, {1, 4, "bob"}}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(Run(s.from, 0x0401, Control(s.from, "mp-1", s.action, s.uid)));
    std::vector<std::tuple<uint64_t, int, std::string>> got;
    for (const Sent &x : Take()) {
      ASSERT_EQ(x.word, 0x0401);
      auto [action, uid] = ControlAnswer(x);
      got.emplace_back(x.connection, action, uid);
    }
    EXPECT_EQ(got, s.answers);
  }
}

// The host of a conference asks for the list of its conference as its call goes active
// (an empty id, or a number that names no meeting point): an empty list, not a refusal.
TEST_F(FeatureDeskTest, ListOfAMeetingPointNobodyHostsIsEmpty) {
  ASSERT_TRUE(Run("bob", 0x0401, Control("bob", "mp-2", 0, "")));
  Take();
  struct Case {
    const char *name, *mpid;
    int listEntries;  // -1: refused
  } cases[] = {{"no id", "", 0}, {"a conference number", "99812345", 0}, {"hosted by another", "mp-2", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Run("ann", 0x0401, Control("ann", c.mpid, 10, "")));
    std::vector<Sent> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].connection, 1u);
    if (c.listEntries < 0) {
      EXPECT_EQ(got[0].word, 0x0401);
      EXPECT_EQ(ControlAnswer(got[0]).first, 0x8A);
    } else {
      EXPECT_EQ(got[0].word, 0x0402);
      ASSERT_GE(got[0].fields.size(), 2u);
      EXPECT_EQ(got[0].fields[0], c.listEntries);
    }
  }
}

TEST_F(FeatureDeskTest, MessagesReachOnlyConnectedOthersRescrambled) {
  // Two recipients, one of them not connected, and the sender itself.
  std::vector<uint8_t> f{3, 7, 0, 0, 0, 5, 0};
  f.resize(15, 0);
  for (const char *to : {"bob", "zed", "ann"}) {
    const std::string id = std::string(to) + '\0';
    f.push_back(uint8_t(id.size()));
    const auto s = Scr("ann", id);
    f.insert(f.end(), s.begin(), s.end());
  }
  const auto data = Scr("ann", "hello");
  f.insert(f.end(), data.begin(), data.end());
  ASSERT_TRUE(Run("ann", 0x02B0, f));
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].connection, 2u);
  const auto &b = sent[0].fields;
  ASSERT_EQ(b.size(), 15u + 1 + 3 + 5);
  EXPECT_EQ(b[1], 7);
  EXPECT_EQ(Unscr(2, {b.begin() + 16, b.begin() + 19}), "ann");
  EXPECT_EQ(Unscr(2, {b.begin() + 19, b.end()}), "hello");
}

TEST_F(FeatureDeskTest, TruncatedBodiesReachNobodyElse) {
  const uint16_t words[] = {0x0400, 0x0401, 0x0290, 0x0291, 0x02A0, 0x02A1, 0x02A8, 0x02A9, 0x02B0, 0x02B1,
                            0x02B2, 0x02C0, 0x02C1, 0x02C6, 0x02C7, 0x02C8, 0x02D0, 0x0601, 0x0602, 0x0603,
                            0x0610, 0x0611, 0x0612, 0x0613};
  // Lengths that claim more than the body holds, cut at every length up to the full body.
  std::vector<uint8_t> full(40, 0xFF);
  for (uint16_t w : words) {
    SCOPED_TRACE(w);
    for (size_t n = 0; n <= full.size(); ++n) Run("ann", w, std::vector<uint8_t>(full.begin(), full.begin() + n));
  }
  for (const Sent &s : Take()) EXPECT_NE(s.connection, 0u);  // nothing addressed to nobody
}

// What a server cannot serve is answered with the command's word and the error bit, so the
// client's error path runs.
TEST_F(FeatureDeskTest, MalformedOrRefusedCommandsGetTheErrorWord) {
  std::vector<uint8_t> strangerRoom(2 + 16 + 2, 0);
  strangerRoom[0] = 2;  // two bytes of data for a room nobody made
  const struct {
    const char *name;
    uint16_t word;
    std::vector<uint8_t> fields;
  } cases[] = {
      {"meeting-point config too short", 0x0400, std::vector<uint8_t>(10, 0)},
      {"meeting-point control too short", 0x0401, std::vector<uint8_t>(10, 0)},
      {"state longer than its record", 0x02A8, {0x10, 0x00, 0x00}},
      {"message header cut", 0x02B0, {1, 0, 0, 0, 0}},
      {"acknowledgement cut", 0x02B1, {1, 0}},
      {"agent-queue request cut", 0x02C6, {3}},
      {"emergency contact cut", 0x02D0, {1, 10}},
      {"chat rooms without their ids", 0x0603, {1}},
      {"chat line to a room of others", 0x0610, strangerRoom},
      {"metadata of a room of others", 0x0612, strangerRoom},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Run("ann", c.word, c.fields);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].connection, 1u);
    EXPECT_EQ(sent[0].word, 0x8000 | c.word);
    EXPECT_TRUE(sent[0].fields.empty());
  }
}

// A record a client would refuse (longer than 16384 bytes) is never relayed: the sender is
// refused and the others keep their connections.
TEST_F(FeatureDeskTest, RelayedRecordsStayWithinTheRecordLimit) {
  for (size_t size : {size_t(16362), size_t(16363)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> f{1, 7, 0, 0, 0, uint8_t(size), uint8_t(size >> 8)};
    f.resize(15, 0);
    const auto id = Scr("ann", "bob");
    f.push_back(3);
    f.insert(f.end(), id.begin(), id.end());
    const auto data = Scr("ann", std::string(size, 'd'));
    f.insert(f.end(), data.begin(), data.end());
    Run("ann", 0x02B0, f);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    if (size == 16362) {
      EXPECT_EQ(sent[0].connection, 2u);
      EXPECT_EQ(1 + 2 + sent[0].fields.size(), 16384u) << "the longest record a client reads";
    } else {
      EXPECT_EQ(sent[0].connection, 1u);
      EXPECT_EQ(sent[0].word, 0x82B0);
    }
  }

  // A meeting's room with both users; its details grow with the metadata.
  std::vector<uint8_t> mid{1};
  for (char ch : std::string("meeting-0000001")) mid.push_back(uint8_t(ch));
  mid.push_back(0);
  Run("ann", 0x0602, mid);
  Run("bob", 0x0602, mid);
  auto sent = Take();
  ASSERT_FALSE(sent.empty());
  const std::vector<uint8_t> room(sent.back().fields.begin() + 4, sent.back().fields.begin() + 20);
  // 64 bytes of details around the metadata with two 3-character members.
  for (size_t size : {size_t(16320), size_t(16321)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> m{uint8_t(size), uint8_t(size >> 8)};
    m.insert(m.end(), room.begin(), room.end());
    const auto meta = Scr("ann", std::string(size, 'm'));
    m.insert(m.end(), meta.begin(), meta.end());
    Run("ann", 0x0612, m);
    sent = Take();
    if (size == 16320) {
      ASSERT_EQ(sent.size(), 2u) << "both members get the new details";
      for (const Sent &x : sent) {
        EXPECT_EQ(x.word, 0x0621);
        EXPECT_EQ(1 + 2 + x.fields.size(), 16384u);
      }
    } else {
      ASSERT_EQ(sent.size(), 1u) << "only the sender hears of it";
      EXPECT_EQ(sent[0].word, 0x8612);
    }
  }
}

TEST_F(FeatureDeskTest, AgentQueueDeclineLeavesTheRequestAcceptTakesIt) {
  users_["cat"] = Peer{3, "cat", "cat", 0x5555, 0x6666};
  std::vector<uint8_t> presence{1, 0, 0, 0, 0, 0, 0, 0};
  Run("ann", 0x02C7, presence);
  Run("cat", 0x02C7, presence);
  std::vector<uint8_t> get(16, 0);
  get[0] = 1;  // mask
  get[8] = 9;  // value
  Run("bob", 0x02C0, get);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 3u);  // bob's position, then both agents
  auto request = [&](const std::string &from, uint8_t action) {
    std::vector<uint8_t> f{action, 4};
    const auto s = Scr(from, std::string("bob") + '\0');
    f.insert(f.end(), s.begin(), s.end());
    Run(from, 0x02C6, f);
  };
  request("cat", 4);
  EXPECT_TRUE(Take().empty());
  request("ann", 3);
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].connection, 2u);  // bob: taken, by ann
  EXPECT_EQ(sent[0].fields[0], 3);
  EXPECT_EQ(Unscr(2, {sent[0].fields.begin() + 2, sent[0].fields.end()}), "ann");
  EXPECT_EQ(sent[1].connection, 3u);  // cat: gone
  EXPECT_EQ(sent[1].fields[0], 0);
  Run("ann", 0x02C3, {});
  EXPECT_TRUE(Take().empty());  // the waiting list is empty again
}

}  // namespace

// The record reader on in-memory streams in both framings: what reaches the state-machine
// thread, resynchronisation, boundaries of the command slot and the two-part commands.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TlsPeer.h"
#include "app/LogStore.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/command_pool.h"
#include "vuda/internal/network.h"
#include "vuda/internal/state_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- stream source ----
Bytes g_stream;
// Read position in g_stream. It also tells Run when the stream is used up and shows how far a
// single read went.
size_t g_at = 0;

// Gives the whole size or fails. A stream that holds fewer bytes than asked is used up and returns
// -1, which imitates a record cut short and also lets Run's loop end. At the end of the stream the
// result depends on the wait: -5 when seconds is 0, -1 otherwise.
int StreamRead(void *buf, int size, int seconds) {
  size_t left = g_stream.size() - g_at;
  if (left == 0) return seconds == 0 ? -5 : -1;
  if (left < static_cast<size_t>(size)) {
    g_at = g_stream.size();
    return -1;
  }
  std::memcpy(buf, g_stream.data() + g_at, static_cast<size_t>(size));
  g_at += static_cast<size_t>(size);
  return size;
}

// ---- what the state-machine thread received ----
struct Posted {
  // One captured command. Offsets in the tests count from the start of `slot`, so a field lies two
  // bytes further on than its index in the bytes that follow the word.
  uint16_t word;
  Bytes slot;  // CommandWord and body (514 bytes)
};
std::mutex g_mu;
std::vector<Posted> g_posted;
// Posted by Run behind the reader's commands to mark the end; no test stream may carry this word.
constexpr uint16_t kSentinel = 0x30FE;

// Copies the complete slot, because the tests look at it after the dispatch has returned.
int Capture(SMParam *, CommandSlot *slot) {
  Posted p{CmdSlot_Word(slot), Bytes(2 + kCmdBodySize)};
  std::memcpy(p.slot.data(), slot->word, 2);
  std::memcpy(p.slot.data() + 2, slot->body, kCmdBodySize);
  std::lock_guard<std::mutex> lock(g_mu);
  g_posted.push_back(std::move(p));
  return 0;
}

// Record in the given framing: [lead] length kind body.
Bytes Record(bool tls, uint8_t kind, const Bytes &body, int lengthOverride = -1) {
  // The length counts the kind byte as well as the body, high byte first. Cmd(0x0F41, {1, 2})
  // inside TLS becomes 00 05 00 41 0F 01 02. An override larger than the body makes the header
  // promise bytes that do not follow.
  int len = lengthOverride >= 0 ? lengthOverride : 1 + static_cast<int>(body.size());
  Bytes r;
  // Only the plain framing has the three lead bytes; inside TLS a record starts with its length.
  if (!tls) r = {0x17, 0x03, 0x03};
  r.push_back(static_cast<uint8_t>(len >> 8));
  r.push_back(static_cast<uint8_t>(len & 0xFF));
  r.push_back(kind);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// The command word goes low byte first, unlike the record length.
Bytes Cmd(uint16_t word, Bytes fields) {
  Bytes b(2 + fields.size());
  b[0] = static_cast<uint8_t>(word & 0xFF);
  b[1] = static_cast<uint8_t>(word >> 8);
  std::copy(fields.begin(), fields.end(), b.begin() + 2);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Copied with memcpy because the pointer fields lie at odd offsets such as 27 and 47, where a
// direct load would be misaligned.
void *SlotPtr(const Posted &p, size_t slotOffset) {
  void *ptr;
  std::memcpy(&ptr, p.slot.data() + slotOffset, sizeof ptr);
  return ptr;
}

uint32_t SlotU32(const Posted &p, size_t slotOffset) {
  uint32_t v;
  std::memcpy(&v, p.slot.data() + slotOffset, 4);
  return v;
}

class ReaderTest : public ::testing::Test {
 protected:
  // Capture is in place before the state-machine thread starts, so no command reaches the real
  // handlers.
  void SetUp() override {
    CmdPool_ResetForTest();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_posted.clear();
    }
    SM_SetDispatchForTest(Capture);
    ASSERT_EQ(SM_Init(nullptr), 0);
  }
  // The thread is stopped before the dispatch and the record source are put back.
  void TearDown() override {
    SM_Stop();
    SM_Close();
    SM_SetDispatchForTest(nullptr);
    NET_SetRecordSourceForTest(nullptr, 1);
    Network_ResetForTest();
    CmdPool_ResetForTest();
  }

  // Feeds the stream through the reader until it is used up; returns what was posted.
  std::vector<Posted> Run(const Bytes &stream, bool tls, int state = CONSTATE_CONNECTED) {
    g_stream = stream;
    g_at = 0;
    // The state is set anew for each run, so a network error in one case does not silence the
    // error event of the next.
    NET_ResetForTest(1, state);
    NET_SetRecordSourceForTest(StreamRead, tls ? 1 : 0);
    // One call may take one record or only part of a resynchronisation, so the loop goes by the
    // read position. The limit ends the test if the reader stops advancing.
    for (int i = 0; i < 100000 && g_at < g_stream.size(); i++) NET_ReadRecord();
    // The sentinel queues up behind everything the reader posted, so once it is the last word
    // captured, the list is complete.
    SM_PostInternal(kSentinel, 0);
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_posted.empty() && g_posted.back().word == kSentinel) {
          std::vector<Posted> out(g_posted.begin(), g_posted.end() - 1);
          // Leaves the list empty, so that a test can call Run several times.
          g_posted.clear();
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reached after about a second (500 waits of 2 ms) without the sentinel.
    ADD_FAILURE() << "state-machine thread did not serve the sentinel";
    return {};
  }
};

// One stream and what must come of it. A null `line` means that none of the read-failure lines may
// appear.
struct WordCase {
  const char *name;
  bool tls;
  Bytes stream;
  std::vector<uint16_t> words;  // words posted, in order
  const char *line = nullptr;   // a log line the reader writes for it
};

TEST_F(ReaderTest, RecordsBecomePostedCommands) {
  Bytes bodyMax = Cmd(0x0301, Bytes(512, 0xAB));  // 514 bytes: fills word and body
  Bytes body515 = Cmd(0x0301, Bytes(513, 0xAB));  // one byte more than the slot holds
  // The count in an expected log line is the record length less the kind byte: 30 gives 29, 21
  // gives 20. The body of the unknown kind itself looks like a header with the command 0x0F41, so
  // a reader that skipped too little would post that word. Where a good 0x0F05 follows, it shows
  // that the record before it was consumed exactly.
  const WordCase cases[] = {
      {"plain command", false, Record(false, 0, Cmd(0x0F41, {1, 2})), {0x0F41}},
      {"tls command", true, Record(true, 0, Cmd(0x0F41, {1, 2})), {0x0F41}},
      {"failed command", true, Record(true, 0, Cmd(0x8301, {})), {VUDA_CMDERROR}},
      {"keep-alive answer", true, Record(true, 0x01, {}), {VUDA_PINGANSWERED}},
      {"unknown kind skipped whole", true,
       Cat({Record(true, 0x07, {0x00, 0x05, 0x00, 0x41, 0x0F}), Record(true, 0, Cmd(0x0F05, {}))}),
       {0x0F05}},
      {"media kind without receiver", false,
       Cat({Record(false, 0x04, Bytes(20, 0x17)), Record(false, 0, Cmd(0x0F05, {}))}), {0x0F05}},
      {"514-byte body fits the slot", false, Record(false, 0, bodyMax), {0x0301}},
      {"515-byte body takes the oversized path", false,
       Cat({Record(false, 0, body515), Record(false, 0, Cmd(0x0F05, {}))}), {0x0F05}},
      {"516-byte body takes the oversized path", true,
       Cat({Record(true, 0, Cmd(0x0301, Bytes(514, 1))), Record(true, 0, Cmd(0x0F05, {}))}), {0x0F05}},
      // Media bodies cut short: each kind names its own read; the connection is in error.
      {"media body cut before its first byte", true, Record(true, 0x04, {}, 30), {VUDA_NETWORKERROR}},
      {"STUN body cut", true, Record(true, 0x04, {0x00, 0x01, 0x00, 0x00}, 30), {VUDA_NETWORKERROR},
       "E/NETWORK_VUDA : TarvelBundleDeal: STUN pkt read failure 29\n"},
      {"relay-wrapped STUN body cut", false, Record(false, 0x04, {0x01, 0x00}, 21), {VUDA_NETWORKERROR},
       "E/NETWORK_VUDA : TarvelBundleDeal: STUN pkt read failure 20\n"},
      {"RTP body cut", true, Record(true, 0x04, {0x80, 0x60, 0x00}, 41), {VUDA_NETWORKERROR},
       "E/NETWORK_VUDA : TarvelBundleDeal: RTP pkt read failure 40\n"},
      {"RTCP body cut at the last byte", false, Record(false, 0x04, Bytes(27, 0xBF), 29), {VUDA_NETWORKERROR},
       "E/NETWORK_VUDA : TarvelBundleDeal: RTP pkt read failure 28\n"},
      {"conference body cut before its sequence number", true, Record(true, 0x04, {0x40}, 11),
       {VUDA_NETWORKERROR}, "E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS seq number failure\n"},
      {"conference body cut in its payload", true, Record(true, 0x04, {0x7F, 0x05, 0xAA}, 11),
       {VUDA_NETWORKERROR}, "E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS payload failure\n"},
      {"DTLS body cut: a kind without a read line of its own", true, Record(true, 0x04, {0x16, 0xFE}, 30),
       {VUDA_NETWORKERROR}},
      {"conference body of its sequence number alone", true,
       Cat({Record(true, 0x04, {0x40, 0x05}), Record(true, 0, Cmd(0x0F05, {}))}), {0x0F05}},
  };
  // The first two end before the byte count, which differs from case to case; the other two are
  // complete lines.
  const char *const kReadFailures[] = {
      "E/NETWORK_VUDA : TarvelBundleDeal: STUN pkt read failure",
      "E/NETWORK_VUDA : TarvelBundleDeal: RTP pkt read failure",
      "E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS seq number failure\n",
      "E/NETWORK_VUDA : TarvelBundleDeal: NetworkRead MVS payload failure\n",
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Lines from here on belong to this case; earlier cases may have written the same ones.
    const uint64_t mark = g_LogInd.load();
    auto posted = Run(c.stream, c.tls);
    std::vector<uint16_t> words;
    for (auto &p : posted) words.push_back(p.word);
    EXPECT_EQ(words, c.words);
    // Exactly the case's own read-failure line, or none.
    std::vector<std::string> failures;
    // The log index runs on while the lines sit in slots, so each index is mapped to its slot
    // before reading.
    for (uint64_t i = mark; i < g_LogInd.load(); i++) {
      char line[kLogLineSize];
      LogReadSlot(LogSlotOf(i), line);
      for (const char *prefix : kReadFailures)
        if (std::strncmp(line, prefix, std::strlen(prefix)) == 0) failures.push_back(line);
    }
    // Comparing lists catches a line that is absent, a repeated one and one of the wrong kind. The
    // DTLS case, for example, must give an empty list.
    EXPECT_EQ(failures, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST_F(ReaderTest, FailedCommandCarriesItsWord) {
  auto posted = Run(Record(false, 0, Cmd(0x8301, {9, 9, 9, 9})), false);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, VUDA_CMDERROR);
  // The high bit of 0x8301 marks the failure. The event carries the word without it, 0x0301, as 32
  // bits right after its own word, and the four 9s of the body do not appear there.
  EXPECT_EQ(SlotU32(posted[0], 2), 0x0301u);
}

TEST_F(ReaderTest, FullSlotBodyArrivesWhole) {
  Bytes fields(512);
  // Neighbouring bytes differ, so a copy shifted by one place would be noticed.
  for (size_t i = 0; i < fields.size(); i++) fields[i] = static_cast<uint8_t>(i * 7);
  auto posted = Run(Record(false, 0, Cmd(0x0301, fields)), false);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Bytes(posted[0].slot.begin() + 2, posted[0].slot.end()), fields);
}

TEST_F(ReaderTest, BadLengthResynchronisesOnLeadBytes) {
  // The log is shared with the tests before this one, so the counts are compared with their values
  // at the start.
  int resync1 = testpeer::CountLogLines("reset resync 1");
  int done = testpeer::CountLogLines("resyncing done");
  int badLen = testpeer::CountLogLines("Error bad TLS len Resync needed : 17,03,03,40,01");
  // Length 16385, then junk, then 0x17 0x17 0x03 0x03 and a good header with its body.
  Bytes stream = {0x17, 0x03, 0x03, 0x40, 0x01, 0x00, 0x55, 0x17, 0x17, 0x03, 0x03, 0x00, 0x03, 0x00, 0x05, 0x0F};
  // 0x4001 is 16385, one above the limit. After the junk 00 55 comes a doubled 0x17: the search
  // must take the second one as a possible start instead of dropping it on the mismatch. The good
  // header then gives length 3, kind 0 and the word 0x0F05.
  auto posted = Run(stream, false);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, 0x0F05);
  EXPECT_EQ(testpeer::CountLogLines("Error bad TLS len Resync needed : 17,03,03,40,01"), badLen + 1);
  EXPECT_EQ(testpeer::CountLogLines("reset resync 1"), resync1 + 1);
  EXPECT_EQ(testpeer::CountLogLines("resyncing done"), done + 1);
}

TEST_F(ReaderTest, BadLengthInsideTlsIsANetworkError) {
  // The same length inside TLS has no lead bytes to search for, so the reader cannot find the next
  // record and reports the connection as failed.
  auto posted = Run({0x40, 0x01, 0x00, 0x05, 0x0F}, true);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, VUDA_NETWORKERROR);
  EXPECT_EQ(SlotU32(posted[0], 2), NETERR_HEADER);
}

TEST_F(ReaderTest, TwoErrorsWhileConnectedPostOneEvent) {
  // A cut command body, then the header read of the next call fails as well.
  auto posted = Run(Record(false, 0, Cmd(0x0301, {1, 2, 3}), 40), false);
  // The header promises 40 bytes but only the kind and five body bytes are there. The event keeps
  // the code of this first failure, not that of the header read after it.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, VUDA_NETWORKERROR);
  EXPECT_EQ(SlotU32(posted[0], 2), NETERR_COMMAND);
  // Another failing read leaves the state at the network error.
  NET_ReadRecord();
  EXPECT_EQ(NET_PostNetworkError(nullptr, 0x3000), CONSTATE_NETWORK_ERROR);
}

TEST_F(ReaderTest, ServerPingWithoutConnectionReportsTheFailedAnswer) {
  // The ping is recognised, but with no connection its answer cannot be written, and that failure
  // is what gets posted.
  auto posted = Run(Record(true, 0x11, {}), true);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, VUDA_NETWORKERROR);
  EXPECT_EQ(SlotU32(posted[0], 2), NETERR_PING_ANSWER);
}

// 0x0622: fixed 33 bytes, L at slot 25, the block pointer at slot 27.
Bytes Chat(uint16_t payloadLen, const Bytes &payload) {
  // Index in `fixed` is the slot offset less 2: L at slot 25 is fixed[23], and the pointer at slot
  // 27 covers fixed[25] to fixed[32], the end of the fixed part.
  Bytes fixed(33, 0xEE);  // the wire's bytes where the pointer goes must not survive
  fixed[23] = static_cast<uint8_t>(payloadLen & 0xFF);
  fixed[24] = static_cast<uint8_t>(payloadLen >> 8);
  return Cat({Cmd(0x0622, fixed), payload});
}

// 0x02B0: fixed 16 bytes (size at slot 7, pointer at 9, extra count at 17), extra, payload.
Bytes DcMessage(uint16_t size, uint8_t extra, const Bytes &payload) {
  // By the same shift the size is at fixed[5], the pointer at fixed[7] to fixed[14] and the extra
  // count at fixed[15]. The extra bytes stand between the fixed part and the payload.
  Bytes fixed(16, 0xEE);
  fixed[5] = static_cast<uint8_t>(size & 0xFF);
  fixed[6] = static_cast<uint8_t>(size >> 8);
  fixed[15] = extra;
  return Cat({Cmd(0x02B0, fixed), Bytes(extra, 0x33), payload});
}

TEST_F(ReaderTest, OversizedCommandsCarryTheirPayloadInAHeapBlock) {
  // 600 bytes take both commands past the 514 bytes of a slot: 2 + 33 + 600 = 635 for the chat and
  // 2 + 16 + 5 + 600 = 623 for the data-channel message.
  Bytes payload(600);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i);
  struct Case {
    const char *name;
    Bytes body;
    size_t ptrAt;
  };
  const Case cases[] = {
      {"chat 0x0622", Chat(600, payload), 27},
      {"data-channel message 0x02B0", DcMessage(600, 5, payload), 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto posted = Run(Record(true, 0, c.body), true);
    ASSERT_EQ(posted.size(), 1u);
    auto *block = static_cast<uint8_t *>(SlotPtr(posted[0], c.ptrAt));
    ASSERT_NE(block, nullptr);
    // The block starts with the payload itself; the five 0x33 bytes of the data-channel message
    // are not part of it.
    EXPECT_EQ(Bytes(block, block + payload.size()), payload);
    // Whoever receives the command owns the block. Capture replaces the handlers that would free
    // it, so the test has to.
    std::free(block);
  }
}

// The longest record the reader accepts is 16384 bytes; one more is a bad header.
TEST_F(ReaderTest, RecordLengthLimit) {
  struct Case {
    const char *name;
    int recordLength;
    std::vector<uint16_t> words;
  };
  const Case cases[] = {{"16384 bytes read", 16384, {0x0622, 0x0F05}}, {"16385 bytes refused", 16385, {0x0F05}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Takes off the kind byte, the 2-byte word and the 33 fixed bytes: 16384 leaves 16348 bytes of
    // payload. The 0x42 filler contains no lead byte, so after the refused header the search finds
    // nothing before the next real record.
    const int payload = c.recordLength - 1 - 2 - 33;
    auto posted = Run(Cat({Record(false, 0, Chat(static_cast<uint16_t>(payload), Bytes(payload, 0x42))),
                           Record(false, 0, Cmd(0x0F05, {}))}),
                      false);
    std::vector<uint16_t> words;
    for (auto &p : posted) {
      words.push_back(p.word);
      // Only the accepted record brings a block, which is freed here.
      if (p.word == 0x0622) std::free(SlotPtr(p, 27));
    }
    EXPECT_EQ(words, c.words);
  }
}

// Room details and states longer than a slot: the variable parts go whole to one block.
TEST_F(ReaderTest, LongRoomDetailsAndStatesGoToABlock) {
  Bytes meta(2000);
  for (size_t i = 0; i < meta.size(); i++) meta[i] = static_cast<uint8_t>(i * 3);
  // Indexes are again slot offsets less 2, so the pointer checked at slot 47 lies over fixed bytes
  // 45 to 52. The length 2000 goes in low byte first, as D0 07.
  Bytes details(53, 0xEE);
  details[38] = 2;     // two member entries announced
  details[43] = 2000 & 0xFF;
  details[44] = 2000 >> 8;
  Bytes members = {3, 'a', 'b', 'c'};
  auto posted = Run(Record(false, 0, Cat({Cmd(0x0621, details), meta, members})), false);
  ASSERT_EQ(posted.size(), 1u);
  auto *block = static_cast<uint8_t *>(SlotPtr(posted[0], 47));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + 2000), meta);
  // The member bytes follow the 2000 bytes of meta directly in the same block.
  EXPECT_EQ(Bytes(block + 2000, block + 2004), members);
  // Slot 55 is the first place after the fixed part (2 + 53). On the wire the meta bytes begin
  // there; the reader puts the received member count of 4 bytes in their place.
  EXPECT_EQ(posted[0].slot[55] | posted[0].slot[56] << 8, 4) << "member bytes received";
  std::free(block);

  Bytes state(3000);
  for (size_t i = 0; i < state.size(); i++) state[i] = static_cast<uint8_t>(i * 5);
  // The fields are the state's length, the length of the id and the id itself. The pointer follows
  // the id, so with a 2-byte id it lies at slot 7; a longer id would move it.
  posted = Run(Record(false, 0, Cat({Cmd(0x02AA, {3000 & 0xFF, 3000 >> 8, 2, 'i', 'd'}), state})), false);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].slot[5], 'i');
  EXPECT_EQ(posted[0].slot[6], 'd');
  block = static_cast<uint8_t *>(SlotPtr(posted[0], 7));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + 3000), state);
  std::free(block);

  // A state whose lengths disagree with the record is dropped and the stream stays aligned.
  posted = Run(Cat({Record(false, 0, Cat({Cmd(0x02AA, {0xB8, 0x0B, 2, 'i', 'd'}), Bytes(2999, 1)})),
                    Record(false, 0, Cmd(0x0F05, {}))}),
               false);
  // 0x0BB8 is 3000, but only 2999 bytes of state follow. Only the next command arrives.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].word, 0x0F05);
}

TEST_F(ReaderTest, CommandsThatFitCarryNoHeapPointer) {
  // The handlers free what they find in the pointer field: a peer's bytes there must not
  // reach them as a pointer.
  Bytes details(53, 0xEE);
  details[38] = 0;
  details[43] = 0;
  struct Case {
    const char *name;
    Bytes body;
    size_t ptrAt;
  };
  const Case cases[] = {
      {"chat 0x0622", Chat(4, Bytes(4, 1)), 27},
      {"chat 0x0623", [] { Bytes b = Chat(4, Bytes(4, 1)); b[0] = 0x23; return b; }(), 27},
      {"data-channel message 0x02B0", DcMessage(4, 2, Bytes(4, 1)), 9},
      {"chat details 0x0621", Cmd(0x0621, details), 47},
      // A state claiming more than the slot: its pointer would follow the 2-byte id.
      {"state 0x02AA", Cmd(0x02AA, {0xB8, 0x0B, 2, 'i', 'd', 1, 2, 3, 4, 5, 6, 7, 8}), 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto posted = Run(Record(false, 0, c.body), false);
    ASSERT_EQ(posted.size(), 1u);
    // On the wire these eight bytes are 0xEE, or 1 to 8 for the state. A null here shows that the
    // reader has overwritten them.
    EXPECT_EQ(SlotPtr(posted[0], c.ptrAt), nullptr);
  }
}

TEST_F(ReaderTest, OversizedCommandsWithSizesThatDoNotFitAreDropped) {
  // The real payload is 600 bytes; the sizes claimed below disagree with it in both directions.
  Bytes payload(600, 0x42);
  Bytes details(53, 0);
  details[38] = 1;   // block of 128 bytes
  details[43] = 0;   // no in-slot extra
  const Bytes cases[] = {
      Chat(599, payload),                                    // length claims less than the record holds
      Chat(601, payload),                                    // and more
      DcMessage(700, 5, payload),                            // size beyond the record
      Cat({Cmd(0x0621, details), Bytes(600, 1)}),            // remainder larger than its block
  };
  for (const auto &body : cases) {
    // A good command follows in the same stream: it arrives alone only if the refused record posts
    // nothing and is consumed to its end.
    auto posted = Run(Cat({Record(false, 0, body), Record(false, 0, Cmd(0x0F05, {}))}), false);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].word, 0x0F05) << "the stream stays aligned after a refused record";
  }
}

TEST_F(ReaderTest, CommandsAreNotReadDuringShutdown) {
  g_stream = Record(false, 0, Cmd(0x0F41, {}));
  g_at = 0;
  // The first argument is 0 here, where Run passes 1: this is the shutting-down state.
  NET_ResetForTest(0, CONSTATE_CONNECTED);
  NET_SetRecordSourceForTest(StreamRead, 0);
  // Called directly and once. Run would go on until the stream was used up, which does not happen
  // while commands are left unread.
  NET_ReadRecord();
  // Three lead bytes, two of length and the kind make 6; the two bytes of the command word stay in
  // the stream.
  EXPECT_EQ(g_at, 6u) << "only the header is taken";
}

}  // namespace

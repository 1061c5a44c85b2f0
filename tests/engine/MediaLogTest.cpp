/*
 * Drives the media log with a fixed clock and compares the stored bytes exactly. Records are
 * appended to a current chunk. Closing or rotating turns it into the chunk handed to the
 * application, and may also append it to a whole log. A hook either receives the chunk directly or
 * is told to fetch it. The hooks are plain functions, so they reach the running test's recorder
 * through a global pointer that the fixture sets before installing them and clears after removing
 * them. Later tests cover size limits, the walker that splits a chunk back into records, and
 * several threads writing during rotation.
 */
#include "vuda/internal/medialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/LogStore.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t FixedNowMs() { return 0x00051234; }     // records carry 34 12
uint64_t FixedWallMs() { return 1700000000000ull; }  // Unix 0x6553F100

// Copies the characters without a terminating zero, which matches the log: text records carry a
// length byte instead.
Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Hooked {
  std::vector<int> available;
  std::vector<int> uploadTypes;
  std::vector<Bytes> chunks;  // copies handed over
};
// The hooks dereference this without a null check, so it must point to a live recorder for as long
// as they are installed.
Hooked *g_Hooked = nullptr;
SM_MediaLogHeaderCtx_t g_Ctx;

// The header code pulls its session and call data through this hook, so a test has to fill g_Ctx
// before it calls SM_PopulateMediaStatsHeader.
void FillCtx(SM_MediaLogHeaderCtx_t *ctx) { *ctx = g_Ctx; }
// Upload path: the chunk comes as pointer and length and is copied at once, so later writes to the
// log cannot alter what a test compares.
int Upload(const uint8_t *chunk, uint32_t len, int type) {
  g_Hooked->uploadTypes.push_back(type);
  g_Hooked->chunks.emplace_back(chunk, chunk + len);
  return 0;
}
// Notice path: the call brings no data, just a value, 1 after the registration header and 0 after
// a rotation. The chunk is fetched inside the callback, before another close can replace it.
void Available(int value1) {
  g_Hooked->available.push_back(value1);
  const uint8_t *p = nullptr;
  const int n = VUDA_GetMediaStatsChunk(&p);
  g_Hooked->chunks.emplace_back(p, p + n);
}

class MediaLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const VUDA_TimeSource_t src{FixedNowMs, FixedWallMs};
    VUDA_SetTimeSource(&src);
    VUDA_ParamsResetForTest();
    std::memset(&g_Ctx, 0, sizeof g_Ctx);
    // The recorder is in place before the hooks are installed, so a hook that fires finds a valid
    // pointer.
    g_Hooked = &hooked;
    const SM_MediaLogHooks_t hooks{FillCtx, Upload, Available};
    SM_SetMediaLogHooks(&hooks);
    MediaLog_Reset();
  }
  void TearDown() override {
    // The hooks go first: once g_Hooked is null, a late callback would dereference it.
    SM_SetMediaLogHooks(nullptr);
    VUDA_SetTimeSource(nullptr);
    g_Hooked = nullptr;
  }
  // Returns a copy of the chunk last handed over. Tests can keep it and compare it with a second
  // fetch after more writes.
  static Bytes Chunk() {
    const uint8_t *p = nullptr;
    const int n = VUDA_GetMediaStatsChunk(&p);
    return Bytes(p, p + n);
  }
  // Closes the current chunk and returns it.
  static Bytes Close() {
    // Tests that measure the whole log pass 1 here instead; these callers just need the bytes of
    // the chunk.
    const MediaLog_Closed_t c = MediaLog_CloseChunk(0);
    return Bytes(c.chunk, c.chunk + c.len);
  }
  // Extended record of `n` data bytes (n + 2 in all).
  static int Ext(uint32_t n, uint8_t fill = 0x55) {
    // The length byte counts what follows it, so n must not exceed 255. Ext(255) makes 257 bytes:
    // 0xAA, 255 and 255 fill bytes. The result is that of MediaLog_Write: 1 for written, 0 for
    // lost in a full chunk, -1 for refused.
    Bytes r(n + 2, fill);
    r[0] = 0xAA;
    r[1] = static_cast<uint8_t>(n);
    return MediaLog_Write(r.data(), static_cast<uint32_t>(r.size()));
  }
  Hooked hooked;
};

TEST_F(MediaLogTest, RecordForms) {
  const std::string s300(300, 'x');
  // Text lengths are taken modulo 256: 256 characters give length 0 and no record, and 300 give
  // 300 - 256 = 44. Extended records are cut at 255 payload bytes instead. The error string spends
  // three of those on 0x20 and the time, leaving 252. A 300-byte blob splits into 254 and 46
  // bytes, each piece led by its own type byte (0xB0, then 0xB1), so the lengths are 255 and 47.
  const struct {
    const char *name;
    // A plain function pointer, so the table entries are lambdas without captures and build their
    // input inside.
    void (*write)();
    Bytes expect;
  } cases[] = {
      {"text", [] { MediaLog_WriteText(0x02, "abc"); }, Cat({{0x02, 0x34, 0x12, 3}, Str("abc")})},
      {"text of 256 writes nothing", [] { MediaLog_WriteText(0x02, std::string(256, 'y').c_str()); }, {}},
      {"text of 300 keeps 44", [] { MediaLog_WriteText('P', std::string(300, 'z').c_str()); },
       Cat({{'P', 0x34, 0x12, 44}, Bytes(44, 'z')})},
      {"empty text writes nothing", [] { OxMedia_LogStrEntry(0x07, ""); }, {}},
      {"digest", [] { MediaLog_WriteDigest(0x0B, "alice"); },
       Cat({{0x0B, 0x34, 0x12, 0x28}, Str("522b276a356bdf39013dfabea2cd43e141ecc9e8")})},
      {"event", [] { MediaLog_WriteEvent('S', nullptr, 0); }, {'S', 0x34, 0x12}},
      {"short", [] { MediaLog_WriteShort(0x11, 0x0C); }, {0xAA, 0x02, 0x11, 0x0C}},
      {"error string keeps 252",
       [] { VUDA_LogErrorString(std::string(300, 'e').c_str()); },
       Cat({{0xAA, 255, 0x20, 0x34, 0x12}, Bytes(252, 'e')})},
      {"log event keeps 255",
       [] {
         Bytes d(300, 0x61);
         // The first data byte lands right after the length byte, where the record type sits, so
         // it counts towards the 255 bytes kept.
         d[0] = 0x42;
         VUDA_LogEvent(d.data(), 300);
       },
       Cat({{0xAA, 255, 0x42}, Bytes(254, 0x61)})},
      {"blob of 300 in two pieces",
       [] {
         Bytes d(300, 0x77);
         MediaLog_WriteBlob(MEDIALOG_BLOB_PROXY, d.data(), 300);
       },
       Cat({{0xAA, 255, 0xB0}, Bytes(254, 0x77), {0xAA, 47, 0xB1}, Bytes(46, 0x77)})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty log, so the closed chunk holds just what this case wrote.
    MediaLog_Reset();
    c.write();
    const Bytes got = Close();
    EXPECT_EQ(got, c.expect);
    // The walker returns the offset where it stopped. Reaching the end shows that the length bytes
    // agree with the data; for cases that write nothing, both sides are 0.
    EXPECT_EQ(MediaLog_Walk(got.data(), static_cast<uint32_t>(got.size()), nullptr, nullptr), got.size());
  }
}

TEST_F(MediaLogTest, RegistrationHeaderGoldenBytes) {
  VudaParams_t &p = VudaParams;
  // Base for the times in the extended records, which are stored as differences: 1010 becomes 10,
  // 1030 becomes 30, and the speed test's 1040 and 1100 become 40 and 100.
  p.startTime = 1000;
  p.capabilities = 0x1B0D;
  p.userType = VUDA_USERTYPE_EXTERNAL;
  p.connectionFlags = 2;
  // The header does not follow slot order: slot 2 comes out first as record 0x02, then slot 0 as
  // 0x06 and slot 1 as 0x16. Three different letters expose a swap.
  std::strcpy(p.startupDetails[0], "L");
  std::strcpy(p.startupDetails[1], "M");
  std::strcpy(p.startupDetails[2], "V");
  std::strcpy(p.pid, "00042");
  std::strcpy(p.userId, "alice");
  std::strcpy(p.jsDetails[0], "J1");
  std::strcpy(p.bundleId, "B");
  p.hap.startTime = 1010;
  p.hap.lastTime = 1030;
  p.hap.result = 1;
  // Port 443 is 0x01BB and is stored low byte first as BB 01. Both strings keep their terminating
  // zero, so "h" and "" take three bytes, and the payload is 1 + 4 + 4 + 3 + 2 + 3 = 17.
  p.speedTest = VUDA_SpeedTestEvent_t{1040, 1100, 1, 2, 3, 443, "h", ""};
  p.corePlatform = 12;
  std::strcpy(p.ftr, "F");
  std::strcpy(p.mpi, "M");
  std::strcpy(p.dcu, "D");
  std::strcpy(g_Ctx.sessionId, "S");
  std::strcpy(g_Ctx.serverName, "srv");
  g_Ctx.serverRtt = 25;

  // With 1 the header is closed and announced within the call, so the hook has already recorded
  // the chunk when this returns.
  SM_PopulateMediaStatsHeader(1);

  // Order matters as much as content, since the whole chunk is compared at once. Numbers are
  // little-endian: capabilities 0x1B0D become 0D 1B 00 00.
  const Bytes expect = Cat({
      {0x01, 0x34, 0x12, 0x00, 0xF1, 0x53, 0x65},  // Unix time
      {0x02, 0x34, 0x12, 1, 'V'},                  // client version
      {0x03, 0x34, 0x12, 5}, Str("00042"),         // pid
      {0x06, 0x34, 0x12, 1, 'L'},                  // operating system
      {0x16, 0x34, 0x12, 1, 'M'},                  // model
      {0x07, 0x34, 0x12, 2, 'J', '1'},             // page detail 1 (detail 2 empty: none)
      {0x09, 0x34, 0x12, 1, 'B'},                  // bundle id
      {0x0A, 0x34, 0x12, 1, 'S'},                  // session id
      {0x0B, 0x34, 0x12, 0x28}, Str("522b276a356bdf39013dfabea2cd43e141ecc9e8"),
      {0x0C, 0x34, 0x12, 0x0D, 0x1B, 0x00, 0x00, 0x01, 0x02},  // caps, user type, flags
      {0x0F, 0x34, 0x12, 3, 's', 'r', 'v'},                    // server
      {0x0E, 0x34, 0x12, 25, 0, 0, 0},                         // round-trip time
      {0xAA, 14, 0xA0, 10, 0, 0, 0, 30, 0, 0, 0, 1, 0, 0, 0, 0},  // server-list fetch
      {0xAA, 10, 0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                // proxy: none
      {0xAA, 17, 0xC0, 40, 0, 0, 0, 100, 0, 0, 0, 1, 2, 3, 0xBB, 0x01, 'h', 0, 0},  // speed test
      {0xAA, 0x02, 0x11, 12},                                                       // core platform
      {0xAA, 0x02, 0x30, 2},
      {0x21, 0x34, 0x12, 0x28}, Str("e69f20e9f683920d3fb4329abd951e878b1f9372"),  // ftr
      {0x22, 0x34, 0x12, 1, 'M'},
      {0x23, 0x34, 0x12, 1, 'D'},
  });
  EXPECT_EQ(hooked.available, std::vector<int>{1});
  ASSERT_EQ(hooked.chunks.size(), 1u);
  EXPECT_EQ(hooked.chunks[0], expect);
  // A header chunk stands alone: not in the whole log, and the next chunk starts empty.
  EXPECT_EQ(VUDA_GetMediaStats(nullptr), 0);
  EXPECT_EQ(MediaLog_ChunkIndex(), 0u);
}

TEST_F(MediaLogTest, CallHeaderAndRotation) {
  // Bit 0x02 of callFlags selects the digest tag: 0x20 when set, 0x21 when clear. The conference
  // text follows in a 0x22 record just for the conference case, although callText is filled in for
  // all three.
  const struct {
    const char *name;
    uint32_t callFlags;
    int conference;
    int acu;
    Bytes tail;  // after the common records
  } cases[] = {
      {"outgoing", 0x01, 0, 0,
       Cat({{0xAA, 2, 0x10, 3}, {0x21, 0x34, 0x12, 0x28}, Str("da39a3ee5e6b4b0d3255bfef95601890afd80709")})},
      {"incoming", 0x03, 0, 0,
       Cat({{0xAA, 2, 0x10, 3}, {0x20, 0x34, 0x12, 0x28}, Str("da39a3ee5e6b4b0d3255bfef95601890afd80709")})},
      {"conference", 0x01, 1, 1,
       Cat({{0xAA, 2, 0x10, 3},
            {0x21, 0x34, 0x12, 0x28},
            Str("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
            {0x22, 0x34, 0x12, 4},
            Str("conf")})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorder in place, so g_Hooked stays valid. MediaLog_Reset is not called between
    // cases, yet the whole log must later equal this case's chunk alone, so bytes of the previous
    // case must not carry over.
    hooked = Hooked{};
    VUDA_ParamsResetForTest();
    VudaParams.hostCandidatesDisabled = 1;
    VudaParams.ownRelayDisabled = 1;
    SM_TokenFlags.acu = c.acu;
    std::memset(&g_Ctx, 0, sizeof g_Ctx);
    g_Ctx.callFlags = c.callFlags;
    g_Ctx.inConference = c.conference;
    std::strcpy(g_Ctx.callText, "conf");

    SM_PopulateMediaStatsHeader(0);
    EXPECT_TRUE(hooked.chunks.empty());  // a call header does not close its chunk
    ASSERT_EQ(MediaLog_WriteEvent('S', nullptr, 0), 1);

    // The rotation must add exactly one log line. The index read beforehand names the slot that
    // line will occupy.
    const uint64_t before = g_LogInd.load();
    SM_MediaLogRotate(VUDA_MEDIALOGROTATE);
    ASSERT_EQ(g_LogInd.load(), before + 1);
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(before), line);
    EXPECT_STREQ(line, "I/SM_VUDA : Msg : SMSDK_medialogrotate\n");

    ASSERT_EQ(hooked.chunks.size(), 1u);
    const Bytes chunk = hooked.chunks[0];  // a copy: the list grows below
    const Bytes tail = Cat({c.tail, {'S', 0x34, 0x12}});
    // Guards the comparison below: with a chunk shorter than the tail, the start iterator would
    // lie before the buffer.
    ASSERT_GE(chunk.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), chunk.end() - static_cast<long>(tail.size())));
    EXPECT_EQ(MediaLog_Walk(chunk.data(), static_cast<uint32_t>(chunk.size()), nullptr, nullptr), chunk.size());
    // The rotated chunk is kept in the whole log.
    const uint8_t *whole = nullptr;
    ASSERT_EQ(VUDA_GetMediaStats(&whole), static_cast<int>(chunk.size()));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), whole));

    // One three-byte event makes the last chunk easy to tell apart, and the whole log must grow by
    // exactly those 3 bytes.
    MediaLog_WriteEvent('T', nullptr, 0);
    SM_MediaLogRotate(VUDA_MEDIALOGROTATE_LAST);
    ASSERT_EQ(hooked.chunks.size(), 2u);
    EXPECT_EQ(hooked.chunks[1], Bytes({'T', 0x34, 0x12}));
    EXPECT_EQ(VUDA_GetMediaStats(nullptr), static_cast<int>(chunk.size() + 3));
    // The acu flag decides the delivery path, and the two exclude each other: the unused hook must
    // stay silent for both rotations.
    if (c.acu) {
      EXPECT_EQ(hooked.uploadTypes, (std::vector<int>{SM_STATSCHUNK_ROTATED, SM_STATSCHUNK_LAST}));
      EXPECT_TRUE(hooked.available.empty());
    } else {
      EXPECT_EQ(hooked.available, (std::vector<int>{0, 0}));
      EXPECT_TRUE(hooked.uploadTypes.empty());
    }
  }
}

TEST_F(MediaLogTest, ChunkHandedOverIsTheOneClosed) {
  // Different sizes and fill bytes identify the chunks: 12 bytes of 0x01 for the first, 22 bytes
  // of 0x02 for the second. Index 2 is the first byte after the tag and length.
  Ext(10, 0x01);
  MediaLog_CloseChunk(1);
  Ext(20, 0x02);
  MediaLog_CloseChunk(1);
  // Two closes before the application asks: it gets the last closed chunk, whole.
  const Bytes got = Chunk();
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[2], 0x02);
  Ext(30, 0x03);  // the current chunk moves on; the handed-over one stays the same
  EXPECT_EQ(Chunk(), got);
}

TEST_F(MediaLogTest, FullChunkBoundaries) {
  // 255 records of 257 bytes end exactly at 65535.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(Ext(255), 1);
  ASSERT_EQ(MediaLog_ChunkIndex(), 65535u);
  // What counts is where a record starts, not where it ends. A start at 65535 is accepted and runs
  // past the 64 KiB mark, to 65535 + 257 = 65792; the next would start at 65792 and is dropped
  // without moving the index.
  EXPECT_EQ(Ext(255, 0x66), 1);  // starts at 65535: written whole
  EXPECT_EQ(MediaLog_ChunkIndex(), 65792u);
  EXPECT_EQ(Ext(1), 0);  // lost
  EXPECT_EQ(MediaLog_ChunkIndex(), 65792u);
  const Bytes got = Close();
  ASSERT_EQ(got.size(), 65792u);
  EXPECT_EQ(got[65535], 0xAA);
  EXPECT_EQ(got.back(), 0x66);
  EXPECT_EQ(MediaLog_Walk(got.data(), 65792, nullptr, nullptr), 65792u);

  // A record reserved at 65536 is lost.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(Ext(255), 1);
  // Fills up to the exact edge: 254 * 257 = 65278, plus 255 for this record is 65533, plus a
  // three-byte event is 65536.
  ASSERT_EQ(Ext(253), 1);
  ASSERT_EQ(MediaLog_WriteEvent('S', nullptr, 0), 1);
  ASSERT_EQ(MediaLog_ChunkIndex(), 65536u);
  EXPECT_EQ(MediaLog_WriteEvent('T', nullptr, 0), 0);
  EXPECT_EQ(Close().size(), 65536u);

  // Oversized and empty records are refused outright.
  Bytes big(MEDIALOG_RECORD_MAX + 1, 0);
  // The result -1 means the record itself is unacceptable, unlike 0, which means the current chunk
  // has no room.
  EXPECT_EQ(MediaLog_Write(big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_EQ(MediaLog_Write(big.data(), 0), -1);
}

TEST_F(MediaLogTest, OverfilledChunksAndTheWholeLogLimit) {
  uint32_t total = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Writes until a record is lost. 256 records of 257 bytes fit, so the chunk closes at 65792
    // bytes.
    while (Ext(255) == 1) {
    }
    const MediaLog_Closed_t c = MediaLog_CloseChunk(1);
    EXPECT_LE(c.len, MEDIALOG_CHUNK_SIZE);
    EXPECT_LE(VUDA_GetMediaStatsChunk(nullptr), static_cast<int>(MEDIALOG_CHUNK_SIZE));
    // Mirrors the rule under test: a chunk that would push the whole log over its limit is left
    // out entirely, not cut. That is why the walk after the loop can still reach the end.
    if (total + c.len <= MEDIALOG_WHOLE_LIMIT) total += c.len;
    EXPECT_EQ(VUDA_GetMediaStats(nullptr), static_cast<int>(total));
    EXPECT_LE(VUDA_GetMediaStats(nullptr), static_cast<int>(MEDIALOG_WHOLE_REPORT_MAX));
  }
  const uint8_t *whole = nullptr;
  const int n = VUDA_GetMediaStats(&whole);
  EXPECT_EQ(MediaLog_Walk(whole, static_cast<uint32_t>(n), nullptr, nullptr), static_cast<uint32_t>(n));
}

TEST_F(MediaLogTest, WalkerStopsAtCutOrUnknownRecords) {
  const Bytes good = Cat({{'S', 1, 2}, {0xAA, 2, 0x11, 5}, {0x02, 0, 0, 2, 'h', 'i'}});
  // The field stop is the offset of the first record the walker cannot accept, so earlier good
  // records still count: 3 after one event. A digest must declare 0x28 characters; 0x10 is refused
  // even though 16 bytes follow.
  const struct {
    const char *name;
    Bytes buf;
    uint32_t stop;
  } cases[] = {
      {"all records", good, static_cast<uint32_t>(good.size())},
      {"text cut short", Cat({{'S', 1, 2}, {0x02, 0, 0, 5, 'a'}}), 3},
      {"extended cut short", {0xAA, 9, 1, 2}, 0},
      {"event cut short", {0x01, 0, 0, 1}, 0},
      {"unknown tag", Cat({{'S', 1, 2}, {0xFE, 0, 0}}), 3},
      {"digest with a wrong length byte", Cat({{0x0B, 0, 0, 0x10}, Bytes(16, 'a')}), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaLog_Walk(c.buf.data(), static_cast<uint32_t>(c.buf.size()), nullptr, nullptr), c.stop);
  }
  std::vector<uint8_t> tags;
  MediaLog_Walk(good.data(), static_cast<uint32_t>(good.size()),
                [](const MediaLog_Record_t *r, void *arg) {
                  static_cast<std::vector<uint8_t> *>(arg)->push_back(r->tag);
                  // Returning 0 lets the walk go on to the next record.
                  return 0;
                },
                &tags);
  EXPECT_EQ(tags, (std::vector<uint8_t>{'S', 0xAA, 0x02}));
}

TEST_F(MediaLogTest, ServerListAndProxyEventsAreKept) {
  VUDA_LogHAPEvent(VUDA_HAPEVENT_START, 0, nullptr);
  // The result is kept as a single byte value, so 0x1FF must end up as 0xFF.
  VUDA_LogHAPEvent(VUDA_HAPEVENT_RESULT, 0x1FF, nullptr);
  VUDA_LogHAPEvent(VUDA_HAPEVENT_NOANSWER, 0, nullptr);
  VUDA_LogHAPEvent(VUDA_HAPEVENT_TEXT, 0, std::string(300, 'h').c_str());
  // The millisecond clock is cut to its low 32 bits: 1700000000000 modulo 2^32 is 3487918080.
  EXPECT_EQ(VudaParams.hap.startTime, static_cast<uint32_t>(FixedWallMs()));
  EXPECT_EQ(VudaParams.hap.lastTime, static_cast<uint32_t>(FixedWallMs()));
  EXPECT_EQ(VudaParams.hap.result, 0xFF);
  EXPECT_EQ(VudaParams.hap.noAnswer, 1);
  EXPECT_EQ(std::strlen(VudaParams.hap.text), 255u);

  VUDA_LogProxyEvent("proxy", 8080, "t", 407);
  // A null string or -1 means the value is not given, so host, port, text and status from the
  // first call must survive.
  VUDA_LogProxyEvent(nullptr, -1, nullptr, -1);  // only the time moves
  EXPECT_EQ(VudaParams.proxy.port, 8080);
  EXPECT_EQ(VudaParams.proxy.status, 407);
  EXPECT_STREQ(VudaParams.proxy.host, "proxy");
  EXPECT_STREQ(VudaParams.proxy.text, "t");
}

// Writers on several threads while the state machine rotates: every handed-over chunk
// parses whole, every record is intact, and each writer's records keep their order.
TEST_F(MediaLogTest, WritersAndRotationStress) {
  SM_TokenFlags.acu = 1;  // chunks come back through the upload hook, copied at once
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes; the two atomics
    // are shared by reference and outlive the threads, which are joined below.
    writers.emplace_back([w, &stop, &written] {
      uint32_t seq = 0;
      uint8_t rec[2 + 40];
      while (!stop.load(std::memory_order_relaxed)) {
        // Payload lengths run from 6 to 40: one byte for the writer, four for the sequence number,
        // and at least one filler byte. The largest record exactly fills the 42-byte buffer.
        const uint8_t n = static_cast<uint8_t>(6 + (seq % 35));
        rec[0] = 0xAA;
        rec[1] = n;
        rec[2] = static_cast<uint8_t>(w);
        std::memcpy(rec + 3, &seq, 4);
        for (int i = 7; i < n + 2; ++i) rec[i] = static_cast<uint8_t>(w * 31 + seq);
        // The result is ignored: a record lost in a full chunk just leaves a gap in the sequence
        // numbers, which the check below allows.
        MediaLog_Write(rec, n + 2u);
        written.fetch_add(1, std::memory_order_relaxed);
        ++seq;
      }
    });
  }
  // On a loaded machine the writers may start late: rotate only once they are writing.
  while (written.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
  for (int r = 0; r < 60; ++r) {
    SM_MediaLogRotate(VUDA_MEDIALOGROTATE);
    std::this_thread::yield();
  }
  stop = true;
  // Joining before the last rotation ensures that no write is still under way when the final chunk
  // is closed.
  for (auto &t : writers) t.join();
  SM_MediaLogRotate(VUDA_MEDIALOGROTATE_LAST);

  // 60 rotations in the loop and the last one. The exact count means that a rotation with nothing
  // new to deliver still hands over a chunk.
  ASSERT_EQ(hooked.chunks.size(), 61u);
  struct Check {
    // Holds the last sequence number seen per writer, carried across chunks. The type is 64 bits
    // wide so that -1 can sit below the first number, 0, while the full 32-bit range still fits.
    int64_t last[kWriters];
    bool intact = true;
  } check;
  for (auto &l : check.last) l = -1;
  size_t records = 0;
  for (const Bytes &chunk : hooked.chunks) {
    ASSERT_LE(chunk.size(), MEDIALOG_CHUNK_SIZE);
    const uint32_t stopAt = MediaLog_Walk(
        chunk.data(), static_cast<uint32_t>(chunk.size()),
        [](const MediaLog_Record_t *r, void *arg) {
          auto *c = static_cast<Check *>(arg);
          const uint8_t w = r->payload[0];
          uint32_t seq;
          std::memcpy(&seq, r->payload + 1, 4);
          // The writer number is tested first because it indexes last. Numbers must rise but may
          // skip, and the length is recomputed from the sequence number, so a record mixed from
          // two writes shows up.
          if (w >= kWriters || static_cast<int64_t>(seq) <= c->last[w] || r->payloadLen != 6 + seq % 35) {
            c->intact = false;
            return 1;
          }
          for (uint32_t i = 5; i < r->payloadLen; ++i)
            if (r->payload[i] != static_cast<uint8_t>(w * 31 + seq)) c->intact = false;
          c->last[w] = seq;
          return 0;
        },
        &check);
    EXPECT_EQ(stopAt, chunk.size());
    // Adds up bytes, not records, which is enough to show that the chunks were not all empty.
    records += chunk.size();
  }
  EXPECT_TRUE(check.intact);
  EXPECT_GT(records, 0u);
}

}  // namespace

// The share callback: what the share module is asked and what callSM and the page are told.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/VudaBridge.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using apptest::FakeLinks;

std::vector<std::string> g_Ops;
// What the stop operation returns; 2 makes ShareCB treat the stop as deferred and post nothing.
int g_StopResult = 0;
// What both picture operations return: 0 takes the picture, -1 refuses it.
int g_PictureResult = 0;

// The entries are positional, so their order must follow the members of BridgeShareOps. The
// lambdas capture nothing, which is why the results they return are kept in globals.
const BridgeShareOps kOps = {
    [](int handle, int direction) {
      g_Ops.push_back("start " + std::to_string(handle) + " " + std::to_string(direction));
      return 0;
    },
    [](int handle) {
      g_Ops.push_back("stop " + std::to_string(handle));
      return g_StopResult;
    },
    [](int handle, int kind, int sender, int x, int y) {
      g_Ops.push_back("rac " + std::to_string(handle) + " " + std::to_string(kind) + " " + std::to_string(sender) +
                      " " + std::to_string(x) + " " + std::to_string(y));
      return 0;
    },
    [](int, void **params) {
      *params = reinterpret_cast<void *>(0x1234);
      // This status and the pointer above come back as sharerParamsStatus and sharerParams in
      // OtherCodes. The operation leaves no line in g_Ops.
      return 7;
    },
    [] {
      g_Ops.push_back("init");
      // Differs from the 3 set in SetUp(), so a test can tell a newly made record from the old
      // one.
      return 6;
    },
    [](int handle) {
      g_Ops.push_back("close " + std::to_string(handle));
      return 0;
    },
    [](int handle, const uint8_t *, int length) {
      g_Ops.push_back("dc " + std::to_string(handle) + " " + std::to_string(length));
      return g_PictureResult;
    },
    [](int handle, const uint8_t *, int length, int own) {
      g_Ops.push_back("jpeg " + std::to_string(handle) + " " + std::to_string(length) + " " + std::to_string(own));
      return g_PictureResult;
    },
    [](int count) { g_Ops.push_back("participants " + std::to_string(count)); },
};

class ShareCBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bridge_SetShareOps(&kOps);
    g_Ops.clear();
    g_StopResult = 0;
    g_PictureResult = 0;
    ShareHandle = 3;
    SharerPid = -1;
    ShareOngoing = 0;
    GlobalParams_Clear();
  }
  void TearDown() override { Bridge_SetShareOps(nullptr); }
  // (ring, message, first int of the payload) of each post.
  std::vector<std::string> Posts() {
    std::vector<std::string> out;
    for (const auto &p : links_.queue) {
      int32_t v = 0;
      // The number is printed only for payloads of exactly 4 bytes; longer ones show just their
      // ring, destination and message.
      if (p.payload.size() >= 4) std::memcpy(&v, p.payload.data(), 4);
      out.push_back(std::string(p.smRing ? "sm " : "std ") + std::to_string(p.dest) + " " +
                    boMessageTypeName(p.message) + (p.payload.size() == 4 ? " " + std::to_string(v) : ""));
    }
    // Emptied so that the next call returns just the posts made since.
    links_.queue.clear();
    return out;
  }
  FakeLinks links_;
};

TEST_F(ShareCBTest, StartAndStopCarryDirectionAndSharer) {
  struct Row {
    const char *name;
    int sharer;
    int code;
    int parameter;
    int stopResult;
    std::vector<std::string> ops;
    std::vector<std::string> posts;
    int direction;
  };
  // The posted number holds the sharer's low byte in bits 8-15 and the parameter below it:
  // participant 5 with parameter 2 gives 5 * 256 + 2 = 1282, and sharer -1 with parameter 1 gives
  // 0xFF01 = 65281. Parameter 1 is a local share and starts with direction 1, parameter 2 a remote
  // one with direction 0.
  const Row rows[] = {
      {"local share starts", -1, SHARE_START, 1, 0, {"start 3 1"}, {"std 1 MSG_MUCLSHARE_START 65281"}, 1},
      {"remote share of participant 5", 5, SHARE_START, 2, 0, {"start 3 0"}, {"std 1 MSG_MUCLSHARE_START 1282"}, 0},
      {"sharer index 200 stays in bits 8-15", 200, SHARE_START, 2, 0, {"start 3 0"},
       {"std 1 MSG_MUCLSHARE_START 51202"}, 0},
      {"stop", 5, SHARE_STOP, 2, 0, {"stop 3"}, {"std 1 MSG_MUCLSHARE_STOP 1282"}, 0},
      {"deferred stop posts nothing", 5, SHARE_STOP, 2, 2, {"stop 3"}, {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Set again for each row, since a stop puts it back to -1.
    SharerPid = row.sharer;
    g_StopResult = row.stopResult;
    g_Ops.clear();
    ShareCB(row.code, row.parameter);
    EXPECT_EQ(g_Ops, row.ops);
    EXPECT_EQ(Posts(), row.posts);
    if (row.code == SHARE_START) {
      EXPECT_EQ(ShareOngoing, 1);
      EXPECT_EQ(ShareDirection, row.direction);
    } else {
      // A deferred stop ends the share here as well, although no message is posted for it.
      EXPECT_EQ(ShareOngoing, 0);
      EXPECT_EQ(SharerPid, -1);  // cleared even when the stop is reported later
    }
  }
}

// The external screen-cast source's requests: this client has no such source, so each is
// only logged (the code by number: the name table does not know it).
TEST_F(ShareCBTest, ScreenCastRequestsAreOnlyLogged) {
  struct Row {
    int code, parameter;
    const char *line;
  } rows[] = {
      {SHARE_SCREENCAST_KF, 0, "REPORT_OXSM : ShareCB : cmd:0x9305, param:0"},
      {SHARE_SCREENCAST_RESEND, 65535, "REPORT_OXSM : ShareCB : cmd:0x9306, param:65535"},
      {SHARE_SCREENCAST_RECONNECT, 0, "REPORT_OXSM : ShareCB : cmd:0x9307, param:0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    // g_LogInd counts the lines written, so those from this number on were logged during the call.
    const uint64_t mark = g_LogInd.load();
    EXPECT_EQ(ShareCB(row.code, row.parameter), 0);
    bool logged = false;
    char line[kLogLineSize];
    // All new lines are searched, as the wanted one need not be the first.
    for (uint64_t n = mark; n < g_LogInd.load(); ++n) {
      LogReadSlot(LogSlotOf(n), line);
      logged = logged || std::string(line) == row.line;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(g_Ops.empty());
    EXPECT_TRUE(Posts().empty());
    EXPECT_EQ(ShareOngoing, 0);
    EXPECT_EQ(SharerPid, -1);
  }
}

TEST_F(ShareCBTest, OtherCodes) {
  ShareCB(SHARE_SHARERPID, 9);
  EXPECT_EQ(SharerPid, 9);
  // The far side's request is passed on as a message; the share module isn't asked to stop here,
  // and SharerPid stays as it is.
  ShareCB(SHARE_REMOTESTOPREQUEST, 0);
  EXPECT_EQ(Posts(), std::vector<std::string>{"std 1 MSG_OXGUI_STOP_OXSHARE"});

  // One capability value has three effects: it is stored, the pointer mode is posted on the
  // state-machine ring, and the page gets a status.
  ShareCB(SHARE_REMOTECAPS, 6);
  EXPECT_EQ(GlobalParams.shareRemoteCaps, 6);
  // Must hold before the two entries are indexed below.
  ASSERT_EQ(links_.queue.size(), 2u);
  const auto &pointer = links_.queue[0];
  EXPECT_TRUE(pointer.smRing);
  EXPECT_EQ(pointer.message, MSG_OXGUI_SET_SHAREPOINTER_MODE);
  ASSERT_EQ(pointer.payload.size(), 16u);
  int32_t v[4];
  std::memcpy(v, pointer.payload.data(), sizeof v);
  EXPECT_EQ(v[0], 14);
  EXPECT_EQ(v[1], -1);
  EXPECT_EQ(apptest::StatusText(links_.queue[1].payload), "set shareremotecaps=6 id-1");
  // Emptied by hand, because the check after the remote-control command expects no posts at all.
  links_.queue.clear();

  ShareCB(SHARE_SAVESHARERSTATE, 0);
  EXPECT_EQ(GlobalParams.sharerParamsStatus, 7);
  EXPECT_EQ(GlobalParams.sharerParams, reinterpret_cast<void *>(0x1234));

  // Remote control: kind in the low byte, sender in bits 20-27, x and y in the parameter.
  g_Ops.clear();
  // x sits in the low 16 bits of the parameter and y in the high 16, so (300 << 16) | 120 arrives
  // as 120 and 300. Kind 0x21 is recorded as 33.
  ShareCB(VUDA_MakeShareRAC(0x21, 4), (300 << 16) | 120);
  EXPECT_EQ(g_Ops, std::vector<std::string>{"rac 3 33 4 120 300"});
  EXPECT_TRUE(Posts().empty());
}

// A remote-control frame reaches the share module whatever the low four bits of its byte 1
// (bits 16-19 of the code, as the data channel builds it); other share codes never do.
TEST_F(ShareCBTest, RemoteControlIsKnownByBits8To15Alone) {
  // In 0x41 << 16 the 1 falls into the ignored bits 16-19 and the 4 into the sender. 0x01 << 16
  // therefore means sender 0, and 0xFFF << 16 sets all sender bits, giving 255. The last two rows
  // have 0x93 and 0x95 in bits 8-15, so the share module isn't called.
  struct Row {
    int code;
    std::vector<std::string> ops;
  } rows[] = {
      {0x9400 | 24 | 0x40 << 16, {"rac 3 24 4 7 9"}},
      {0x9400 | 24 | 0x41 << 16, {"rac 3 24 4 7 9"}},
      {0x9400 | 0 | 0x4F << 16, {"rac 3 0 4 7 9"}},
      {0x9400 | 25 | 0x01 << 16, {"rac 3 25 0 7 9"}},
      {int(0x9400u | 0xFFu | 0xFFFu << 16), {"rac 3 255 255 7 9"}},
      {SHARE_SCREENCAST_KF | 0x41 << 16, {}},
      {0x9500 | 24, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    g_Ops.clear();
    // Codes that lead to no operation return 0 too, so the result doesn't tell them apart.
    EXPECT_EQ(ShareCB(row.code, 9 << 16 | 7), 0);
    EXPECT_EQ(g_Ops, row.ops);
  }
}

// The line a ShareCB call wrote.
std::string ShareLine(int code, int parameter) {
  const uint64_t before = g_LogInd.load();
  ShareCB(code, parameter);
  for (uint64_t n = before; n < g_LogInd.load(); ++n) {
    char line[kLogLineSize];
    LogReadSlot(LogSlotOf(n), line);
    // Lines from elsewhere are skipped; if none matches, the empty string returned makes the
    // caller's prefix check fail.
    if (std::string(line).find("ShareCB") != std::string::npos) return line;
  }
  return "";
}

// A peer's typed keys never reach the log: key commands keep only the modifier bits (the
// parameter's top byte); the injection still gets the whole command.
TEST_F(ShareCBTest, KeyCommandsLogNoCharacterOrKeyCode) {
  // Kinds 6 and 7 are the key commands. For 'w' with shift the parameter is 0x02570077, and just
  // 0x02000000 is logged: the character in the low half and the key code 0x57 are gone. Other
  // kinds are logged whole.
  struct Row {
    const char *name;
    int kind, x, y;
    int logged;
  } rows[] = {
      {"key down 'p'", 6, 'p', 0x50, 0},
      {"key up 'w' with shift", 7, 'w', 0x200 | 0x57, 0x02000000},
      {"key code only, control and alt", 6, 0, 0xC00 | 0x39, 0x0C000000},
      {"all bits of both values", 7, 0xFFFF, 0xFFFF, int(0xFF000000u)},
      {"a move keeps its position", 0, 120, 300, (300 << 16) | 120},
      {"a wheel keeps its delta", 13, 0xFF88, 0, 0xFF88},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g_Ops.clear();
    const int code = VUDA_MakeShareRAC(row.kind, 4);
    // Put together as unsigned, because shifting 0xFFFF up by 16 would overflow a signed int.
    const std::string line = ShareLine(code, int(uint32_t(row.x) | uint32_t(row.y) << 16));
    const std::string tail = ", param:" + std::to_string(row.logged);
    EXPECT_EQ(line.rfind("REPORT_OXSM : ShareCB : cmd:", 0), 0u) << line;
    // The size is compared first: for a shorter line the subtraction would wrap around.
    EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
    // The share module receives x and y unmasked. They are taken as unsigned 16-bit values, so the
    // wheel's 0xFF88 arrives as 65416.
    EXPECT_EQ(g_Ops, std::vector<std::string>{"rac 3 " + std::to_string(row.kind) + " 4 " + std::to_string(row.x) +
                                              " " + std::to_string(row.y)});
  }
}

TEST_F(ShareCBTest, CallRecordAndInbandPictures) {
  // The call's record comes with the call; a record left over is stopped and closed first.
  const uint16_t type = CALLTYPE_DIRECT;
  const char *kind = "peer";
  // The type is followed directly by the pointer, with no padding between them, hence the copies
  // with memcpy instead of a struct.
  unsigned char data[sizeof type + sizeof kind];
  std::memcpy(data, &type, sizeof type);
  std::memcpy(data + sizeof type, &kind, sizeof kind);
  SharerPid = 4;
  ShareOngoing = 1;
  // The old record, handle 3, is stopped before it is closed, and init runs last, so its handle 6
  // is the one that remains in ShareHandle.
  CallCB(CALL_CREATED, 2, CALLTYPE_DIRECT, data);
  EXPECT_EQ(g_Ops, (std::vector<std::string>{"stop 3", "close 3", "participants 0", "init"}));
  EXPECT_EQ(ShareHandle, 6);
  EXPECT_EQ(SharerPid, -1);
  EXPECT_EQ(ShareOngoing, 0);
  links_.queue.clear();

  // Pictures on the data channel: shown as a share of their sender, announced when taken.
  struct Row {
    const char *name;
    int code, result;
    std::vector<std::string> ops, posts;
  } rows[] = {
      {"vp8 picture", INBAND_PICTURE_AVAILABLE, 0, {"dc 6 40"}, {"std 1 MSG_OXGUI_START_OXSHARE_FROMDC 5"}},
      {"jpeg picture", INBAND_JPEG_AVAILABLE, 0, {"jpeg 6 40 0"}, {"std 1 MSG_OXGUI_START_OXSHARE_FROMDC 5"}},
      {"refused picture", INBAND_JPEG_AVAILABLE, -1, {"jpeg 6 40 0"}, {}},
  };
  const unsigned char picture[40] = {1};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g_Ops.clear();
    g_PictureResult = row.result;
    // Reset so that a refused picture can be seen to leave both values alone.
    ShareOngoing = 0;
    SharerPid = -1;
    // The 40 bytes reappear in the operation's line and sender 5 in the post. The array is const,
    // so the callback must not write to it.
    EventCB(row.code, sizeof picture, 5, const_cast<unsigned char *>(picture));
    EXPECT_EQ(g_Ops, row.ops);
    std::vector<std::string> posts;
    // Other messages the event may cause are left out of the comparison.
    for (const std::string &p : Posts())
      if (p.find("OXSHARE") != std::string::npos) posts.push_back(p);
    EXPECT_EQ(posts, row.posts);
    EXPECT_EQ(ShareOngoing, row.result == 0 ? 1 : 0);
    EXPECT_EQ(SharerPid, row.result == 0 ? 5 : -1);
  }

  // A conference of three restarts the share that ran before.
  g_Ops.clear();
  // A non-zero status with saved parameters stands for a share that ran before the conference.
  GlobalParams.sharerParamsStatus = 1;
  GlobalParams.sharerParams = reinterpret_cast<void *>(0x2a);
  // The low byte carries the number of participants, here 3, which is also passed to the share
  // module.
  CallCB(CONFERENCE_PARTICIPANTLIST, 2, (1 << 8) | 3, nullptr);
  ASSERT_FALSE(links_.queue.empty());
  // Refers into the queue, so it must not be used after the clear below.
  const apptest::Posted &restart = links_.queue.back();
  EXPECT_EQ(restart.message, MSG_OXGUI_START_OXSHARE);
  ASSERT_EQ(restart.payload.size(), 8u);
  // The saved pointer travels as an 8-byte number, so 0x2a has to come back unchanged.
  uint64_t window = 0;
  std::memcpy(&window, restart.payload.data(), sizeof window);
  EXPECT_EQ(window, 0x2au);
  // The saved state is used up by the restart.
  EXPECT_EQ(GlobalParams.sharerParamsStatus, 0);
  EXPECT_EQ(g_Ops, std::vector<std::string>{"participants 3"});
  links_.queue.clear();

  // The call's end stops and closes the record.
  g_Ops.clear();
  // Works on handle 6 from the call's creation. Unlike a new call, the end runs no init, and
  // ShareHandle no longer names the closed record.
  CallCB(CALL_STATUS, 2, CALLSTATUS_ENDED, nullptr);
  EXPECT_EQ(g_Ops, (std::vector<std::string>{"stop 6", "close 6", "participants 0"}));
  EXPECT_EQ(ShareHandle, 15);
}

}  // namespace

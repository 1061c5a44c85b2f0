// The share callback: what the share module is asked and what callSM and the page are told.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeLinks.h"
#include "app/GlobalParams.h"
#include "app/VudaBridge.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using apptest::FakeLinks;

std::vector<std::string> g_Ops;
int g_StopResult = 0;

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
      return 7;
    },
};

class ShareCBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bridge_SetShareOps(&kOps);
    g_Ops.clear();
    g_StopResult = 0;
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
      if (p.payload.size() >= 4) std::memcpy(&v, p.payload.data(), 4);
      out.push_back(std::string(p.smRing ? "sm " : "std ") + std::to_string(p.dest) + " " +
                    boMessageTypeName(p.message) + (p.payload.size() == 4 ? " " + std::to_string(v) : ""));
    }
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
      EXPECT_EQ(ShareOngoing, 0);
      EXPECT_EQ(SharerPid, -1);  // cleared even when the stop is reported later
    }
  }
}

TEST_F(ShareCBTest, OtherCodes) {
  ShareCB(SHARE_SHARERPID, 9);
  EXPECT_EQ(SharerPid, 9);
  ShareCB(SHARE_REMOTESTOPREQUEST, 0);
  EXPECT_EQ(Posts(), std::vector<std::string>{"std 1 MSG_OXGUI_STOP_OXSHARE"});

  ShareCB(SHARE_REMOTECAPS, 6);
  EXPECT_EQ(GlobalParams.shareRemoteCaps, 6);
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
  links_.queue.clear();

  ShareCB(SHARE_SAVESHARERSTATE, 0);
  EXPECT_EQ(GlobalParams.sharerParamsStatus, 7);
  EXPECT_EQ(GlobalParams.sharerParams, reinterpret_cast<void *>(0x1234));

  // Remote control: kind in the low byte, sender in bits 20-27, x and y in the parameter.
  g_Ops.clear();
  ShareCB(VUDA_MakeShareRAC(0x21, 4), (300 << 16) | 120);
  EXPECT_EQ(g_Ops, std::vector<std::string>{"rac 3 33 4 120 300"});
  EXPECT_TRUE(Posts().empty());
}

}  // namespace

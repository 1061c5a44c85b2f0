#include "media/OxMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/AnnotationText.h"

namespace {

// Looks through every line the store still holds (start-up lines and the ring).
bool HasLogLine(const std::string &line) {
  const uint64_t n = g_LogInd.load();
  const uint64_t ringFrom = n > 2 * uint64_t(kLogKeptLines) ? n - kLogKeptLines : kLogKeptLines;
  for (uint64_t i = 0; i < n; i = (i + 1 == uint64_t(kLogKeptLines) ? ringFrom : i + 1)) {
    char buf[kLogLineSize];
    LogReadSlot(LogSlotOf(i), buf);
    if (line == buf) return true;
  }
  return false;
}

// Stands in for LuclSM: keeps the "inbandreceived" statuses and notes the barrier message.
class PageRecorder : public SM {
 public:
  PageRecorder() : SM(0) {}
  int message(int msg, void *payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (msg == MSG_LUCL_SENDSTATUS) {
      // The ring keeps payloads unaligned: copy before reading the record.
      auto status = std::make_unique<msg_Lucl_t>();
      std::memcpy(status.get(), payload, sizeof *status);
      EXPECT_EQ(status->type, lucl_InbandReceived);
      EXPECT_EQ(status->uniqId, -1);
      texts_.emplace_back(status->body.inbandreceived.message);
    } else if (msg == MSG_LUCL_START) {
      ++barriers_;
    }
    return 0;
  }
  // Everything posted before this call has been handled when it returns.
  std::vector<std::string> drain() {
    int want;
    {
      std::lock_guard<std::mutex> g(mutex_);
      want = barriers_ + 1;
    }
    EXPECT_EQ(Oxbo_SendMessage(SM_ID_LUCLSM, MSG_LUCL_START, nullptr, 0), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (barriers_ >= want) {
          std::vector<std::string> out;
          out.swap(texts_);
          return out;
        }
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the engine did not deliver the barrier";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  int barriers_ = 0;
};

class IdleSM : public SM {
 public:
  IdleSM() : SM(0) {}
};

// What the routes received (they run on the caller's thread).
struct Routed {
  std::optional<std::pair<std::string, int>> subtitle;
  std::optional<annotations_t> annotation;
  std::string annotationText;
};
Routed g_routed;

int RecordSubtitle(char *text, int value) {
  g_routed.subtitle = std::make_pair(std::string(text), value);
  return 0;
}
void RecordAnnotation(annotations_t *rec) {
  g_routed.annotation = *rec;
  g_routed.annotationText = rec->text ? rec->text : "";
}

class InbandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    g_routed = Routed{};
    ASSERT_EQ(OxboEngineInit(&gsm_), 0);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &page_);
    OxMedia_SetInbandRoutes({RecordSubtitle, RecordAnnotation});
  }
  void TearDown() override {
    OxMedia_SetInbandRoutes({nullptr, nullptr});
    OxboEngineClose();
  }

  IdleSM gsm_;
  PageRecorder page_;
};

struct InbandCase {
  const char *name;
  std::string text;
  bool annotationsInBand;
  std::vector<std::string> page;  // texts the page receives
  std::optional<std::pair<std::string, int>> subtitle;
  std::optional<uint32_t> annotationFlags;  // flags of the routed record, when one is routed
  int holdBefore;
  int holdAfter;
};

// The status body holds 8,327 characters and the NUL.
const std::string kFull(8327, 'z');
const std::string kLong = kFull + "y";

const InbandCase kInband[] = {
    {"subtitle, kind 0, also to the page", "MVST03:Hello", false, {"MVST03:Hello"}, {{"Hello", 3}}, {}, 0, 0},
    {"subtitle, kind 2: subtitle only", "MVST212:Hi", false, {}, {{"Hi", 524}}, {}, 0, 0},
    {"subtitle without a number", "MVST1x:Hi", false, {"MVST1x:Hi"}, {{"Hi", 256}}, {}, 0, 0},
    {"subtitle text runs to the end, colons included", "MVST07:a:b", false, {"MVST07:a:b"}, {{"a:b", 7}}, {}, 0, 0},
    {"subtitle with nothing after the colon", "MVST112:", false, {}, {}, {}, 0, 0},
    {"subtitle without a colon", "MVST1 hello", false, {}, {}, {}, 0, 0},
    {"hold marker", "VESKSTARTEDHOLD", false, {"VESKSTARTEDHOLD"}, {}, {}, 0, 1},
    {"end of hold", "VESKSTOPPEDHOLD", false, {"VESKSTOPPEDHOLD"}, {}, {}, 1, 0},
    {"hold marker with more text is no marker", "VESKSTARTEDHOLDX", false, {"VESKSTARTEDHOLDX"}, {}, {}, 0, 0},
    {"hold marker while annotations are in-band", "VESKSTARTEDHOLD", true, {"VESKSTARTEDHOLD"}, {}, {}, 0, 1},
    {"annotation, in-band", "@L*D", true, {}, {}, {0x02}, 0, 0},
    {"annotation while not in-band goes to the page", "@L*D", false, {"@L*D"}, {}, {}, 0, 0},
    {"undecodable annotation goes to the page whole", "@31T1_1_abc", true, {"@31T1_1_abc"}, {}, {}, 0, 0},
    {"other text", "hello page", true, {"hello page"}, {}, {}, 0, 0},
    {"text that fills the status body", kFull, false, {kFull}, {}, {}, 0, 0},
    {"longer text is cut to the status body", kLong, false, {kFull}, {}, {}, 0, 0},
};

TEST_F(InbandTest, Table) {
  for (const InbandCase &c : kInband) {
    SCOPED_TRACE(c.name);
    g_routed = Routed{};
    GlobalParams.annotationFlags = c.annotationsInBand ? 0x02 : 0x04;
    GlobalParams.holdFlag = c.holdBefore;

    EXPECT_EQ(OxMedia_HandleInBandMsg(c.text.c_str(), static_cast<int>(c.text.size())), 0);

    EXPECT_EQ(page_.drain(), c.page);
    EXPECT_EQ(g_routed.subtitle, c.subtitle);
    ASSERT_EQ(g_routed.annotation.has_value(), c.annotationFlags.has_value());
    if (c.annotationFlags) {
      EXPECT_EQ(g_routed.annotation->flags, *c.annotationFlags);
    }
    EXPECT_EQ(GlobalParams.holdFlag, c.holdAfter);
  }
}

TEST_F(InbandTest, AnnotationIsRoutedWithItsTextThenFreed) {
  GlobalParams.annotationFlags = 0x02;
  const std::string text = "@37P100_100S2C72FF00T300_120_Hello|";
  OxMedia_HandleInBandMsg(text.c_str(), static_cast<int>(text.size()));
  ASSERT_TRUE(g_routed.annotation.has_value());
  EXPECT_EQ(g_routed.annotation->source, 3);
  EXPECT_EQ(g_routed.annotation->itemId, 7);
  EXPECT_EQ(g_routed.annotationText, "Hello");  // the copy is freed after the route (ASan run)
  EXPECT_TRUE(page_.drain().empty());
}

TEST_F(InbandTest, WithoutAnAnnotationRouteTheTextReachesThePage) {
  OxMedia_SetInbandRoutes({RecordSubtitle, nullptr});
  GlobalParams.annotationFlags = 0x02;
  OxMedia_HandleInBandMsg("@L*D", 4);
  EXPECT_EQ(page_.drain(), std::vector<std::string>{"@L*D"});
}

TEST_F(InbandTest, LengthBoundsTheText) {
  // Bytes past the given length are never read.
  const char text[] = {'h', 'e', 'l', 'l', 'o', '!', '!'};
  OxMedia_HandleInBandMsg(text, 5);
  OxMedia_HandleInBandMsg(text, 0);
  OxMedia_HandleInBandMsg(nullptr, 3);
  EXPECT_EQ(page_.drain(), (std::vector<std::string>{"hello", "", ""}));
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMedia_HandleInBandMsg: hello\n"));
}

TEST_F(InbandTest, NothingIsPostedAfterTheEngineClosed) {
  OxboEngineClose();
  EXPECT_EQ(OxMedia_HandleInBandMsg("late", 4), 0);  // refused quietly
  ASSERT_EQ(OxboEngineInit(&gsm_), 0);                // for TearDown
  OxboEngine_RegisterSM(SM_ID_LUCLSM, &page_);
  EXPECT_TRUE(page_.drain().empty());
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams.maxFrameSize[0] = 2560;
    GlobalParams.maxFrameSize[1] = 1440;
  }
  void TearDown() override { OxMedia_Deinit(); }
};

TEST_F(PoolTest, DefaultLayout) {
  const int kShareBytes = 66908160;
  ASSERT_EQ(OxMedia_Init(kShareBytes), 0);
  ASSERT_NE(OxMediaFBPool, nullptr);
  EXPECT_EQ(OxMedia_VideoPartSize(), 69626880u);
  EXPECT_EQ(OxMedia_GetBufferPoolPtr(), OxMediaFBPool + 69626880);
  // Both ends of the block are ours.
  OxMediaFBPool[0] = 1;
  OxMedia_GetBufferPoolPtr()[kShareBytes - 1] = 1;
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMedia_Init\n"));
  char done[128];
  std::snprintf(done, sizeof done, "INFO_OXMEDIA : OxMedia_Init Done : pool : %p\n",
                static_cast<void *>(OxMediaFBPool));
  EXPECT_TRUE(HasLogLine(done));

  EXPECT_EQ(OxMedia_Deinit(), 0);
  EXPECT_EQ(OxMediaFBPool, nullptr);
  EXPECT_EQ(OxMedia_GetBufferPoolPtr(), nullptr);
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMedia_Deinit\n"));
  EXPECT_TRUE(HasLogLine("INFO_OXMEDIA : OxMedia_Deinit done.\n"));
}

TEST_F(PoolTest, EmptySharePartPointsToTheEndOfTheVideoPart) {
  GlobalParams.maxFrameSize[0] = 640;
  GlobalParams.maxFrameSize[1] = 360;
  ASSERT_EQ(OxMedia_Init(0), 0);
  EXPECT_EQ(OxMedia_GetBufferPoolPtr(), OxMediaFBPool + 640 * 360 * 16 + 10644480);
}

TEST_F(PoolTest, Refusals) {
  struct Case {
    const char *name;
    int width, height, share;
  };
  const Case cases[] = {
      {"negative share part", 2560, 1440, -1},
      {"no frame size", 0, 0, 0},
      {"negative frame size", -2560, 1440, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogStoreResetForTest();
    GlobalParams.maxFrameSize[0] = c.width;
    GlobalParams.maxFrameSize[1] = c.height;
    EXPECT_EQ(OxMedia_Init(c.share), -1);
    EXPECT_EQ(OxMediaFBPool, nullptr);
    EXPECT_EQ(OxMedia_GetBufferPoolPtr(), nullptr);
    EXPECT_TRUE(HasLogLine("ERROR_OXMEDIA : OxMedia_Init: OxMediaFBPool NULL\n"));
  }
}

TEST_F(PoolTest, SecondInitKeepsThePoolInUse) {
  ASSERT_EQ(OxMedia_Init(100), 0);
  uint8_t *pool = OxMediaFBPool;
  uint8_t *share = OxMedia_GetBufferPoolPtr();
  EXPECT_EQ(OxMedia_Init(200), -1);
  EXPECT_EQ(OxMediaFBPool, pool);
  EXPECT_EQ(OxMedia_GetBufferPoolPtr(), share);
}

TEST(MediaCounters, ResetDebugPktCount) {
  tracercvdpktokvideo = 7;
  OxMedia_ResetDebugPktCount();
  EXPECT_EQ(tracercvdpktokvideo.load(), 0u);
  EXPECT_EQ(OxMedia_LoadPreferenceFile(), 0);
  EXPECT_EQ(OxMedia_WritePreferenceFile(), 0);
}

}  // namespace

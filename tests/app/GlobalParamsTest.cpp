/*
 * Tests the global GlobalParams block and the LocalizedStrings table: the defaults that
 * GlobalParams_SetDefaults writes over stale values, the full wipe by GlobalParams_Clear, and the
 * length limit of GlobalParams_CopyText. The tests change the same globals, so the fixture calls
 * GlobalParams_Clear before and after each one.
 */
#include "app/GlobalParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class GlobalParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalParams_Clear(); }
  void TearDown() override { GlobalParams_Clear(); }
};

TEST_F(GlobalParamsTest, DefaultsOfTheFirstMessage) {
  // What the page or a previous run left must not survive where a default is defined.
  GlobalParams.wideHeight = 91;
  GlobalParams.localVideoProfile = 3;
  GlobalParams_CopyText(GlobalParams.windowTitle, "Old title");
  GlobalParams_CopyText(LocalizedStrings[2], "stale text");
  // The stale values planted above must give way: wideHeight goes from 91 to 360,
  // localVideoProfile from 3 to 1, and string 2 becomes empty.
  GlobalParams_SetDefaults();

  const GlobalParams_t &g = GlobalParams;
  // Holding both sides as double lets one table cover integer and fractional fields. Exact
  // comparison works because a double represents 0.5 and each of these integers exactly. The -1
  // rows also need signed fields: an unsigned 32-bit field would convert to 4294967295 and fail.
  struct Case {
    const char *field;
    double actual;
    double expected;
  } cases[] = {
      {"maxFrameSize.w", double(g.maxFrameSize[0]), 2560},
      {"maxFrameSize.h", double(g.maxFrameSize[1]), 1440},
      {"wideHeight", double(g.wideHeight), 360},
      {"showShareIndicator", double(g.showShareIndicator), 1},
      {"showCallWindow", double(g.showCallWindow), 1},
      {"lockMode", double(g.lockMode), 1},
      {"myColour", double(g.myColour), 0xA0A0A0},
      {"capabilities", double(g.capabilities), 0x600},
      {"annotationColour", double(g.annotationColour), 0x72FF00},
      {"subtitle time", double(g.subtitleParams.displayTimeMs), 3000},
      {"subtitle font", double(g.subtitleParams.fontPixelSize), 15},
      {"subtitle area", double(g.subtitleParams.areaPercent), 20},
      {"subtitle names", double(g.subtitleParams.showSpeakerNames), 0},
      {"subtitle colour 0", double(g.subtitleParams.speakerColours[0]), 0xBF0600},
      {"subtitle colour 3", double(g.subtitleParams.speakerColours[3]), 0x118AB2},
      {"subtitle colour 7", double(g.subtitleParams.speakerColours[7]), 0xEDEDED},
      {"shareFps normal", double(g.shareFps[0]), 5},
      {"shareFps remote control", double(g.shareFps[1]), 15},
      {"blur power", double(g.effectLevels.blurPower), 0.5},
      {"beautification", double(g.effectLevels.beautification), 0},
      {"smart zoom", double(g.effectLevels.smartZoom), 0},
      {"segmentation preset", double(g.effectLevels.segmentationPreset), 0},
      {"defaultWindowPosition.x", double(g.defaultWindowPosition[0]), -1},
      {"defaultWindowPosition.y", double(g.defaultWindowPosition[1]), -1},
      {"wideHeightPercent", double(g.wideHeightPercent), -1},
      {"localVideoProfile", double(g.localVideoProfile), 1},
      {"shareOverlayOff", double(g.shareOverlayOff), 0},
      {"testMode", double(g.testMode), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_STREQ(g.windowTitle, "Plenvox");
  EXPECT_STREQ(LocalizedStrings[kLocalizedVideoDisabled], "VIDEO DISABLED");
  EXPECT_STREQ(LocalizedStrings[2], "");
}

TEST_F(GlobalParamsTest, ClearZeroesEverything) {
  GlobalParams_SetDefaults();
  // A non-null address is enough to show that the pointer is reset. It is the block's own address,
  // not allocated memory, so GlobalParams_Clear must drop it without freeing it.
  GlobalParams.windowIcon = reinterpret_cast<unsigned char *>(&GlobalParams);
  GlobalParams_Clear();
  static const GlobalParams_t zero{};
  // memcmp compares padding as well as fields, so the block has to be wiped as a whole.
  EXPECT_EQ(std::memcmp(&GlobalParams, &zero, sizeof zero), 0);
  EXPECT_EQ(GlobalParams.windowIcon, nullptr);
}

// Page values may be up to 127 characters and longer texts must not spill into the next field.
TEST_F(GlobalParamsTest, TextCopiesAreBounded) {
  struct Case {
    const char *name;
    bool null;
    size_t sourceLength;
    size_t storedLength;
  } cases[] = {
      {"null", true, 0, 0},          {"empty", false, 0, 0},        {"wide", false, 4, 4},
      {"127 characters", false, 127, 127}, {"128 characters", false, 128, 127}, {"500 characters", false, 500, 127},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.localVideoProfile = 0x5A5A5A5A;  // follows startupSize
    std::string text(c.sourceLength, 'x');
    // A std::string cannot stand for a null source, so a flag selects it; null and empty text must
    // both store length 0.
    const char *src = c.null ? nullptr : text.c_str();
    GlobalParams_CopyText(GlobalParams.startupSize, src);
    GlobalParams_CopyText(GlobalParams.windowTitle, src);
    // strlen also shows that a cut text is terminated: from 128 or 500 characters, 127 are kept
    // and a zero byte follows.
    EXPECT_EQ(std::strlen(GlobalParams.startupSize), c.storedLength);
    EXPECT_EQ(std::strlen(GlobalParams.windowTitle), c.storedLength);
    EXPECT_EQ(GlobalParams.localVideoProfile, 0x5A5A5A5A);
  }
}

}  // namespace

// Whether Qt will find a window system: decided from the variables Qt reads, with the X
// display's answer faked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/GuiPlatform.h"

namespace {

struct Case {
  const char *name;
  const char *qpa, *display, *wayland;
  bool xAnswers;
  bool usable;
  const char *missing;   // the start of the line when not usable
  bool asksX;            // whether the X display is opened
};

TEST(GuiPlatform, DecidesFromWhatQtReads) {
  const Case cases[] = {
      {"offscreen without a display", "offscreen", nullptr, nullptr, false, true, "", false},
      {"a list naming another platform", "wayland;xcb", nullptr, "wayland-0", false, true, "", false},
      {"an X display that answers", nullptr, ":5", nullptr, true, true, "", true},
      {"xcb with options, X answers", "XCB:nograb", ":5", nullptr, true, true, "", true},
      {"an empty QT_QPA_PLATFORM counts as unset", "", ":5", nullptr, true, true, "", true},
      {"nothing set", nullptr, nullptr, nullptr, true, false, "DISPLAY is not set; set DISPLAY", false},
      {"an empty DISPLAY counts as unset", nullptr, "", nullptr, true, false, "DISPLAY is not set; ", false},
      {"Wayland without Xwayland", nullptr, nullptr, "wayland-0", true, false,
       "DISPLAY is not set (a Wayland session without Xwayland); ", false},
      {"xcb named, no display", "xcb", nullptr, nullptr, true, false,
       "DISPLAY is not set and QT_QPA_PLATFORM names xcb; ", false},
      {"a list that names nothing", ";", nullptr, nullptr, true, false, "DISPLAY is not set and", false},
      {"an X display that does not answer", nullptr, ":93", nullptr, false, false,
       "the X display \":93\" does not answer or refuses the connection; set DISPLAY to an X display that runs", true},
      {"a display name that would break the line", nullptr, "\n:93\x1b", nullptr, false, false,
       "the X display \"?:93?\" does not answer or refuses", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    const platform::GuiPlatformCheck check =
        platform::CheckGuiPlatform(c.qpa, c.display, c.wayland, [&](const char *display) {
          opened.emplace_back(display);
          return c.xAnswers;
        });
    EXPECT_EQ(check.usable, c.usable);
    if (c.usable) {
      EXPECT_EQ(check.missing, "");
    } else {
      EXPECT_NE(check.missing.find("QT_QPA_PLATFORM to another Qt platform (offscreen"), std::string::npos);
    }
    EXPECT_EQ(check.missing.rfind(c.missing, 0), 0u) << check.missing;
    EXPECT_EQ(check.missing.find('\n'), std::string::npos);
    ASSERT_EQ(opened.size(), c.asksX ? 1u : 0u);
    if (c.asksX) {
      EXPECT_EQ(opened[0], c.display);
    }
  }
}

}  // namespace

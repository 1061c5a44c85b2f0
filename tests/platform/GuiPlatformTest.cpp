// Whether Qt will find a window system: decided from the variables Qt reads, with the X
// display's answer faked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// Qt's own options, read as Qt reads them: each takes the next argument, the last one wins,
// and an option's value is never read as an option.
TEST(GuiPlatform, ReadsQtsCommandLineOptions) {
  struct Case {
    const char *name;
    std::vector<const char *> args;
    const char *platform, *display;  // null: not given
  } cases[] = {
      {"none", {}, nullptr, nullptr},
      {"-platform", {"-platform", "offscreen"}, "offscreen", nullptr},
      {"with two dashes", {"--platform", "offscreen:fontengine=freetype", "--display", ":5"},
       "offscreen:fontengine=freetype", ":5"},
      {"-display", {"-display", ":5"}, nullptr, ":5"},
      {"the last one wins", {"-display", ":4", "-platform", "offscreen", "-display", ":5", "-platform", "xcb"}, "xcb",
       ":5"},
      {"an option without its value", {"-platform"}, nullptr, nullptr},
      {"-display without its value", {"-platform", "xcb", "-display"}, "xcb", nullptr},
      {"the value of another option", {"-title", "-display", ":5"}, nullptr, nullptr},
      {"the value of an xcb option", {"-name", "-display", ":5"}, nullptr, nullptr},
      {"a value after =: not Qt's form", {"-display=:5", "-platform=offscreen"}, nullptr, nullptr},
      {"other arguments around", {"page-origin", "-reverse", "-display", ":5", "extra"}, nullptr, ":5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> argv = {"plenvoxmac"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const platform::QtCommandLine options = platform::ReadQtCommandLine(int(argv.size()), argv.data());
    EXPECT_STREQ(options.platform, c.platform);
    EXPECT_STREQ(options.display, c.display);
  }
}

// What Qt is given on the command line comes before its variables.
TEST(GuiPlatform, CommandLineComesBeforeTheVariables) {
  struct Case {
    const char *name;
    const char *platform, *display;  // the options, null when not given
    const char *qpa, *envDisplay;
    bool xAnswers;
    bool usable;
    const char *missing;  // the start of the line when not usable
    const char *asked;    // the display opened, null when none
  } cases[] = {
      {"-platform offscreen without a display", "offscreen", nullptr, nullptr, nullptr, false, true, "", nullptr},
      {"-platform offscreen over QT_QPA_PLATFORM=xcb", "offscreen", nullptr, "xcb", nullptr, false, true, "", nullptr},
      {"-platform xcb over QT_QPA_PLATFORM=offscreen", "xcb", nullptr, "offscreen", nullptr, true, false,
       "DISPLAY is not set and -platform names xcb; set DISPLAY", nullptr},
      {"an empty -platform: no platform of that name, Qt's to report", "", nullptr, nullptr, nullptr, false, true, "",
       nullptr},
      {"-display over DISPLAY", nullptr, ":7", nullptr, ":5", true, true, "", ":7"},
      {"-display without DISPLAY, not answering", nullptr, ":7", nullptr, nullptr, false, false,
       "the X display \":7\" does not answer or refuses the connection; set DISPLAY", ":7"},
      {"an empty -display leaves DISPLAY", nullptr, "", nullptr, ":5", true, true, "", ":5"},
      {"-display with another platform: not opened", "offscreen", ":7", nullptr, nullptr, false, true, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    const platform::GuiPlatformCheck check = platform::CheckGuiPlatform(
        platform::QtCommandLine{c.platform, c.display}, c.qpa, c.envDisplay, nullptr, [&](const char *display) {
          opened.emplace_back(display);
          return c.xAnswers;
        });
    EXPECT_EQ(check.usable, c.usable);
    EXPECT_EQ(check.missing.rfind(c.missing, 0), 0u) << check.missing;
    ASSERT_EQ(opened.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(opened[0], c.asked);
    }
    EXPECT_EQ(check.commandLineDisplay, c.display ? c.display : "");
  }
}

// A TCP listener on 127.0.0.1 at port 6000 + n, X display "127.0.0.1:n", that never answers.
// `dropping`: its queue is full, so the kernel drops further connection attempts (a display
// behind a firewall that drops them); otherwise a connection is accepted by the kernel and
// nothing answers it (a stopped X server).
struct SilentDisplay {
  int listener = -1, filler = -1;
  std::string name;
  explicit SilentDisplay(bool dropping) {
    for (int n = 100; n < 1000 && name.empty(); ++n) {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener, dropping ? 0 : 8) == 0) {
        name = "127.0.0.1:" + std::to_string(n);
        if (dropping) {  // the one connection a queue of 0 holds
          filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) name.clear();
        }
      } else {
        close(listener);
        listener = -1;
      }
    }
  }
  ~SilentDisplay() {
    // The check's abandoned attempt then fails at once and its thread ends.
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
  }
};

// The real check against displays that never answer: refused with the usual line once the
// bound has passed, not when the server or the kernel gives up.
TEST(GuiPlatform, AnXDisplayThatNeverAnswersIsRefusedInTime) {
  setenv("XAUTHORITY", "/dev/null", 1);
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  const auto bound = std::chrono::milliseconds(600);
  for (bool dropping : {false, true}) {
    SCOPED_TRACE(dropping ? "connection attempts dropped" : "a stopped server");
    SilentDisplay silent(dropping);
    ASSERT_FALSE(silent.name.empty());
    const char *argv[] = {"plenvoxmac", "-display", silent.name.c_str()};
    const auto t0 = std::chrono::steady_clock::now();
    const platform::GuiPlatformCheck check = platform::CheckGuiPlatform(3, argv, bound);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(check.usable);
    EXPECT_EQ(check.missing.rfind("the X display \"" + silent.name + "\" does not answer or refuses the connection; ", 0),
              0u)
        << check.missing;
    EXPECT_EQ(check.xConnection, nullptr);
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + std::chrono::seconds(2));
  }
  unsetenv("XAUTHORITY");
}

}  // namespace

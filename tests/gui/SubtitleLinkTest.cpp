// A subtitle line from the peer's data channel to the call window: the engine bridge names the
// speaker from the call's participant list and keeps the line's kind, so the window replaces
// an interim line by the speaker's next one.
// Before any Qt header: the video block has a member named like Qt's "slots" keyword.
#include "media/OxMediaVideo.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "app/VudaBridge.h"
#include "app/VudaBridgeVideo.h"
#include "gui/Callwindow.h"
#include "gui/CallwindowVideo.h"
#include "media/OxMedia.h"
#include "vuda/internal/vuda_codes.h"

namespace {

TEST(SubtitleLink, InterimLinesOfASpeakerAreReplacedByTheNextLine) {
  GlobalParams_Clear();
  GlobalParams.wideHeight = 360;
  GlobalParams.subtitleParams.displayTimeMs = 60000;
  GlobalParams.subtitleParams.showSpeakerNames = 1;
  auto *window = new Callwindow(nullptr, nullptr);
  window->resize(640, 360);
  window->show();
  window->receiver()->sl_setDataContext(WindowInfoType_ParticipantAdd, {0, 1});
  auto *floor = qobject_cast<CallwindowVideo *>(window->getVideo(0));
  ASSERT_NE(floor, nullptr);
  floor->setGeometry(0, 0, 640, 360);
  floor->setVisible(true);
  vuda_SetWindowCallbacks({Callwindow::VideoDisplayCallback, Callwindow::UpdateVideoSubtitles});
  vuda_VideoUpdateCallBack(window);

  // Participant 3 is "Bob" (index, flags, name length, name, uid length, uid).
  uint8_t list[] = {1, 3, 0, 3, 0, 'B', 'o', 'b', 1, 0, 'b'};
  CallCB(CONFERENCE_PARTICIPANTLIST, 0, 1, list);
  struct Step {
    const char *inband;
    const char *last;  // the newest line shown
  } steps[] = {
      {"MVST23:hel", "Bob: hel"},
      {"MVST23:hello", "Bob: hello"},  // replaces the interim line
      {"MVST03:hello there", "Bob: hello there"},  // the final line replaces it too
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.inband);
    OxMedia_HandleInBandMsg(s.inband, int(std::strlen(s.inband)));
    QCoreApplication::processEvents();
    ASSERT_EQ(floor->subtitleList().size(), 2);  // one colour tag and one line
    EXPECT_EQ(floor->subtitleList()[1], s.last);
  }
  // A final line is not replaced: the next one is added below it.
  const char next[] = "MVST03:bye";
  OxMedia_HandleInBandMsg(next, int(sizeof next - 1));
  QCoreApplication::processEvents();
  ASSERT_EQ(floor->subtitleList().size(), 4);
  EXPECT_EQ(floor->subtitleList()[3], "Bob: bye");

  vuda_VideoDetachWindow(nullptr);
  vuda_SetWindowCallbacks({});
  delete window;
  GlobalParams_Clear();
}

}  // namespace

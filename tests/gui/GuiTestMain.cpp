// Test main of the GUI tests: one QApplication for all cases. Programs built with
// PLV_GUI_TEST_DISPLAY run on the display they are given (Xvfb); the others offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "GuiTestSupport.h"
#include "app/LogStore.h"
#include "gui/GuiResources.h"

bool LogHas(const std::string &text) { return LogCount(text) > 0; }

int LogCount(const std::string &text) {
  int n = 0;
  char line[kLogLineSize];
  for (unsigned slot = 0; slot < unsigned(kLogTabLines); ++slot) {
    LogReadSlot(slot, line);
    line[kLogLineSize - 1] = '\0';
    if (std::strstr(line, text.c_str()) != nullptr) ++n;
  }
  return n;
}

// The Qt platform plugin keeps its screen and cursor objects to the end of the process; their
// allocations are told apart from ours by the whole allocation stack (Qt has no frame
// pointers, so the fast unwinder stops inside it).
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() {
  return "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
         "leak:libdbus-1.so\n";
}

int main(int argc, char **argv) {
#ifndef PLV_GUI_TEST_DISPLAY
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
#else
  // The windows paint with the raster engine: without Qt's GL integration the machine's GL
  // libraries (and what they leave allocated at exit) cannot change a result.
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
#endif
  QApplication app(argc, argv);
  GuiResources_Init();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The widget tests run in one QApplication on the offscreen platform (no display needed).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "gui/GuiResources.h"

// The offscreen platform plugin never frees its screen: not ours to report.
extern "C" const char *__lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  GuiResources_Init();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The X11 desktop: window list, window and display pictures, mouse location (ScreenSource,
// WindowList) and XTest injection (InputInjector). Each object owns its own connection to
// the X server, so injection never waits behind the GUI's connection.
#pragma once

#include <memory>
#include <string>

#include "platform/ScreenCapture.h"

namespace platform {

// Opens the X11 screen source (which is also the window list) on `display` (null: $DISPLAY).
// Null with a reason in `error` when no display opens.
std::shared_ptr<ScreenSource> OpenX11Screen(const char *display, std::string *error);
// The XTest injector on `display`; null with a reason when the display or XTest is missing.
std::shared_ptr<InputInjector> OpenX11Injector(const char *display, std::string *error);

// Puts the X11 backends into ScreenBackends; false (the synthetic ones stay) with a reason
// when they cannot be opened. `display` null: $DISPLAY.
bool UseX11Desktop(std::string *error);
bool UseX11Desktop(const char *display, std::string *error);

}  // namespace platform

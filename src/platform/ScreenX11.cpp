// The X11 desktop backends.
#include "platform/ScreenX11.h"

namespace platform {

std::shared_ptr<ScreenSource> OpenX11Screen(const char *, std::string *error) {
  if (error != nullptr) *error = "not built";
  return nullptr;
}

std::shared_ptr<InputInjector> OpenX11Injector(const char *, std::string *error) {
  if (error != nullptr) *error = "not built";
  return nullptr;
}

bool UseX11Desktop(std::string *error) {
  auto screen = OpenX11Screen(nullptr, error);
  if (!screen) return false;
  auto injector = OpenX11Injector(nullptr, error);
  if (!injector) return false;
  ScreenBackends::set(screen, std::dynamic_pointer_cast<WindowList>(screen), injector);
  return true;
}

}  // namespace platform

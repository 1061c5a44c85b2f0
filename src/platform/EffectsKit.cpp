/*
 * Resolves the kit's path, with a test override kept under a mutex, and separately loads whatever
 * path it is given.
 */
#include "platform/EffectsKit.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/BundlePaths.h"
#include "plv_deployment.h"

namespace platform {

namespace {
std::mutex g_pathMu;
std::string g_testPath;
}  // namespace

void *EffectsKit_Open(const std::string &path, createSDKFactory_t *entry, std::string *error) {
  *entry = nullptr;
  // RTLD_NOW binds undefined symbols here, so an unresolved one fails the open, not a later call.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so one result serves both the check and the text.
    const char *why = dlerror();
    *error = why != nullptr ? why : "unknown error";
    return nullptr;
  }
  *entry = reinterpret_cast<createSDKFactory_t>(dlsym(handle, "createSDKFactory"));
  return handle;
}

std::string EffectsKit_Path() {
  {
    std::lock_guard<std::mutex> lock(g_pathMu);
    // The copy is made before the lock is released, so a concurrent set cannot disturb it.
    if (!g_testPath.empty()) return g_testPath;
  }
  return LocateBundle().root + PLV_EFFECTS_KIT_PATH;
}

void EffectsKit_SetPathForTest(const std::string &path) {
  std::lock_guard<std::mutex> lock(g_pathMu);
  g_testPath = path;
}

}  // namespace platform

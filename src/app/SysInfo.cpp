/*
 * Reads the platform's system information once, when the first getter is called, and formats it
 * into three static buffers. The getters return pointers into that storage, so callers must not
 * free the texts.
 */
#include "app/SysInfo.h"

#include <cstdio>
#include <mutex>

#include "platform/SystemInfo.h"

namespace {

char g_SystemText[2048];
char g_OsText[128];
char g_ModelText[128];
std::once_flag g_Built;

void SysInfo_Initialize() {
  platform::SystemInfo info = platform::ReadSystemInfo();
  // An empty reading is shown as "unknown", so no text carries a blank field.
  const char *release = info.release.empty() ? "unknown" : info.release.c_str();
  const char *model = info.model.empty() ? "unknown" : info.model.c_str();
  std::snprintf(g_OsText, sizeof g_OsText, "Linux:%s", release);
  std::snprintf(g_ModelText, sizeof g_ModelText, "%s", model);
  std::snprintf(g_SystemText, sizeof g_SystemText,
                "Linux %s\n"
                "Mac model: %s\n"
                "Physical memory: %llu\n"
                "CPU clock memory: %llu\n"
                "Number of CPUs: %u\n",
                release, g_ModelText, static_cast<unsigned long long>(info.physicalMemoryBytes),
                static_cast<unsigned long long>(info.cpuFrequencyHz), info.cpuCount);
}

// Concurrent first callers wait here until the buffers are filled; nothing writes them afterwards,
// so later reads need no lock.
void EnsureBuilt() { std::call_once(g_Built, SysInfo_Initialize); }

}  // namespace

const char *SysInfo_GetSystemInformation() {
  EnsureBuilt();
  return g_SystemText;
}

const char *SysInfo_GetOSInfo() {
  EnsureBuilt();
  return g_OsText;
}

const char *SysInfo_GetModelName() {
  EnsureBuilt();
  return g_ModelText;
}

// Facts about the machine for the dump headers and the connection details: kernel
// release (uname), hardware model (DMI product name), physical memory, CPU count and clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct SystemInfo {
  std::string release;               // kernel release; empty when uname fails
  std::string model;                 // DMI product name; empty when unreadable
  uint64_t physicalMemoryBytes = 0;  // 64-bit: machines have more than 4 GiB
  uint64_t cpuFrequencyHz = 0;       // first "cpu MHz" of /proc/cpuinfo; 0 when absent
  unsigned cpuCount = 0;             // processors listed in /proc/cpuinfo (online count as fallback)
};

// Where the readings come from; tests point them at files of their own.
struct SystemInfoSources {
  const char *cpuinfoPath = "/proc/cpuinfo";
  const char *productNamePath = "/sys/class/dmi/id/product_name";
};

SystemInfo ReadSystemInfo(const SystemInfoSources &sources = {});

// Parsers of /proc/cpuinfo text.
uint64_t CpuInfoFrequencyHz(std::string_view cpuinfo);
unsigned CpuInfoProcessorCount(std::string_view cpuinfo);

}  // namespace platform

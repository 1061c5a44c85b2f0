/*
 * Collects machine facts from uname, sysconf and two text files named by the caller.
 * ReadSystemInfo fills one result field by field, and a source that fails leaves its field empty
 * or 0, so callers get a partial result rather than an error. The cpuinfo text is read once and
 * passed to both parsers, which share ForEachCpuInfoField to walk its lines.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Longest text kept from a firmware file: the model ends up in a 128-byte field.
constexpr size_t kMaxFileText = 256;

std::string ReadSmallFile(const char *path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit sets the stream's fail state but still counts here: gcount says
  // how many bytes arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Streams until end of file instead of asking for the size first, because files under /proc report
// a size of 0.
std::string ReadWholeFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Firmware strings are outside input: keep printable ASCII only, without the line end.
std::string CleanFirmwareText(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\n' || c == '\0') break;
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn(key, value) for each "key : value" line.
template <typename Fn>
void ForEachCpuInfoField(std::string_view text, Fn &&fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves the text empty, which ends the loop after that line.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!fn(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)))) return;
  }
}

}  // namespace

uint64_t CpuInfoFrequencyHz(std::string_view cpuinfo) {
  uint64_t hz = 0;
  ForEachCpuInfoField(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "cpu MHz") return true;
    std::string v(value);
    char *end = nullptr;
    double mhz = std::strtod(v.c_str(), &end);
    // "2400.000" gives 2400000000. The upper bound keeps the product below 1e13, well inside the
    // range of llround; text that is no number leaves 0.
    if (end != v.c_str() && std::isfinite(mhz) && mhz > 0 && mhz < 1e7) hz = static_cast<uint64_t>(std::llround(mhz * 1e6));
    return false;
  });
  return hz;
}

unsigned CpuInfoProcessorCount(std::string_view cpuinfo) {
  unsigned count = 0;
  ForEachCpuInfoField(cpuinfo, [&](std::string_view key, std::string_view) {
    if (key == "processor") ++count;
    return true;
  });
  return count;
}

SystemInfo ReadSystemInfo(const SystemInfoSources &sources) {
  SystemInfo info;
  struct utsname u {};
  if (uname(&u) == 0) info.release = u.release;
  info.model = CleanFirmwareText(ReadSmallFile(sources.productNamePath, kMaxFileText));

  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, hence the sign checks. Both factors are widened before
  // multiplying.
  if (pages > 0 && pageSize > 0) info.physicalMemoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);

  std::string cpuinfo = ReadWholeFile(sources.cpuinfoPath);
  info.cpuFrequencyHz = CpuInfoFrequencyHz(cpuinfo);
  info.cpuCount = CpuInfoProcessorCount(cpuinfo);
  if (info.cpuCount == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    info.cpuCount = online > 0 ? static_cast<unsigned>(online) : 0;
  }
  return info;
}

}  // namespace platform

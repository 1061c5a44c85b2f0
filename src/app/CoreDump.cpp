#include "app/CoreDump.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/DumpScrambler.h"
#include "app/LogStore.h"
#include "app/SysInfo.h"

namespace {

constexpr char kProduct[] = "Zozaveriru";
constexpr char kVersionMajor[] = "9";
constexpr char kVersionMinor[] = "6";
constexpr char kVersionBuild[] = "4436";

constexpr char kEndOfStartup[] = "******END OF STARTUP*******\n";
constexpr char kEndOfCoreDump[] = "******END OF COREDUMP*******\n";
constexpr char kEndOfLastCall[] = "******END OF LASTCALL*******\n";
constexpr char kSeparator[] = "-----\n";

// Largest body: every store slot and every call slot full (383 characters) and the markers.
constexpr size_t kMaxLine = kLogLineSize - 1;
constexpr size_t kMaxBody = (kLogTabLines + kCallTabLines) * kMaxLine + sizeof kEndOfStartup +
                            sizeof kEndOfCoreDump + sizeof kEndOfLastCall;
// Version and date lines plus the 2048-byte system information.
constexpr size_t kMaxMemoryHeader = 4096;

constexpr size_t kConfDirSize = 1024;
constexpr size_t kPathSize = kConfDirSize + 64;

std::mutex g_DumpMutex;
// MemoryCoreDump's text: header and body. Only MemoryCoreDump writes it, so a file or
// clipboard dump on another thread never changes a text the page code is still reading.
char dbgtab[kMaxMemoryHeader + kMaxBody];
// Snapshot of the log store taken at the start of a dump (under the dump mutex).
char dbgtab2[kLogTabLines][kLogLineSize];
// Output staging for the scrambled file body (under the dump mutex).
char g_FileChunk[64 * 1024];

char g_ConfDir[kConfDirSize];
std::atomic<DebugClipboardWriter *> g_ClipboardWriter{nullptr};
std::atomic<CoreDumpCloseStartedFn> g_CloseStarted{nullptr};
std::atomic<CoreDumpStopPointFn> g_StopPoint{nullptr};

struct tm LocalNow() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

// --- Body ---------------------------------------------------------------------------

// Emits the body in order: start-up lines, the ring (only past 4096 lines), the call lines,
// with the three markers. ReadLog/ReadCall return the slot's text (scratch may hold it).
template <typename ReadLog, typename ReadCall, typename Sink>
void EmitBody(uint64_t lineCount, ReadLog readLog, ReadCall readCall, Sink &sink) {
  char scratch[kLogLineSize];
  // Each slot on a line of its own, for support to read: a text written without a line end
  // gets one here (at most 382 characters then, so a line stays within kMaxLine).
  auto emitLine = [&](const char *line) {
    size_t n = strnlen(line, kMaxLine);
    if (n == 0) return;
    sink(line, n);
    if (line[n - 1] != '\n') sink("\n", 1);
  };
  for (unsigned s = kLogKeptLines; s < static_cast<unsigned>(kLogTabLines); ++s) emitLine(readLog(s, scratch));
  if (lineCount > static_cast<uint64_t>(kLogKeptLines)) {
    sink(kEndOfStartup, sizeof kEndOfStartup - 1);
    unsigned first = static_cast<unsigned>(lineCount & 0xFFF);
    for (unsigned i = 0; i < static_cast<unsigned>(kLogKeptLines); ++i) emitLine(readLog((first + i) & 0xFFF, scratch));
  }
  sink(kEndOfCoreDump, sizeof kEndOfCoreDump - 1);
  for (unsigned s = 0; s < static_cast<unsigned>(kCallTabLines); ++s) emitLine(readCall(s, scratch));
  sink(kEndOfLastCall, sizeof kEndOfLastCall - 1);
}

// Snapshot of the store (under the dump mutex); returns the line count it belongs to.
uint64_t TakeSnapshot() {
  uint64_t count = g_LogInd.load(std::memory_order_relaxed);
  for (unsigned s = 0; s < static_cast<unsigned>(kLogTabLines); ++s) LogReadSlot(s, dbgtab2[s]);
  return count;
}

template <typename Sink>
void EmitSnapshotBody(uint64_t lineCount, Sink &sink) {
  EmitBody(
      lineCount, [](unsigned s, char *) -> const char * { return dbgtab2[s]; },
      [](unsigned s, char *scratch) -> const char * {
        LogReadCallSlot(s, scratch);
        return scratch;
      },
      sink);
}

// --- Files --------------------------------------------------------------------------

class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (ok_ && n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok_ = false;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void Write(const char *text) { Write(text, strlen(text)); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
};

// Scrambles body pieces through a staging buffer into the file.
class ScrambledFileSink {
 public:
  ScrambledFileSink(FdWriter &out, char *buffer, size_t capacity) : out_(out), buf_(buffer), cap_(capacity) {}
  void operator()(const char *data, size_t n) {
    while (n > 0) {
      size_t take = std::min(n, cap_ - used_);
      scrambler_.Scramble(data, buf_ + used_, take);
      used_ += take;
      data += take;
      n -= take;
      if (used_ == cap_) Flush();
    }
  }
  void Flush() {
    out_.Write(buf_, used_);
    used_ = 0;
  }

 private:
  FdWriter &out_;
  DumpScrambler scrambler_;
  char *buf_;
  size_t cap_;
  size_t used_ = 0;
};

// Builds "<conf dir><name>" into path; false when no directory is set or it does not fit.
bool DumpPath(const char *confDir, const char *name, char (&path)[kPathSize]) {
  if (confDir[0] == '\0') return false;
  int n = std::snprintf(path, sizeof path, "%s%s", confDir, name);
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

int CreateDumpFile(const char *path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

void WriteVersionLine(FdWriter &out) {
  char line[128];
  std::snprintf(line, sizeof line, "%s version %s.%s.%s\n", kProduct, kVersionMajor, kVersionMinor, kVersionBuild);
  out.Write(line);
}

// Keeps at most four dumps of the kind, so that there are five once the new one is written;
// the names carry the time, so the first by name is the oldest.
void RotateDumps(const char *confDir, const char *pattern) {
  DIR *dir = opendir(confDir);
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    if (fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + 4 < names.size(); ++i) {
    char path[kPathSize];
    if (DumpPath(confDir, names[i].c_str(), path)) ::unlink(path);
  }
}

// Crash path: no mutex, no shared buffer; reads the live store and streams to the file.
void WriteCrashDump(int code, const siginfo_t *info, const char *text) {
  struct tm t = LocalNow();
  char name[64];
  std::snprintf(name, sizeof name, "AutomaticCoreDump%04d%02d%02d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min);
  char path[kPathSize];
  if (!DumpPath(g_ConfDir, name, path)) return;
  int fd = CreateDumpFile(path);
  if (fd < 0) return;
  FdWriter out(fd);
  WriteVersionLine(out);
  char line[160];
  std::snprintf(line, sizeof line, "Dumped at %02d:%02d on %02d-%02d-%04d\n", t.tm_hour, t.tm_min, t.tm_mday,
                t.tm_mon + 1, t.tm_year + 1900);
  out.Write(line);
  out.Write(SysInfo_GetSystemInformation());
  if (code == kCoreDumpCrashReportCode && text) {
    out.Write(text);
  } else {
    std::snprintf(line, sizeof line, "Exception Core dump : signal : %d, code %d @ 0x%lx\n", info ? info->si_signo : 0,
                  info ? info->si_code : 0, info ? reinterpret_cast<unsigned long>(info->si_addr) : 0ul);
    out.Write(line);
  }
  out.Write(kSeparator);

  char chunk[1024];
  ScrambledFileSink sink(out, chunk, sizeof chunk);
  EmitBody(
      g_LogInd.load(std::memory_order_relaxed), [](unsigned s, char *) -> const char * { return g_LogTab[s]; },
      [](unsigned s, char *) -> const char * { return g_CallTab[s]; }, sink);
  sink.Flush();
  ::close(fd);
}

// Writes header + scrambled snapshot body; the caller holds the dump mutex.
int WriteFileDump(const char *name, const char *datedLineFormat, const char *reason) {
  char path[kPathSize];
  if (!DumpPath(g_ConfDir, name, path)) return -1;
  int fd = CreateDumpFile(path);
  if (fd < 0) return -1;
  struct tm t = LocalNow();
  FdWriter out(fd);
  WriteVersionLine(out);
  char line[160];
  std::snprintf(line, sizeof line, datedLineFormat, t.tm_hour, t.tm_min, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  out.Write(line);
  out.Write(SysInfo_GetSystemInformation());
  if (reason) out.Write(reason);
  out.Write(kSeparator);

  uint64_t count = TakeSnapshot();
  ScrambledFileSink sink(out, g_FileChunk, sizeof g_FileChunk);
  EmitSnapshotBody(count, sink);
  sink.Flush();
  bool ok = out.ok();
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

// "Dumped at" line of the clipboard and memory forms: plain numbers, no padding.
std::string UnpaddedDumpedAt() {
  struct tm t = LocalNow();
  char line[128];
  std::snprintf(line, sizeof line, "Dumped at %d:%d on %d-%d-%d\n", t.tm_hour, t.tm_min, t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900);
  return line;
}

std::string CompactVersionLine() {
  return std::string(kProduct) + "version " + kVersionMajor + "." + kVersionMinor + "." + kVersionBuild + "\n";
}

void AppendHex(std::string &out, const unsigned char *data, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
}

}  // namespace

void CoreDump_SetConfDirectory(const char *path) {
  std::lock_guard<std::mutex> lock(g_DumpMutex);
  size_t n = path ? strnlen(path, sizeof g_ConfDir - 2) : 0;
  std::memcpy(g_ConfDir, path ? path : "", n);
  if (n > 0 && g_ConfDir[n - 1] != '/') g_ConfDir[n++] = '/';
  g_ConfDir[n] = '\0';
}

void CoreDump_SetClipboardWriter(DebugClipboardWriter *writer) { g_ClipboardWriter.store(writer); }

void CoreDump_SetStopPoint(CoreDumpCloseStartedFn closeStarted, CoreDumpStopPointFn returnToStopPoint) {
  g_CloseStarted.store(closeStarted);
  g_StopPoint.store(returnToStopPoint);
}

void CoreDumpHandler(int code, const siginfo_t *info, const char *text) {
  if (code != 0 || info != nullptr) {
    CoreDumpCloseStartedFn closeStarted = g_CloseStarted.load();
    CoreDumpStopPointFn stopPoint = g_StopPoint.load();
    if (closeStarted && stopPoint && closeStarted()) {
      stopPoint();
      _exit(0);  // the stop point does not return; end as it would
    }
    WriteCrashDump(code, info, text);
    _exit(255);
  }

  std::lock_guard<std::mutex> lock(g_DumpMutex);
  struct tm t = LocalNow();
  char name[64];
  std::snprintf(name, sizeof name, "CoreDump%04d%02d%02d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min);
  WriteFileDump(name, "Dumped at %02d:%02d on %02d-%02d-%04d\n", "Manual or watchdog core dump\n");
}

int CoreDump5(int disconnection) {
  std::lock_guard<std::mutex> lock(g_DumpMutex);
  if (g_ConfDir[0] == '\0') return -1;
  RotateDumps(g_ConfDir, disconnection ? "CoreDumpDisconnect*.log" : "CoreDumpCall*.log");
  char name[64];
  std::snprintf(name, sizeof name, disconnection ? "CoreDumpDisconnect%08ld.log" : "CoreDumpCall%08ld.log",
                static_cast<long>(time(nullptr)));
  return WriteFileDump(name, "Disconnection Core Dumped at %02d:%02d on %02d-%02d-%04d\n", nullptr);
}

int WindowCoreDumpHandler(const void *bytes, int length) {
  DebugClipboardWriter *writer = g_ClipboardWriter.load();
  if (!writer) return -1;

  std::string text;
  if (!bytes) {
    std::lock_guard<std::mutex> lock(g_DumpMutex);
    text = CompactVersionLine() + UnpaddedDumpedAt() + SysInfo_GetSystemInformation() + kSeparator;
    uint64_t count = TakeSnapshot();
    text.reserve(text.size() + 2 * (kLogKeptLines + kCallTabLines) * 64);
    DumpScrambler scrambler;
    auto hexSink = [&](const char *data, size_t n) {
      unsigned char chunk[kLogLineSize];
      while (n > 0) {
        size_t take = std::min(n, sizeof chunk);
        scrambler.Scramble(data, chunk, take);
        AppendHex(text, chunk, take);
        data += take;
        n -= take;
      }
    };
    EmitSnapshotBody(count, hexSink);
  } else {
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    text = "Mediadump " + CompactVersionLine() + UnpaddedDumpedAt() + kSeparator;
    text.reserve(text.size() + 2 * n);
    AppendHex(text, static_cast<const unsigned char *>(bytes), n);
  }
  writer->DebugWindowCopyToClipBoard(text);
  return 0;
}

const char *MemoryCoreDump(unsigned int *length) {
  std::lock_guard<std::mutex> lock(g_DumpMutex);
  std::string header = CompactVersionLine() + UnpaddedDumpedAt() + SysInfo_GetSystemInformation();
  size_t used = std::min(header.size(), kMaxMemoryHeader);
  std::memcpy(dbgtab, header.data(), used);
  uint64_t count = TakeSnapshot();
  auto memorySink = [&](const char *data, size_t n) {
    size_t take = std::min(n, sizeof dbgtab - used);
    std::memcpy(dbgtab + used, data, take);
    used += take;
  };
  EmitSnapshotBody(count, memorySink);
  if (length) *length = static_cast<unsigned int>(used);
  return dbgtab;
}

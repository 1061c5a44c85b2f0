#include "app/CoreDump.h"

#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <sys/prctl.h>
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

// What the crash path needs, prepared outside any signal handler: the handler only formats
// into fixed buffers and writes (no locale, time-zone or allocator calls).
struct CrashPrepared {
  char sysInfo[2048];
  char buildId[2 * 64 + 1];
  long utcOffset;  // seconds east of UTC when prepared
};
CrashPrepared g_Crash;
std::atomic<bool> g_CrashPrepared{false};
std::atomic<int> g_NoticeFd{-1};
constexpr int kBacktraceFrames = 64;
// Name of the last file dump (under the dump mutex).
char g_LastDumpName[64];

// Appends text and numbers to a fixed buffer; async-signal-safe.
class Text {
 public:
  Text(char *buffer, size_t capacity) : buf_(buffer), cap_(capacity) { buf_[0] = '\0'; }
  Text &Add(const char *s) {
    while (*s && len_ + 1 < cap_) buf_[len_++] = *s++;
    buf_[len_] = '\0';
    return *this;
  }
  Text &Num(long long v, int width = 0) {
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) Add("-");
    for (int i = n; i < width; ++i) Add("0");
    char one[2] = {0, 0};
    while (n > 0) {
      one[0] = digits[--n];
      Add(one);
    }
    return *this;
  }
  Text &Hex(unsigned long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    char one[2] = {0, 0};
    while (n > 0) {
      one[0] = digits[--n];
      Add(one);
    }
    return *this;
  }
  const char *c_str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char *buf_;
  size_t cap_;
  size_t len_ = 0;
};

struct Civil {
  long long year;
  int month, day, hour, minute, second;
};

// Calendar date and time of `t` shifted by `offset` seconds, without the C library's time
// zone code (usable in a signal handler).
Civil CivilOf(long long t, long offset) {
  long long s = t + offset;
  long long days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  long long rest = s - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  // Days since 1970-01-01 to year, month, day (proleptic Gregorian calendar).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// The build id note of the program itself, as hexadecimal text.
int FindBuildId(struct dl_phdr_info *info, size_t, void *out) {
  if (info->dlpi_name && info->dlpi_name[0] != '\0') return 0;  // the program comes first, unnamed
  auto *text = static_cast<char *>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char *p = reinterpret_cast<const char *>(info->dlpi_addr + ph.p_vaddr);
    const char *end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto *n = reinterpret_cast<const ElfW(Nhdr) *>(p);
      const char *name = p + sizeof(ElfW(Nhdr));
      const char *desc = name + ((n->n_namesz + 3) & ~3u);
      if (desc + n->n_descsz > end) break;
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
        Text t(text, 2 * 64 + 1);
        for (unsigned k = 0; k < n->n_descsz && k < 64; ++k) {
          const auto b = static_cast<unsigned char>(desc[k]);
          char pair[3] = {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xF], 0};
          t.Add(pair);
        }
        return 1;
      }
      p = desc + ((n->n_descsz + 3) & ~3u);
    }
  }
  return 1;
}

void PrepareCrashPath() {
  std::snprintf(g_Crash.sysInfo, sizeof g_Crash.sysInfo, "%s", SysInfo_GetSystemInformation());
  std::snprintf(g_Crash.buildId, sizeof g_Crash.buildId, "unknown");
  dl_iterate_phdr(FindBuildId, g_Crash.buildId);
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  g_Crash.utcOffset = t.tm_gmtoff;
  // The first backtrace loads the unwinder: done here, not in the handler.
  void *frames[4];
  backtrace(frames, 4);
  g_CrashPrepared.store(true);
}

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

// Deletes the oldest dump of the kind when five or more are there, so that a folder of five
// stays at five once the new one is written; the names carry the time, so the first by name
// is the oldest. One file at most per dump: dumps a user or a tool left there beyond five are
// not swept away all at once.
void RotateDumps(const char *confDir, const char *pattern) {
  DIR *dir = opendir(confDir);
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    if (fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  if (names.size() >= 5) {
    char path[kPathSize];
    if (DumpPath(confDir, names.front().c_str(), path)) ::unlink(path);
  }
}

// The reason line: the fault address only for a signal the kernel raised for a fault;
// a signal another process sent names its sender instead.
void CrashReason(Text &line, const siginfo_t *info) {
  const int signo = info ? info->si_signo : 0;
  const int code = info ? info->si_code : 0;
  line.Add("Exception Core dump : signal : ").Num(signo).Add(", code ").Num(code);
  const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE || signo == SIGTRAP;
  if (info && code > 0 && fault)
    line.Add(" @ 0x").Hex(reinterpret_cast<unsigned long>(info->si_addr));
  else if (info && code <= 0)
    line.Add(", sent by pid ").Num(info->si_pid);
  line.Add("\n");
}

// Crash path: runs in the signal handler. No mutex, no shared buffer, no allocation: it
// formats into stack buffers, reads the live store and streams to the file.
void WriteCrashDump(int code, const siginfo_t *info, const char *text) {
  const bool prepared = g_CrashPrepared.load();
  const Civil t = CivilOf(static_cast<long long>(time(nullptr)), prepared ? g_Crash.utcOffset : 0);
  char nameBuffer[64];
  Text name(nameBuffer, sizeof nameBuffer);
  name.Add("AutomaticCoreDump").Num(t.year, 4).Num(t.month, 2).Num(t.day, 2).Num(t.hour, 2).Num(t.minute, 2).Add(".log");
  char threadName[17] = {};
  prctl(PR_GET_NAME, threadName, 0, 0, 0);

  char pathBuffer[kPathSize];
  Text path(pathBuffer, sizeof pathBuffer);
  path.Add(g_ConfDir).Add(name.c_str());
  int fd = g_ConfDir[0] != '\0' ? CreateDumpFile(path.c_str()) : -1;
  if (fd >= 0) {
    FdWriter out(fd);
    char lineBuffer[256];
    Text version(lineBuffer, sizeof lineBuffer);
    version.Add(kProduct).Add(" version ").Add(kVersionMajor).Add(".").Add(kVersionMinor).Add(".").Add(kVersionBuild).Add("\n");
    out.Write(version.c_str());
    Text dated(lineBuffer, sizeof lineBuffer);
    dated.Add("Dumped at ").Num(t.hour, 2).Add(":").Num(t.minute, 2).Add(" on ").Num(t.day, 2).Add("-").Num(t.month, 2).Add("-").Num(t.year, 4).Add("\n");
    out.Write(dated.c_str());
    if (prepared) out.Write(g_Crash.sysInfo);
    if (code == kCoreDumpCrashReportCode && text) {
      out.Write(text);
    } else {
      Text reason(lineBuffer, sizeof lineBuffer);
      CrashReason(reason, info);
      out.Write(reason.c_str());
    }
    Text thread(lineBuffer, sizeof lineBuffer);
    thread.Add("Thread : ").Add(threadName).Add("\n");
    out.Write(thread.c_str());
    Text build(lineBuffer, sizeof lineBuffer);
    build.Add("Build id : ").Add(prepared ? g_Crash.buildId : "unknown").Add("\n");
    out.Write(build.c_str());
    if (prepared) {
      void *frames[kBacktraceFrames];
      int n = backtrace(frames, kBacktraceFrames);
      out.Write("Backtrace :\n");
      // Writes straight to the file, one frame a line, without allocating.
      if (n > 0) backtrace_symbols_fd(frames, n, fd);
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
  // One line for whoever looks at the start-up log first.
  const int noticeFd = g_NoticeFd.load();
  if (noticeFd >= 0) {
    char noticeBuffer[256];
    Text notice(noticeBuffer, sizeof noticeBuffer);
    notice.Add("ERROR_OXMAIN : crash : signal ").Num(info ? info->si_signo : 0).Add(" in thread ").Add(threadName);
    notice.Add(", dump ").Add(fd >= 0 ? name.c_str() : "not written").Add("\n");
    FdWriter(noticeFd).Write(notice.c_str(), notice.size());
  }
}

// Writes header + scrambled snapshot body; the caller holds the dump mutex.
int WriteFileDump(const char *name, const char *datedLineFormat, const char *reason, bool exclusive = false) {
  char path[kPathSize];
  if (!DumpPath(g_ConfDir, name, path)) return -1;
  int fd = exclusive ? ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : CreateDumpFile(path);
  if (fd < 0) return exclusive && errno == EEXIST ? -2 : -1;
  std::snprintf(g_LastDumpName, sizeof g_LastDumpName, "%s", name);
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
  if (!g_CrashPrepared.load()) PrepareCrashPath();
  size_t n = path ? strnlen(path, sizeof g_ConfDir - 2) : 0;
  std::memcpy(g_ConfDir, path ? path : "", n);
  if (n > 0 && g_ConfDir[n - 1] != '/') g_ConfDir[n++] = '/';
  g_ConfDir[n] = '\0';
}

void CoreDump_PrepareCrashPath() {
  std::lock_guard<std::mutex> lock(g_DumpMutex);
  if (!g_CrashPrepared.load()) PrepareCrashPath();
}

void CoreDump_SetCrashNotice(int fd) { g_NoticeFd.store(fd); }

std::string CoreDump_LastDumpName() {
  std::lock_guard<std::mutex> lock(g_DumpMutex);
  return g_LastDumpName;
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
  const char *prefix = disconnection ? "CoreDumpDisconnect" : "CoreDumpCall";
  const long now = static_cast<long>(time(nullptr));
  // Named to the second: a second dump within the same second gets "_01", "_02"... so none
  // overwrites another, and the names still sort by time.
  for (int n = 0; n < 100; ++n) {
    char name[64];
    if (n == 0)
      std::snprintf(name, sizeof name, "%s%08ld.log", prefix, now);
    else
      std::snprintf(name, sizeof name, "%s%08ld_%02d.log", prefix, now, n);
    int rc = WriteFileDump(name, "Disconnection Core Dumped at %02d:%02d on %02d-%02d-%04d\n", nullptr, true);
    if (rc != -2) return rc;
  }
  return -1;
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

// Diagnostic dumps: the log store written out with a short plain header for support.
//
//   CoreDumpHandler        "CoreDump<time>.log" on request or at a watchdog alarm,
//                          "AutomaticCoreDump<time>.log" after a crash (then the process ends)
//   CoreDump5              rotating "CoreDumpDisconnect<secs>.log" / "CoreDumpCall<secs>.log"
//   WindowCoreDumpHandler  header, "-----", then the body as hexadecimal text, for the clipboard
//   MemoryCoreDump         header and plain body in memory, for the page
//
// The body of the files and of the clipboard text is scrambled (DumpScrambler.h); the
// in-memory form is not. Dumps may start on several threads at once: one dump mutex
// serialises them, except the crash path, which never takes it (it reads the live store
// and writes straight to its file, and the process ends right after).
#pragma once

#include <csignal>
#include <string>

// The code the crash reporter passes together with its report text.
constexpr int kCoreDumpCrashReportCode = 12345678;

// code 0 with null info and text: manual or watchdog dump; returns to the caller.
// code kCoreDumpCrashReportCode with a report text, or a signal's info: crash dump, then the
// process ends with status 255 -- unless the close of the client has started, in which case
// control goes back to start-up's stop point and no dump is written.
void CoreDumpHandler(int code, const siginfo_t *info, const char *text);

// disconnection 1: at a lost connection; 0: at the end of a call. Keeps at most five files
// of each kind. Returns 0 when the file was written, -1 when it could not be.
int CoreDump5(int disconnection);

// bytes null: the full dump, scrambled; otherwise the given bytes as they are (media dump).
// Hands the text to the GUI manager's clipboard writer. Returns 0 when handed over, -1 when
// no writer is installed.
int WindowCoreDumpHandler(const void *bytes, int length);

// Header and plain body; the length goes through `length` when not null. The text stays
// valid until the next MemoryCoreDump (other dump kinds do not touch it).
const char *MemoryCoreDump(unsigned int *length);

// --- Wiring done once by start-up -------------------------------------------------

// The bundle's Resources/Conf directory, where dump files go (with or without the final
// "/"). Until it is set, no dump file is written. The first call also prepares what the
// crash path needs (system information, build id, time offset, the unwinder), so that the
// signal handler never has to.
void CoreDump_SetConfDirectory(const char *path);

// Prepares the crash path alone (done by the first CoreDump_SetConfDirectory too); start-up
// calls it with the crash handler, whether or not a dump folder was found.
void CoreDump_PrepareCrashPath();

// Where a crash dump writes one line naming the signal, the thread and the dump file (the
// start-up log); -1: nowhere. Written from the crash path, so it is a plain descriptor.
void CoreDump_SetCrashNotice(int fd);

// Name of the last dump file written by CoreDumpHandler or CoreDump5 (empty: none yet).
std::string CoreDump_LastDumpName();

// Implemented by the GUI manager: puts the text on the system clipboard on the main thread
// (and tells the user); may be called from any thread.
class DebugClipboardWriter {
 public:
  virtual ~DebugClipboardWriter() = default;
  virtual void DebugWindowCopyToClipBoard(const std::string &text) = 0;
};
// Null removes it.
void CoreDump_SetClipboardWriter(DebugClipboardWriter *writer);

// closeStarted: whether the close of the client has started. returnToStopPoint: goes back
// to the main function's stop point and does not return. Both are called from the crash
// path, so they must be async-signal-safe. Without them a crash always writes its dump.
using CoreDumpCloseStartedFn = bool (*)();
using CoreDumpStopPointFn = void (*)();
void CoreDump_SetStopPoint(CoreDumpCloseStartedFn closeStarted, CoreDumpStopPointFn returnToStopPoint);

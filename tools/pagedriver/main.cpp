// pagedriver: plays a script against the client's control channel and prints every status.
//
//   pagedriver [--decimal] SCRIPT -- PROGRAM [ARGS...]   spawn the client
//   pagedriver [--decimal] --attach WRITE_FD READ_FD SCRIPT
//
// Script, one step per line ('#' starts a comment line):
//   send XML        the command wrapped in a JSON string
//   sendbare XML    the command as bare XML
//   sendhex HEX     raw bytes (broken frames, a zero-length frame: 00000000)
//   expect REGEX    wait for a status matching REGEX (looking first at those that came
//                   during sleep and waitfile); its first group, if it has one, replaces
//                   "{1}" in later steps
//   timeout MS      deadline of the following expect and exit steps (default 5000)
//   close           end the client's input
//   exit CODE       wait for the spawned client to exit with CODE
//   sleep MS        pause
//   signal FILE     create FILE (another driver may wait for it)
//   waitfile FILE   wait, up to the timeout, until FILE exists
// Every status is printed ("status: ...") as it arrives, whatever step is running.
// Exit status: 0 when every step held, 1 at the first that did not, 2 on bad usage.
// SIGTERM (and SIGINT, unless it was ignored when the driver started) ends the client's
// input as a closed page does, waits for the client to end, prints "interrupted" and exits
// with 130.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"

using namespace pagedriver;

namespace {

volatile sig_atomic_t g_interrupted = 0;
int g_clientInput = -1;
int g_devNull = -1;

void OnInterrupt(int) {
  g_interrupted = 1;
  // The client's input is replaced by /dev/null (dup2 may be called here): the client reads
  // the end of its input, and the driver's descriptor stays valid for its own close.
  if (g_clientInput >= 0 && g_devNull >= 0) dup2(g_devNull, g_clientInput);
}

// Without SA_RESTART, so a wait in progress returns and the script stops at once.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  if (before.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
}

int Usage() {
  std::cerr << "usage: pagedriver [--decimal] SCRIPT -- PROGRAM [ARGS...]\n"
               "       pagedriver [--decimal] --attach WRITE_FD READ_FD SCRIPT\n";
  return 2;
}

bool ParseHex(const std::string &hex, std::string &out) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char *end = nullptr;
    std::string byte = digits.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end != '\0') return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Framing framing = Framing::FourByte;
  int i = 1;
  int attachW = -1, attachR = -1;
  if (i < argc && std::string(argv[i]) == "--decimal") {
    framing = Framing::Decimal;
    ++i;
  }
  if (i + 2 < argc && std::string(argv[i]) == "--attach") {
    attachW = std::atoi(argv[i + 1]);
    attachR = std::atoi(argv[i + 2]);
    i += 3;
  }
  if (i >= argc) return Usage();
  std::string scriptPath = argv[i++];
  std::unique_ptr<PageDriver> page;
  if (attachW >= 0) {
    page = PageDriver::Attach(attachW, attachR, framing);
  } else {
    if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc) return Usage();
    page = PageDriver::Spawn(std::vector<std::string>(argv + i + 1, argv + argc), framing);
  }
  if (!page) {
    std::cerr << "pagedriver: cannot start the client\n";
    return 1;
  }
  std::ifstream script(scriptPath);
  if (!script) {
    std::cerr << "pagedriver: cannot read " << scriptPath << "\n";
    return 2;
  }
  g_devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_clientInput = page->InputDescriptor();
  CatchInterrupts();
  auto interrupted = [&] {
    const int code = page->WaitExit(std::chrono::seconds(10));
    std::cout << "interrupted: the client's input ended" << (code >= 0 ? ", it exited with " + std::to_string(code) : "")
              << std::endl;
    return 130;
  };
  std::chrono::milliseconds timeout(5000);
  std::string line;
  int lineNo = 0;
  std::string captured;  // the first group of the last expect that had one
  auto fail = [&](const std::string &why) {
    if (g_interrupted) return interrupted();
    std::cout << "FAIL line " << lineNo << ": " << why << std::endl;
    return 1;
  };
  using Clock = std::chrono::steady_clock;
  auto until = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  };
  auto print = [](const std::string &status) { std::cout << "status: " << status << std::endl; };
  // Statuses read and printed during sleep and waitfile, for the next expect to look at.
  std::deque<std::string> unlooked;
  std::string broken;  // why the client's output cannot be read any more (found during a wait)
  // Reads and prints what arrives until `end`; returns early only once the output is broken.
  auto readUntil = [&](Clock::time_point end) {
    while (broken.empty()) {
      const auto left = until(end);
      if (left.count() <= 0) return;
      auto status = page->ReadStatus(left);
      if (!status) {
        if (page->LastError() != "timed out") broken = page->LastError();
        return;
      }
      print(*status);
      unlooked.push_back(*status);
    }
  };
  while (std::getline(script, line)) {
    if (g_interrupted) return interrupted();
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    for (size_t at; (at = arg.find("{1}")) != std::string::npos;) arg.replace(at, 3, captured);
    if (verb == "send" || verb == "sendbare") {
      if (!page->SendCommand(arg, verb == "send")) return fail("cannot write to the client");
    } else if (verb == "sendhex") {
      std::string bytes;
      if (!ParseHex(arg, bytes)) return fail("bad hex");
      if (!page->SendBytes(bytes)) return fail("cannot write to the client");
    } else if (verb == "expect") {
      std::regex pattern;
      try {
        pattern = std::regex(arg);
      } catch (const std::regex_error &) {
        return fail("bad pattern " + arg);
      }
      std::optional<std::string> hit;
      while (!hit && !unlooked.empty()) {
        if (std::regex_search(unlooked.front(), pattern)) hit = unlooked.front();
        unlooked.pop_front();
      }
      const auto deadline = Clock::now() + timeout;
      while (!hit) {
        if (!broken.empty()) return fail("no status matching " + arg + " (" + broken + ")");
        const auto left = until(deadline);
        if (left.count() <= 0) return fail("no status matching " + arg + " (timed out)");
        auto status = page->ReadStatus(left);
        if (!status) return fail("no status matching " + arg + " (" + page->LastError() + ")");
        print(*status);
        if (std::regex_search(*status, pattern)) hit = status;
      }
      std::smatch m;
      if (std::regex_search(*hit, m, pattern) && m.size() > 1) captured = m[1];
    } else if (verb == "timeout") {
      timeout = std::chrono::milliseconds(std::atoi(arg.c_str()));
    } else if (verb == "sleep") {
      const auto end = Clock::now() + std::chrono::milliseconds(std::atoi(arg.c_str()));
      readUntil(end);
      if (!g_interrupted) std::this_thread::sleep_until(end);  // the rest, when the output broke
    } else if (verb == "signal") {
      std::ofstream(arg).put('\n');
      if (!std::filesystem::exists(arg)) return fail("cannot create " + arg);
    } else if (verb == "waitfile") {
      const auto deadline = Clock::now() + timeout;
      while (!std::filesystem::exists(arg)) {
        if (g_interrupted) return interrupted();
        if (Clock::now() >= deadline) return fail("no file " + arg);
        const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        readUntil(next);
        std::this_thread::sleep_until(next);
      }
    } else if (verb == "close") {
      page->CloseInput();
    } else if (verb == "exit") {
      int code = page->WaitExit(timeout);
      if (code != std::atoi(arg.c_str())) return fail("client exit status " + std::to_string(code));
    } else {
      return fail("unknown step " + verb);
    }
  }
  if (g_interrupted) return interrupted();
  std::cout << "OK" << std::endl;
  return 0;
}

// The web page's side of the client's native-messaging channel: frames commands, reads
// the client's framed {"text":...} answers and waits for statuses. Written from the wire
// description alone; it shares no code with the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace pagedriver {

enum class Framing { FourByte, Decimal };

class PageDriver {
 public:
  // Starts `argv[0]` with its standard input and output connected to the driver.
  static std::unique_ptr<PageDriver> Spawn(const std::vector<std::string> &argv, Framing framing);
  // Uses given pipe ends: `toClient` is written, `fromClient` is read. The driver owns them.
  static std::unique_ptr<PageDriver> Attach(int toClient, int fromClient, Framing framing);
  ~PageDriver();

  // One command: wrapped in a JSON string (quotes, backslashes escaped) or sent bare.
  bool SendCommand(const std::string &xml, bool asJsonString = true);
  // One frame with any body, and raw bytes (for broken framing).
  bool SendFrame(const std::string &body);
  bool SendBytes(const std::string &bytes);
  // Ends the client's input (as the browser does when the page goes away).
  void CloseInput();
  // The descriptor the client's input is written to (-1 once closed), for a signal handler
  // that must end that input without the driver's help.
  int InputDescriptor() const { return toClient_; }

  // The next answer's XML text, or nothing at the deadline / end of the client's output /
  // on a malformed answer (see LastError).
  std::optional<std::string> ReadStatus(std::chrono::milliseconds timeout);
  // Reads statuses until one matches `pattern`; every status read is appended to `seen`.
  std::optional<std::string> WaitForStatus(const std::regex &pattern, std::chrono::milliseconds timeout,
                                           std::vector<std::string> *seen = nullptr);
  // Waits for a spawned client to exit; its exit status, or -1 at the deadline.
  int WaitExit(std::chrono::milliseconds timeout);

  const std::string &LastError() const { return error_; }

 private:
  PageDriver(int toClient, int fromClient, pid_t child, Framing framing);
  bool ReadExact(size_t n, std::string &out, std::chrono::steady_clock::time_point deadline);

  int toClient_;
  int fromClient_;
  pid_t child_;
  Framing framing_;
  std::string pending_;  // bytes read beyond the last answer
  std::string error_;
};

// {"text":"..."} -> the text, with every JSON escape undone; nothing when it is not that.
std::optional<std::string> DecodeAnswer(const std::string &json);
// The body of a command sent as a JSON string.
std::string EncodeJsonString(const std::string &xml);

// A copy of `program` installed as a bundle at `bundle` (Contents/MacOS with it, and
// Contents/Resources beside): the copy's path, which the driver then spawns.
std::filesystem::path InstallInBundle(const std::filesystem::path &program, const std::filesystem::path &bundle);
// Every driver in `pages` asks its client to close ("closedriver") and waits up to 10 s for
// it to end; then the drivers go.
void CloseAll(std::unique_ptr<PageDriver> *pages, size_t count);

}  // namespace pagedriver

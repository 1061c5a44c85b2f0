// plv_extparty: the far end of a call to the local service's external party.
//
//   plv_extparty --in PATH --out PATH [--report FILE] [--bind IPV4] [--packets N]
//                [--seconds S] [--controlling] [--dtls-client] [--wrong-fingerprint] [--hangup]
//
// Writes its parameters to --out (the service's "from" path), reads the client's from --in
// (the service's "to" path), runs ICE, DTLS and the test packets, writes its counters as JSON
// to --report, then hangs up (--hangup) or waits for the service's end of the call.
// Exit status: 0 when the packets went both ways, 1 otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ExtParty.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines of a file or FIFO, read without blocking.
class Lines {
 public:
  explicit Lines(std::string path) : path_(std::move(path)) {}
  ~Lines() {
    if (fd_ >= 0) close(fd_);
  }
  bool Next(std::string *line, Clock::time_point until) {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line->empty()) continue;
        return true;
      }
      if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char b[4096];
      const ssize_t n = fd_ >= 0 ? read(fd_, b, sizeof b) : -1;
      if (n > 0) {
        buf_.append(b, size_t(n));
        if (buf_.size() > 1 << 20) return false;
        continue;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// One line to a file (appended) or a FIFO (whose reader, the service, is there).
bool PutLine(const std::string &path, const std::string &line, Clock::time_point until) {
  int fd;
  while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600)) < 0) {
    if (errno != ENXIO || Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  const std::string text = line + "\n";
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> values;
  extparty::Options o;
  bool hangup = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--controlling") o.controlling = true;
    else if (a == "--dtls-client") o.dtlsClient = true;
    else if (a == "--wrong-fingerprint") o.wrongFingerprint = true;
    else if (a == "--hangup") hangup = true;
    else if (a.rfind("--", 0) == 0 && i + 1 < argc) values[a] = argv[++i];
    else return std::cerr << "unknown argument " << a << "\n", 2;
  }
  if (!values.count("--in") || !values.count("--out")) {
    std::cerr << "usage: plv_extparty --in PATH --out PATH [--report FILE] [--bind IPV4] [--packets N] "
                 "[--seconds S] [--controlling] [--dtls-client] [--wrong-fingerprint] [--hangup]\n";
    return 2;
  }
  if (values.count("--bind")) o.bindIp = values["--bind"];
  int seconds = 10;
  try {
    if (values.count("--packets")) o.packets = std::stoi(values["--packets"]);
    if (values.count("--seconds")) seconds = std::stoi(values["--seconds"]);
  } catch (const std::exception &) {
    return std::cerr << "bad number\n", 2;
  }
  if (o.packets < 0 || o.packets > 100000 || seconds < 1 || seconds > 600) return std::cerr << "out of range\n", 2;

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  extparty::Party party(o);
  std::string error;
  if (!party.Start(&error)) return std::cerr << error << "\n", 1;
  if (!PutLine(values["--out"], party.OwnParams(), deadline)) return std::cerr << "cannot write " << values["--out"] << "\n", 1;
  Lines in(values["--in"]);
  std::string line;
  bool ended = false;
  while (in.Next(&line, deadline)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("event")) {
      ended = true;  // the call ended before it began
      break;
    }
    if (!party.SetRemote(line, &error)) return std::cerr << error << "\n", 1;
    break;
  }
  auto endedLine = [](const std::string &text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.value("event", "") == "ended";
  };
  if (!ended) {
    // Until the packets went both ways, or the call ended under us.
    party.Run(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
              [&](const extparty::Report &r) {
                if (r.sent >= o.packets && r.intact >= o.packets) return true;
                while (!ended && in.Next(&line, Clock::now())) ended = endedLine(line);
                return ended;
              });
  }
  const extparty::Report r = party.GetReport();
  const nlohmann::json report = {{"selected", r.selected},     {"dtls", r.dtlsDone},       {"sent", r.sent},
                                 {"received", r.received},     {"intact", r.intact},       {"otherSsrc", r.otherSsrc},
                                 {"unprotectFailed", r.unprotectFailed}, {"stunAnswered", r.stunAnswered},
                                 {"stunRefused", r.stunRefused}};
  if (values.count("--report")) {
    const std::string tmp = values["--report"] + ".tmp";
    std::ofstream(tmp) << report.dump() << "\n";
    std::rename(tmp.c_str(), values["--report"].c_str());
  }
  std::cout << report.dump() << std::endl;
  if (hangup) {
    PutLine(values["--out"], "{\"event\":\"hangup\"}", Clock::now() + 2s);
  } else {
    // The client hangs up: the service says so.
    while (!ended && in.Next(&line, Clock::now() + std::chrono::seconds(seconds))) ended = endedLine(line);
  }
  return r.sent >= o.packets && r.intact >= o.packets ? 0 : 1;
}

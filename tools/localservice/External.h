// The file side of an external party: for each call with one, lines of JSON written to the
// party's "to" path and read from its "from" path, each a regular file or a FIFO.
//
// One thread ("lsvc-ext") does all the file I/O, so a FIFO without a reader or writer never
// blocks the service. The session desk calls in with the service lock held; the thread
// hands every complete line read to `deliver` with the service lock held, and never takes
// the service lock while holding its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace localservice {

// A user id whose calls reach an external party instead of a registered client.
struct ExternalParty {
  std::string uid;
  std::string toParty;    // the service writes the client's parameters here (file or FIFO)
  std::string fromParty;  // and reads the party's here
  uint32_t caps = 0x190D; // capabilities the caller is told
};

class ExternalDesk {
 public:
  // `deliver(link, line)` runs on the desk's thread with `serviceMu` held.
  using Deliver = std::function<void(uint64_t link, const std::string &line)>;
  ExternalDesk(std::mutex *serviceMu, Deliver deliver);
  ~ExternalDesk();
  ExternalDesk(const ExternalDesk &) = delete;
  ExternalDesk &operator=(const ExternalDesk &) = delete;
  void Stop();

  // ---- with the service lock held ----
  // A new exchange with `party`: the "from" path is read from its start. Returns its link.
  uint64_t Open(const ExternalParty &party);
  // Queues one line (a newline is added) for the "to" path.
  void Write(uint64_t link, const std::string &line);
  // Queues a last line; the link is closed once it is written (or after a second without
  // a reader), and nothing more is read from it.
  void Close(uint64_t link, const std::string &lastLine);

 private:
  struct Link {
    std::string toPath, fromPath;
    int outFd = -1, inFd = -1;
    std::string pending;  // not yet written
    std::string input;    // read, not yet a whole line
    bool closing = false;
    int64_t closeBy = 0;  // steady ms
    bool overflow = false;
  };
  void Loop();
  // One pass over a link with mu_ held: opens, writes, reads. Complete lines go to `lines`.
  void Step(uint64_t id, Link &l, std::vector<std::pair<uint64_t, std::string>> *lines);
  static void CloseFds(Link &l);

  std::mutex *const serviceMu_;
  Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Link> links_;  // guarded by mu_
  uint64_t next_ = 1;               // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace localservice

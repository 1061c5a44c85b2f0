/*
 * Runs one background thread that exchanges text lines with outside parties through pairs of
 * paths, each a FIFO or a regular file. Open, Write and Close only change the link table under mu_
 * and wake the thread; Step does the opening, writing and reading. Lines read in a pass are
 * gathered first and delivered after mu_ is released, under the service mutex. The lock order is
 * therefore service mutex before mu_, so a caller already holding the service mutex can use Open,
 * Write or Close.
 */
#include "localservice/External.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "localservice/Party.h"

namespace localservice {
namespace {

// Steady time, so a change of the wall clock cannot stretch or cut short a close deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsFifo(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

constexpr int kTickMs = 20;
constexpr int kCloseGraceMs = 1000;

}  // namespace

ExternalDesk::ExternalDesk(std::mutex *serviceMu, Deliver deliver)
    : serviceMu_(serviceMu), deliver_(std::move(deliver)) {
  thread_ = std::thread([this] { Loop(); });
}

ExternalDesk::~ExternalDesk() { Stop(); }

// The caller must not hold the service mutex: the join waits for a thread that may itself be
// waiting for it. Text still pending is dropped, and a second call finds nothing to join or close.
void ExternalDesk::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto &[id, l] : links_) CloseFds(l);
  links_.clear();
}

uint64_t ExternalDesk::Open(const ExternalParty &party) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_++;
  Link &l = links_[id];
  l.toPath = party.toParty;
  l.fromPath = party.fromParty;
  cv_.notify_all();
  return id;
}

void ExternalDesk::Write(uint64_t link, const std::string &line) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end() || it->second.closing) return;
  it->second.pending += line + "\n";
  cv_.notify_all();
}

// Queued text gets a grace period: closed at 5000 ms, a link goes once its text is written, or at
// the first pass from 6000 ms on.
void ExternalDesk::Close(uint64_t link, const std::string &lastLine) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end() || it->second.closing) return;
  if (!lastLine.empty()) it->second.pending += lastLine + "\n";
  it->second.closing = true;
  it->second.closeBy = NowMs() + kCloseGraceMs;
  cv_.notify_all();
}

// Resetting both to -1 makes a repeated call harmless and marks them for reopening.
void ExternalDesk::CloseFds(Link &l) {
  if (l.outFd >= 0) close(l.outFd);
  if (l.inFd >= 0) close(l.inFd);
  l.outFd = l.inFd = -1;
}

void ExternalDesk::Step(uint64_t id, Link &l, std::vector<std::pair<uint64_t, std::string>> *lines) {
  if (l.outFd < 0) {
    // A FIFO opens only once its reader is there (ENXIO until then); a file is made afresh.
    if (IsFifo(l.toPath)) {
      l.outFd = open(l.toPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      l.outFd = open(l.toPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
    }
  }
  while (l.outFd >= 0 && !l.pending.empty()) {
    const ssize_t n = write(l.outFd, l.pending.data(), l.pending.size());
    if (n > 0) {
      // A pipe may take only part: if 6 of 10 bytes go, the last 4 stay queued for the next write.
      l.pending.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // The reader went away: the signal is blocked on this thread; take it and reopen later.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      // Consumes the pending SIGPIPE without waiting; the unwritten text stays in pending for the
      // next reader.
      sigtimedwait(&pipe, nullptr, &zero);
      close(l.outFd);
      l.outFd = -1;
    }
    break;
  }
  if (l.closing) return;
  if (l.inFd < 0) {
    // A FIFO opened for reading and writing never reports an end when its writer closes.
    l.inFd = IsFifo(l.fromPath) ? open(l.fromPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                                : open(l.fromPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (l.inFd < 0 || l.overflow) return;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(l.inFd, buf, sizeof buf);
    // Zero or an error just ends this pass; the descriptor stays open, so data arriving later is
    // read on a following tick.
    if (n <= 0) break;
    l.input.append(buf, size_t(n));
    size_t nl;
    while ((nl = l.input.find('\n')) != std::string::npos) {
      std::string line = l.input.substr(0, nl);
      l.input.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines->push_back({id, std::move(line)});
    }
    // Complete lines are already taken out, so this measures only the unfinished tail.
    if (l.input.size() > kPartyLineMax) {
      // Handed on as it is, so that the reader names the fault; nothing more is read.
      lines->push_back({id, l.input.substr(0, kPartyLineMax + 1)});
      l.input.clear();
      l.overflow = true;
      break;
    }
  }
}

void ExternalDesk::Loop() {
  pthread_setname_np(pthread_self(), "lsvc-ext");
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    std::vector<std::pair<uint64_t, std::string>> lines;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Waking early or for no reason is harmless, since each pass looks at every link anyway.
      cv_.wait_for(lock, std::chrono::milliseconds(kTickMs));
      if (stopping_) return;
      const int64_t now = NowMs();
      for (auto it = links_.begin(); it != links_.end();) {
        Step(it->first, it->second, &lines);
        Link &l = it->second;
        if (l.closing && (l.pending.empty() || now >= l.closeBy)) {
          CloseFds(l);
          it = links_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (lines.empty()) continue;
    std::lock_guard<std::mutex> service(*serviceMu_);
    for (const auto &[id, line] : lines) {
      // A link closed meanwhile hands nothing on.
      bool open;
      {
        // Checked anew for each line, because delivering an earlier one may have closed this link;
        // mu_ is released before deliver_ so that it can call back into the desk.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = links_.find(id);
        open = it != links_.end() && !it->second.closing;
      }
      if (open) deliver_(id, line);
    }
  }
}

}  // namespace localservice

/*
 * Drives a client process over two pipes, as a browser page would. Spawn forks the client with the
 * pipes as its standard input and output, while Attach takes descriptors that are already open. A
 * command is quoted, given a length header and written in full. In the other direction ReadExact
 * collects bytes in pending_ until a whole header or body is there, and ReadStatus checks the
 * length and decodes the JSON. Failed reads leave their reason in error_. Closing the input comes
 * before waiting for the client, since end of input is what tells it that the page has gone.
 */
#include "PageDriver.h"
#include "StackDump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace pagedriver {

namespace {

// A pipe may take only part of the data, so the loop goes on from where write stopped and retries
// after a signal. A result of 0 counts as failure, because retrying it could loop forever.
bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC. The
// caller passes at most 0x10FFFF, the largest value a surrogate pair can form, so four bytes are
// enough.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits at position at, in either case: "00e9" gives 0xE9. When it returns
// false, v may hold a partial value and must not be used.
bool Hex4(const std::string &s, size_t at, uint32_t &v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

}  // namespace

// Adds the surrounding quotes and a backslash before each quote and backslash; other bytes pass
// unchanged. For example <a b="1"/> becomes "<a b=\"1\"/>".
std::string EncodeJsonString(const std::string &xml) {
  std::string out = "\"";
  for (char c : xml) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {
// A browser's JSON reader refuses a message that is not UTF-8: so does the page driver.
bool ValidUtf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives n, the number of continuation bytes that must follow, and the top bits
    // of the code point.
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, so that index must lie inside the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest code point that needs n continuation bytes, which refuses overlong
    // forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused as
    // well.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

// Accepts one exact shape, without spaces or further keys. The length test keeps head and tail
// from overlapping: the shortest valid answer, {"text":""}, has 11 characters and gives an empty
// string, which is different from no value.
std::optional<std::string> DecodeAnswer(const std::string &json) {
  if (!ValidUtf8(json)) return std::nullopt;
  static const std::string kHead = "{\"text\":\"";
  if (json.size() < kHead.size() + 2 || json.compare(0, kHead.size(), kHead) != 0 ||
      json.compare(json.size() - 2, 2, "\"}") != 0)
    return std::nullopt;
  std::string out;
  size_t end = json.size() - 2;
  for (size_t i = kHead.size(); i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x20) return std::nullopt;  // JSON strings hold no raw control characters
    if (c == '"') return std::nullopt;  // an unescaped quote ends the string early
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // A backslash right before the end would escape the closing quote, so the string would not be
    // finished.
    if (++i >= end) return std::nullopt;
    switch (json[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        // The digits cannot run past the text unnoticed: the closing quote that follows it is not
        // a hex digit, so Hex4 fails there.
        if (!Hex4(json, i + 1, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < end && json[i + 1] == '\\' && json[i + 2] == 'u') {
          uint32_t lo;
          if (Hex4(json, i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// An attached driver has child -1, which makes WaitExit return at once and the destructor skip the
// kill.
PageDriver::PageDriver(int toClient, int fromClient, pid_t child, Framing framing)
    : toClient_(toClient), fromClient_(fromClient), child_(child), framing_(framing) {}

// argv[0] must be a path, as execv does not search PATH. A program that cannot be run still yields
// a driver: the child exits with 127, which shows up as closed output and in WaitExit.
std::unique_ptr<PageDriver> PageDriver::Spawn(const std::vector<std::string> &argv, Framing framing) {
  if (argv.empty()) return nullptr;
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other clients spawned later. One that inherited
  // the write end would hold this client's input open after CloseInput. The copies made by dup2 do
  // not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    // Unlike exit, this neither runs the parent's exit handlers nor flushes stdio buffers copied
    // by fork.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] open, reading would not report the
  // end of the client's output.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  // Applies to the whole process. Writing to a client that has gone then fails with EPIPE, and
  // SendBytes returns false instead of the signal ending the driver.
  signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<PageDriver>(new PageDriver(in[1], out[0], pid, framing));
}

std::unique_ptr<PageDriver> PageDriver::Attach(int toClient, int fromClient, Framing framing) {
  signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<PageDriver>(new PageDriver(toClient, fromClient, -1, framing));
}

// Closing both pipes first gives the client its end of input, then it has 2 s to exit. If WaitExit
// has already collected it, child_ is -1 and nothing is left to do.
PageDriver::~PageDriver() {
  CloseInput();
  if (fromClient_ >= 0) close(fromClient_);
  if (child_ > 0 && WaitExit(std::chrono::milliseconds(2000)) == -1) {
    // A program that does not end once its page has gone is hung: keep the evidence.
    for (pid_t pid : ProcessTree(child_))
      PrintStacks(pid, "still running 2 s after its page closed; killing it");
    kill(child_, SIGKILL);
    // Collects the killed process so that it does not remain as a zombie.
    waitpid(child_, nullptr, 0);
  }
}

bool PageDriver::SendBytes(const std::string &bytes) {
  return toClient_ >= 0 && WriteAll(toClient_, bytes.data(), bytes.size());
}

// The header is the body length, either as four bytes in the machine's own byte order or as five
// decimal digits: a body of 300 bytes gets "00300".
bool PageDriver::SendFrame(const std::string &body) {
  std::string head;
  if (framing_ == Framing::FourByte) {
    int32_t len = static_cast<int32_t>(body.size());
    head.assign(reinterpret_cast<const char *>(&len), 4);
  } else {
    // 99999 is the most that five digits can express.
    if (body.size() > 99999) return false;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", body.size());
    head.assign(digits, 5);
  }
  return SendBytes(head + body);
}

bool PageDriver::SendCommand(const std::string &xml, bool asJsonString) {
  return SendFrame(asJsonString ? EncodeJsonString(xml) : xml);
}

void PageDriver::CloseInput() {
  if (toClient_ >= 0) close(toClient_);
  // Marks the input as closed, so a second call, such as the destructor's, does not close a
  // descriptor number that may be in use again.
  toClient_ = -1;
}

// Hands over n bytes once pending_ holds them; bytes beyond n stay for the next call. On failure
// nothing is removed, so a later call can continue. Data already buffered is returned even after
// the deadline.
bool PageDriver::ReadExact(size_t n, std::string &out, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "timed out";
      return false;
    }
    pollfd p{fromClient_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error_ = "timed out";
      return false;
    }
    char buf[8192];
    ssize_t k = read(fromClient_, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      error_ = "client output closed";
      return false;
    }
    pending_.append(buf, static_cast<size_t>(k));
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<std::string> PageDriver::ReadStatus(std::chrono::milliseconds timeout) {
  // One deadline covers header and body together.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string head, body;
  size_t headLen = framing_ == Framing::FourByte ? 4 : 5;
  if (!ReadExact(headLen, head, deadline)) return std::nullopt;
  long len;
  if (framing_ == Framing::FourByte) {
    int32_t v;
    std::memcpy(&v, head.data(), 4);
    len = v;
  } else {
    for (char c : head) {
      if (c < '0' || c > '9') {
        error_ = "bad length digits";
        return std::nullopt;
      }
    }
    // The digit check above means stol cannot throw here, and base 10 ignores the leading zeros:
    // "00042" is 42.
    len = std::stol(head);
  }
  if (len <= 0 || len > 1024 * 1024) {
    error_ = "bad answer length " + std::to_string(len);
    return std::nullopt;
  }
  if (!ReadExact(static_cast<size_t>(len), body, deadline)) {
    pending_.insert(0, head);  // a frame cut by the deadline is read whole next time
    return std::nullopt;
  }
  auto text = DecodeAnswer(body);
  if (!text) error_ = "malformed answer: " + body;
  return text;
}

// Statuses that do not match are consumed, and can be found afterwards only in seen, which also
// receives the matching one. Each read gets just the time that is left, and a failed or malformed
// read ends the wait. The pattern may match anywhere in the text.
std::optional<std::string> PageDriver::WaitForStatus(const std::regex &pattern, std::chrono::milliseconds timeout,
                                                     std::vector<std::string> *seen) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "timed out";
      return std::nullopt;
    }
    auto status = ReadStatus(left);
    if (!status) return std::nullopt;
    if (seen != nullptr) seen->push_back(*status);
    if (std::regex_search(*status, pattern)) return status;
  }
}

// Polls every 5 ms and checks at least once, even with a zero timeout. A client ended by a signal
// gives 128 plus its number, so SIGKILL gives 137. Without a child the result is -1.
int PageDriver::WaitExit(std::chrono::milliseconds timeout) {
  if (child_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child_, &status, WNOHANG);
    if (r == child_) {
      // The system may reuse a collected pid, so it must not be waited for or killed again.
      child_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Existing directories are accepted, but copy_file throws when the target file already exists, so
// each bundle needs a fresh location.
std::filesystem::path InstallInBundle(const std::filesystem::path &program, const std::filesystem::path &bundle) {
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  std::filesystem::create_directories(bundle / "Contents/Resources");
  const std::filesystem::path copy = bundle / "Contents/MacOS" / program.filename();
  std::filesystem::copy_file(program, copy);
  return copy;
}

// Works through the array one page at a time and skips empty slots, so the waits add up. A client
// still running after its 10 s is left to the destructor, which closes its pipes, waits 2 s more
// and then kills it.
void CloseAll(std::unique_ptr<PageDriver> *pages, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!pages[i]) continue;
    pages[i]->SendCommand("<closedriver/>");
    pages[i]->WaitExit(std::chrono::seconds(10));
    pages[i].reset();
  }
}

}  // namespace pagedriver

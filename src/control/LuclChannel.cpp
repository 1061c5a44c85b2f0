#include "control/LuclChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "app/LogStore.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"
#include "platform/Thread.h"

#include "app/MessageTypes.h"
#include "app/OxboEngine.h"

#define LUCL_DEFAULT_POST Oxbo_SendMessage

namespace {

constexpr int kLuclSMId = 2;
constexpr int kGlobalSMId = 0;
constexpr int kErrorBadCommand = 5;
constexpr int kErrorNotVerified = 6;
// The page's side of native messaging accepts answers of up to 1 MiB.
constexpr size_t kAnswerMax = 1024 * 1024;
constexpr size_t kDecimalAnswerMax = 99999;

std::atomic<int> g_InputFd{0};
std::atomic<int> g_OutputFd{1};
std::atomic<luclPostFn> g_Post{LUCL_DEFAULT_POST};

// The answers on their way to the page, written by the writer thread in the order queued.
// The lock also guards the channel's existence for senders: the stop clears ServerContext
// under it, so a sender on another thread never queues into a channel being freed.
struct AnswerQueue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::string> frames;
  size_t bytes = 0;
  bool stopping = false;  // the writer finishes what is queued, then ends
  bool overflowed = false;
};
// Never destroyed: a sender may still come by while the process exits.
AnswerQueue &Answers() {
  static AnswerQueue *q = new AnswerQueue();
  return *q;
}
constexpr int kWriterGiveUpMs = 1000;

int Post(int dest, int message, const void *payload, int length) {
  luclPostFn post = g_Post.load();
  return post != nullptr ? post(dest, message, payload, length) : -1;
}

// Reads exactly n bytes unless the input ends, fails or the channel is stopped; returns the
// count read. A pipe delivers large bodies in pieces: a short read is not the end.
size_t ReadFull(luclServerContext_t *ctx, int fd, char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx->wakeFd[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got;
    }
    if (fds[1].revents != 0 || ctx->stop.load()) return got;
    ssize_t k = read(fd, buf + got, n - got);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return got;
    got += static_cast<size_t>(k);
  }
  return got;
}

// Writes one frame on the (non-blocking) output. While stopping, a page that takes nothing
// for a second is given up on, so the stop never hangs on it.
bool WriteFrame(int fd, const char *buf, size_t n) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (n > 0) {
    ssize_t k = write(fd, buf, n);
    if (k > 0) {
      buf += k;
      n -= static_cast<size_t>(k);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(Answers().lock);
      stopping = Answers().stopping;
    }
    if (stopping && std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(kWriterGiveUpMs))
      return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

void *AnswerWriter(void *) {
  AnswerQueue &q = Answers();
  const int fd = g_OutputFd.load();
  bool broken = false;
  std::unique_lock<std::mutex> g(q.lock);
  for (;;) {
    q.cv.wait(g, [&] { return !q.frames.empty() || q.stopping; });
    if (q.frames.empty()) break;
    std::string frame = std::move(q.frames.front());
    q.frames.pop_front();
    q.bytes -= frame.size();
    if (broken) continue;
    g.unlock();
    if (!WriteFrame(fd, frame.data(), frame.size())) {
      LogWriteText("ERROR_OXLUCL : SendAnswer : write failed");
      broken = true;  // the rest is dropped: a frame cut in the middle cannot be resumed
    }
    g.lock();
  }
  return nullptr;
}
// Five characters as a decimal count: leading blanks skipped, stops at the first non-digit.
int DecimalLength(const char *field) {
  int i = 0;
  while (i < 5 && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\r' ||
                   field[i] == '\v' || field[i] == '\f'))
    ++i;
  int v = 0;
  for (; i < 5 && field[i] >= '0' && field[i] <= '9'; ++i) v = v * 10 + (field[i] - '0');
  return v;
}

// Drops the quotes of a JSON string literal and undoes \\ and \" (in place); any other
// body stays as it is.
void UnwrapJsonString(char *body, size_t len) {
  if (len < 2 || body[0] != '"' || body[len - 1] != '"') return;
  size_t w = 0;
  for (size_t r = 1; r < len - 1; ++r) {
    if (body[r] == '\\' && r + 1 < len - 1 && (body[r + 1] == '\\' || body[r + 1] == '"')) ++r;
    body[w++] = body[r];
  }
  body[w] = '\0';
}

void SendError(int code) {
  msg_Lucl_t answer;
  std::memset(&answer, 0, sizeof answer);
  answer.type = lucl_Error;
  answer.body.error.code = code;
  answer.uniqId = 1;
  char text[64];
  if (xml2char(text, sizeof text, &answer) == 0) sendanswer(text);
}

bool PassesGate(const luclServerContext_t *ctx, const msg_Lucl_t &rec) {
  if (static_cast<unsigned>(rec.type) < 20u) return true;
  if (ctx->verified.load()) return true;
  return rec.type == lucl_Set && static_cast<unsigned>(rec.body.set.attribute) <= 9u;
}

// A header copy that never reaches LuclSM would be lost with the record.
void ReleaseUnpostedCommand(msg_Lucl_t *rec) {
  if (rec->type == lucl_ControlCall && rec->body.controlcall.node == lucl_ShareRemote &&
      (rec->body.controlcall.value == lucl_LoadURL || rec->body.controlcall.value == lucl_SaveURL)) {
    std::free(rec->body.controlcall.ptr.header);
    rec->body.controlcall.ptr.header = nullptr;
  }
}

struct ReaderBuffers {
  char body[kLuclBodyMax + 1];
  msg_Lucl_t rec;
};

}  // namespace

std::atomic<int> extensionprotocol{kLuclFourByteFraming};
std::atomic<luclServerContext_t *> ServerContext{nullptr};

void setextensionprotocol(int value) { extensionprotocol.store(value); }

void websocketSetChannelFds(int inputFd, int outputFd) {
  g_InputFd.store(inputFd);
  g_OutputFd.store(outputFd);
}

void websocketSetPoster(luclPostFn post) { g_Post.store(post != nullptr ? post : LUCL_DEFAULT_POST); }

namespace {

// Bytes of the well-formed UTF-8 character at p (1 to 4), or 0 when none starts there. A NUL
// is never a continuation byte, so the text's end stops the look-ahead.
size_t Utf8CharLength(const unsigned char *p) {
  const auto cont = [](unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(p[1], lo, hi) && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return cont(p[1], lo, hi) && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Texts from peers and the service may hold bytes that are not UTF-8; a browser's JSON
// reader refuses such an answer and closes the port. Each of them goes out as U+FFFD.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

size_t lucl_JsonEscapedLength(const char *text) {
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0;) {
    const size_t length = Utf8CharLength(p);
    if (length == 0) {
      n += sizeof kReplacement - 1;
      ++p;
      continue;
    }
    if (*p == '"' || *p == '\\' || *p == '\t' || *p == '\n' || *p == '\r') {
      n += 2;
    } else if (*p < 0x20) {
      n += 6;  // \u00XX
    } else {
      n += length;
    }
    p += length;
  }
  return n;
}

void lucl_JsonEscapeAppend(const char *text, char *out) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    const size_t length = Utf8CharLength(p);
    if (length == 0) {
      std::memcpy(out, kReplacement, sizeof kReplacement - 1);
      out += sizeof kReplacement - 1;
      continue;
    }
    if (length > 1) {
      std::memcpy(out, p, length);
      out += length;
      p += length - 1;
      continue;
    }
    switch (*p) {
      case '"': *out++ = '\\'; *out++ = '"'; break;
      case '\\': *out++ = '\\'; *out++ = '\\'; break;
      case '\t': *out++ = '\\'; *out++ = 't'; break;
      case '\n': *out++ = '\\'; *out++ = 'n'; break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      default:
        if (*p < 0x20) {
          // Any other control character would make the JSON invalid and cost us the port.
          *out++ = '\\'; *out++ = 'u'; *out++ = '0'; *out++ = '0';
          *out++ = kHex[*p >> 4];
          *out++ = kHex[*p & 0xF];
        } else {
          *out++ = static_cast<char>(*p);
        }
    }
  }
}

void sendanswer(const char *xml) {
  if (ServerContext.load() == nullptr || xml == nullptr) return;
  size_t jsonLen = lucl_JsonEscapedLength(xml) + 11;
  bool fourByte = extensionprotocol.load() == kLuclFourByteFraming;
  if (jsonLen > (fourByte ? kAnswerMax : kDecimalAnswerMax)) {
    LogWrite("ERROR_OXLUCL : SendAnswer : too long : %d", static_cast<int>(jsonLen));
    return;
  }
  // Length field (4 bytes or 5 digits), then {"text":"...escaped..."}.
  size_t headLen = fourByte ? 4 : 5;
  std::string frame(headLen + jsonLen, '\0');
  char *json = frame.data() + headLen;
  std::memcpy(json, "{\"text\":\"", 9);
  lucl_JsonEscapeAppend(xml, json + 9);
  std::memcpy(json + jsonLen - 2, "\"}", 2);
  if (fourByte) {
    int32_t len = static_cast<int32_t>(jsonLen);
    std::memcpy(frame.data(), &len, 4);
  } else {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(jsonLen));
    std::memcpy(frame.data(), digits, 5);
  }
  LogWrite("INFO_OXLUCL : SendAnswer:%s", xml);
  AnswerQueue &q = Answers();
  std::lock_guard<std::mutex> g(q.lock);
  luclServerContext_t *ctx = ServerContext.load();
  if (ctx == nullptr || q.stopping || q.overflowed) return;
  if (q.frames.size() >= kLuclAnswerQueueFrames || q.bytes + frame.size() > kLuclAnswerQueueBytes) {
    // The page stopped reading: end its session as its end of input would.
    q.overflowed = true;
    LogWrite("ERROR_OXLUCL : SendAnswer : page not reading, %d answers waiting : input closed",
             static_cast<int>(q.frames.size()));
    ctx->stop.store(1);
    char one = 1;
    (void)!write(ctx->wakeFd[1], &one, 1);
    return;
  }
  q.bytes += frame.size();
  q.frames.push_back(std::move(frame));
  q.cv.notify_one();
}

void websocketSendStatus(msg_Lucl_t *status) {
  if (status == nullptr) {
    LogWriteText("INFO_OXLUCL : websocketSendStatus message NULL, end");
    return;
  }
  if (status->type == lucl_VerifiedUser && status->body.verifieduser.value == lucl_OK) {
    // Under the queue's lock: the channel may be stopped on another thread meanwhile.
    std::lock_guard<std::mutex> g(Answers().lock);
    if (luclServerContext_t *ctx = ServerContext.load()) ctx->verified.store(1);
  }
  std::string xml;
  if (xml2string(xml, status) != 0) return;
  sendanswer(xml.c_str());
}

void *websocketServer(void *context) {
  auto *ctx = static_cast<luclServerContext_t *>(context);
  LogWriteText("INFO_OXLUCL : websocketServer : start");
  // Allocated once for the thread's life and reused for every frame.
  std::unique_ptr<ReaderBuffers> buffers(new ReaderBuffers);
  char *body = buffers->body;
  msg_Lucl_t *rec = &buffers->rec;
  const int in = g_InputFd.load();
  // A post waiting for room in the engine's ring ends when the channel is stopped: the stop
  // may come from the engine thread, which alone makes room.
  OxboEngine_SetWaitAbortFlag(&ctx->stop);

  while (!ctx->stop.load()) {
    bool fourByte = extensionprotocol.load() == kLuclFourByteFraming;
    char field[5];
    size_t fieldLen = fourByte ? 4 : 5;
    if (ReadFull(ctx, in, field, fieldLen) < fieldLen) {
      LogWriteText("INFO_OXLUCL : websocketServer : input closed");
      break;
    }
    int length;
    if (fourByte) {
      int32_t v;
      std::memcpy(&v, field, 4);
      length = v;
    } else {
      length = DecimalLength(field);
    }
    LogWrite("INFO_OXLUCL : websocketServer : waiting for %d bytes", length);
    if (length == 0) {
      LogWriteText("INFO_OXLUCL : websocketServer : input closed 2");
      break;
    }
    if (length < 0) {
      // Nothing tells where the next frame starts: the stream cannot be followed any more.
      LogWrite("ERROR_OXLUCL : websocketServer : negative length %d : input closed", length);
      break;
    }
    if (length > kLuclBodyMax) {
      // Too long for the body buffer: skip the body and answer as for bad input.
      size_t left = static_cast<size_t>(length);
      bool whole = true;
      while (left > 0 && whole) {
        size_t chunk = left < sizeof buffers->body ? left : sizeof buffers->body;
        whole = ReadFull(ctx, in, body, chunk) == chunk;
        left -= chunk;
      }
      if (!whole) {
        LogWriteText("INFO_OXLUCL : websocketServer : input closed 2");
        break;
      }
      SendError(kErrorBadCommand);
      continue;
    }
    if (ReadFull(ctx, in, body, static_cast<size_t>(length)) < static_cast<size_t>(length)) {
      LogWriteText("INFO_OXLUCL : websocketServer : input closed 2");
      break;
    }
    body[length] = '\0';
    UnwrapJsonString(body, static_cast<size_t>(length));
    LogWrite("INFO_OXLUCL : websocketServer : command received :%s", lucl_MaskSecrets(body).c_str());

    // A fresh record per command: nothing of an earlier command reaches LuclSM.
    std::memset(rec, 0, sizeof *rec);
    rec->uniqId = 1;
    if (char2xml(rec, body) != 0) {
      ReleaseUnpostedCommand(rec);
      SendError(kErrorBadCommand);
      continue;
    }
    if (!PassesGate(ctx, *rec)) {
      ReleaseUnpostedCommand(rec);
      SendError(kErrorNotVerified);
      continue;
    }
    if (Post(kLuclSMId, MSG_LUCL_GETCMD, rec, static_cast<int>(sizeof *rec)) != 0) {
      ReleaseUnpostedCommand(rec);
    }
    if (rec->type == lucl_CloseDriver) {
      ctx->stop.store(1);
      break;
    }
  }
  Post(kGlobalSMId, MSG_CLOSE_REZUZUZ, nullptr, 0);
  return nullptr;
}

int websocketServerStartThread() {
  LogWriteText("INFO_OXLUCL : websocketServerStartThread start");
  if (ServerContext.load() != nullptr) return 0;
  auto *ctx = new (std::nothrow) luclServerContext_t();
  if (ctx == nullptr || pipe2(ctx->wakeFd, O_CLOEXEC) != 0) {
    delete ctx;
    LogWriteText("ERROR_OXLUCL : websocketServerStartThread : Error malloc");
    return -1;
  }
  // A page that closed its end must not kill the client on our next answer.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  // The writer waits for the page with poll, never inside write.
  const int out = g_OutputFd.load();
  const int flags = fcntl(out, F_GETFL);
  if (flags >= 0) fcntl(out, F_SETFL, flags | O_NONBLOCK);
  {
    AnswerQueue &q = Answers();
    std::lock_guard<std::mutex> g(q.lock);
    q.frames.clear();
    q.bytes = 0;
    q.stopping = false;
    q.overflowed = false;
  }
  if (platform::StartNamedPthread(&ctx->writer, "luclwriter", AnswerWriter, nullptr) != 0) {
    close(ctx->wakeFd[0]);
    close(ctx->wakeFd[1]);
    delete ctx;
    LogWriteText("ERROR_OXLUCL : websocketServerStartThread : Error malloc");
    return -1;
  }
  ServerContext.store(ctx);
  if (platform::StartNamedPthread(&ctx->thread, "luclreader", websocketServer, ctx) != 0) {
    {
      std::lock_guard<std::mutex> g(Answers().lock);
      ServerContext.store(nullptr);
      Answers().stopping = true;
    }
    Answers().cv.notify_one();
    pthread_join(ctx->writer, nullptr);
    close(ctx->wakeFd[0]);
    close(ctx->wakeFd[1]);
    delete ctx;
    LogWriteText("ERROR_OXLUCL : websocketServerStartThread : Error malloc");
    return -1;
  }
  return 0;
}

int websocketServerStopThread() {
  LogWriteText("INFO_OXLUCL : websocketServerStopThread");
  // One stopper per channel: the main thread and LuclSM's destructor may both ask.
  static std::atomic<luclServerContext_t *> stopping{nullptr};
  luclServerContext_t *ctx = ServerContext.load();
  luclServerContext_t *none = nullptr;
  if (ctx == nullptr || !stopping.compare_exchange_strong(none, ctx)) return 0;
  ctx->stop.store(1);
  // Wake a reader that waits for input; it then leaves and posts the close as on every road.
  char one = 1;
  (void)!write(ctx->wakeFd[1], &one, 1);
  pthread_join(ctx->thread, nullptr);
  // From here on a sender finds no channel; the writer delivers what is queued and ends.
  {
    std::lock_guard<std::mutex> g(Answers().lock);
    ServerContext.store(nullptr);
    Answers().stopping = true;
  }
  Answers().cv.notify_one();
  pthread_join(ctx->writer, nullptr);
  const int out = g_OutputFd.load();
  const int flags = fcntl(out, F_GETFL);
  if (flags >= 0) fcntl(out, F_SETFL, flags & ~O_NONBLOCK);
  close(ctx->wakeFd[0]);
  close(ctx->wakeFd[1]);
  delete ctx;
  stopping.store(nullptr);
  return 0;
}

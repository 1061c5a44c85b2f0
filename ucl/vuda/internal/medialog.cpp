/*
 * Collects binary log records in two chunk buffers that take turns. The record builders assemble a
 * record on the stack and pass it to MediaLog_Write, which reserves space with one
 * compare-and-swap on g_State and then copies. Closing a chunk parks new writers, waits for copies
 * under way, publishes the chunk through g_Prev, opens the other buffer and may append the closed
 * one to the whole log. MediaLog_Walk reads the bytes back, using MediaLog_TagForm to find where
 * each record ends.
 */
#include "vuda/internal/medialog.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

uint8_t g_MediaLogTabChunk[2][MEDIALOG_CHUNK_SIZE];
uint8_t g_MediaLogTab[MEDIALOG_WHOLE_REPORT_MAX + 512];
std::atomic<uint32_t> g_MediaLogInd{0};  // whole-log length

// Writer state in one word, so that the chunk and the index a writer reserves always
// belong together: bit 63 = current chunk, bits 32-62 = records started in it, bits 0-31
// = write index. kClosing parks writers (index beyond the limit) while a chunk is closed.
std::atomic<uint64_t> g_State{0};
constexpr uint64_t kClosing = 0xFFFFFFFFull;
constexpr uint64_t kStarted1 = 1ull << 32;
// Records finished per chunk; the closer waits until it equals the started count.
std::atomic<uint32_t> g_Done[2];

// The chunk closed last: bit 31 = chunk, bits 0-30 = length.
std::atomic<uint32_t> g_Prev{0};

std::mutex g_ControlLock;  // header, rotation and VUDA_BuildStartupLog may meet

// Wraps every 65.536 seconds, so a reader can only order records by differences shorter than that.
inline uint16_t Time16() { return static_cast<uint16_t>(VUDA_TimeNowMs()); }

inline void PutTime(uint8_t *p, uint16_t t) {
  p[0] = static_cast<uint8_t>(t);
  p[1] = static_cast<uint8_t>(t >> 8);
}

// Parks the writers, waits for the records under way in the current chunk and returns it
// with its length. The caller sets the next state.
void CloseCurrent(int &chunk, uint32_t &len) {
  // The exchange stops new reservations and yields the final index and count in one step. No
  // record can therefore be added after the count that the wait below relies on.
  const uint64_t old = g_State.exchange(kClosing, std::memory_order_acq_rel);
  if (old == kClosing) {  // never happens under g_ControlLock; keep the chunk empty if it does
    chunk = 0;
    len = 0;
    return;
  }
  chunk = static_cast<int>(old >> 63);
  const uint32_t started = static_cast<uint32_t>((old >> 32) & 0x7FFFFFFF);
  len = static_cast<uint32_t>(old);
  while (g_Done[chunk].load(std::memory_order_acquire) != started) std::this_thread::yield();
  // Reset here, while no writer can reach the chunk, so that its count starts level with the
  // started count of 0 when the chunk is opened again.
  g_Done[chunk].store(0, std::memory_order_relaxed);
}

// Storing only the chunk bit also sets the write index and the started count to 0.
void Open(int chunk) { g_State.store(static_cast<uint64_t>(chunk) << 63, std::memory_order_release); }

}  // namespace

// Reserving raises index and started count together: a 20-byte record at index 100 moves the index
// to 120 and the count up by one. The copy then needs no lock, as no other writer gets those
// bytes. Every successful reservation must reach the g_Done increment, or the next close waits
// forever.
int MediaLog_Write(const uint8_t *record, uint32_t len) {
  if (len == 0 || len > MEDIALOG_RECORD_MAX) return -1;
  uint64_t cur = g_State.load(std::memory_order_relaxed);
  for (;;) {
    // Tested again after each failed swap, since `cur` then holds the new state. A start at 65535
    // plus 512 bytes ends at 66047, within the 66048-byte chunk.
    if (static_cast<uint32_t>(cur) > MEDIALOG_CHUNK_LAST_START) return 0;  // full or closing: lost
    if (g_State.compare_exchange_weak(cur, cur + len + kStarted1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      break;
  }
  const int chunk = static_cast<int>(cur >> 63);
  std::memcpy(g_MediaLogTabChunk[chunk] + static_cast<uint32_t>(cur), record, len);
  // Release pairs with the closer's acquire load, so the record's bytes are visible once the
  // counts match.
  g_Done[chunk].fetch_add(1, std::memory_order_release);
  return 1;
}

int MediaLog_WriteEvent(uint8_t tag, const void *data, uint32_t len) {
  if (len > MEDIALOG_RECORD_MAX - 3) return -1;
  uint8_t rec[MEDIALOG_RECORD_MAX];
  rec[0] = tag;
  PutTime(rec + 1, Time16());
  if (len) std::memcpy(rec + 3, data, len);
  return MediaLog_Write(rec, len + 3);
}

int MediaLog_WriteText(uint8_t tag, const char *text) {
  if (text == nullptr) return 0;
  // The count has to fit one byte. A text of 300 characters is logged as its first 44, and one of
  // exactly 256 is not logged.
  const uint32_t n = static_cast<uint32_t>(std::strlen(text) % 256);
  if (n == 0) return 0;
  uint8_t rec[4 + 255];
  rec[0] = tag;
  PutTime(rec + 1, Time16());
  rec[3] = static_cast<uint8_t>(n);
  std::memcpy(rec + 4, text, n);
  return MediaLog_Write(rec, n + 4);
}

int MediaLog_WriteDigest(uint8_t tag, const char *text) {
  // Unlike MediaLog_WriteText, a null text still produces a record.
  if (text == nullptr) text = "";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text), std::strlen(text), md);
  static const char kHex[] = "0123456789abcdef";
  uint8_t rec[4 + 2 * SHA_DIGEST_LENGTH];
  rec[0] = tag;
  PutTime(rec + 1, Time16());
  // 0x28 is 40, two hex characters for each of the 20 digest bytes. MediaLog_Walk stops at a
  // digest record with any other count.
  rec[3] = 0x28;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    rec[4 + 2 * i] = static_cast<uint8_t>(kHex[md[i] >> 4]);
    rec[5 + 2 * i] = static_cast<uint8_t>(kHex[md[i] & 15]);
  }
  return MediaLog_Write(rec, sizeof rec);
}

int MediaLog_WriteShort(uint8_t subTag, uint8_t value) {
  const uint8_t rec[4] = {MEDIALOG_TAG_EXTENDED, 0x02, subTag, value};
  return MediaLog_Write(rec, sizeof rec);
}

// Pieces hold 254 bytes because the length byte also counts the piece byte. 600 bytes become
// pieces of 254, 254 and 92, with indexes 0 to 2 in the low four bits; `group` must leave those
// bits clear. Anything beyond 16 pieces (4064 bytes) is dropped. The result counts pieces lost to
// a full chunk too.
int MediaLog_WriteBlob(uint8_t group, const uint8_t *data, uint32_t len) {
  int pieces = 0;
  uint8_t rec[3 + 254];
  for (uint32_t off = 0; off < len && pieces < 16; off += 254, ++pieces) {
    const uint32_t n = (len - off < 254) ? len - off : 254;
    rec[0] = MEDIALOG_TAG_EXTENDED;
    rec[1] = static_cast<uint8_t>(n + 1);
    rec[2] = static_cast<uint8_t>(pieces | group);
    std::memcpy(rec + 3, data + off, n);
    MediaLog_Write(rec, n + 3);
  }
  return pieces;
}

void VUDA_LogEvent(const uint8_t *data, int length) {
  if (data == nullptr || length <= 0) return;
  const uint32_t n = length > 255 ? 255u : static_cast<uint32_t>(length);
  uint8_t rec[2 + 255];
  rec[0] = MEDIALOG_TAG_EXTENDED;
  rec[1] = static_cast<uint8_t>(n);
  std::memcpy(rec + 2, data, n);
  MediaLog_Write(rec, n + 2);
}

void VUDA_LogErrorString(const char *text) {
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  // The length byte covers the sub-tag and the two time bytes as well, which leaves 255 - 3
  // characters.
  if (n > 252) n = 252;
  uint8_t rec[5 + 252];
  rec[0] = MEDIALOG_TAG_EXTENDED;
  rec[1] = static_cast<uint8_t>(n + 3);
  rec[2] = 0x20;
  PutTime(rec + 3, Time16());
  std::memcpy(rec + 5, text, n);
  MediaLog_Write(rec, static_cast<uint32_t>(n + 5));
}

void OxMedia_LogStrEntry(uint8_t tag, const char *text) { MediaLog_WriteText(tag, text); }

// Writes no log record, only VudaParams. Each call renews lastTime, even for a kind the switch
// does not know.
void VUDA_LogHAPEvent(int kind, int value, const char *text) {
  VudaParams.hap.lastTime = static_cast<uint32_t>(VUDA_TimeWallMs());
  switch (kind) {
    case VUDA_HAPEVENT_START:
      VudaParams.hap.startTime = VudaParams.hap.lastTime;
      break;
    case VUDA_HAPEVENT_RESULT:
      VudaParams.hap.result = static_cast<uint8_t>(value);
      break;
    case VUDA_HAPEVENT_NOANSWER:
      VudaParams.hap.noAnswer = 1;
      break;
    case VUDA_HAPEVENT_TEXT:
      if (text) {
        std::strncpy(VudaParams.hap.text, text, sizeof VudaParams.hap.text - 1);
        VudaParams.hap.text[sizeof VudaParams.hap.text - 1] = '\0';
      }
      break;
    default:
      break;
  }
}

// A port or status of -1, or a null string, keeps the value from an earlier call, so one proxy
// attempt can be reported in steps. The time is always renewed.
void VUDA_LogProxyEvent(const char *host, int port, const char *text, int status) {
  VudaParams.proxy.time = static_cast<uint32_t>(VUDA_TimeWallMs());
  if (status != -1) VudaParams.proxy.status = static_cast<uint16_t>(status);
  if (port != -1) VudaParams.proxy.port = static_cast<uint16_t>(port);
  if (host) {
    std::strncpy(VudaParams.proxy.host, host, sizeof VudaParams.proxy.host - 1);
    VudaParams.proxy.host[sizeof VudaParams.proxy.host - 1] = '\0';
  }
  if (text) {
    std::strncpy(VudaParams.proxy.text, text, sizeof VudaParams.proxy.text - 1);
    VudaParams.proxy.text[sizeof VudaParams.proxy.text - 1] = '\0';
  }
}

int VUDA_GetMediaStats(const uint8_t **out) {
  if (out) *out = g_MediaLogTab;
  // Acquire pairs with the release store in MediaLog_CloseChunk: the bytes below this length have
  // been copied.
  const uint32_t n = g_MediaLogInd.load(std::memory_order_acquire);
  return static_cast<int>(n > MEDIALOG_WHOLE_REPORT_MAX ? MEDIALOG_WHOLE_REPORT_MAX : n);
}

int VUDA_GetMediaStatsChunk(const uint8_t **out) {
  const uint32_t prev = g_Prev.load(std::memory_order_acquire);
  if (out) *out = g_MediaLogTabChunk[prev >> 31];
  return static_cast<int>(prev & 0x7FFFFFFF);
}

void MediaLog_Reset(void) {
  std::lock_guard<std::mutex> lock(g_ControlLock);
  int chunk;
  uint32_t len;
  CloseCurrent(chunk, len);
  g_MediaLogInd.store(0, std::memory_order_release);
  g_Prev.store(0, std::memory_order_release);
  Open(0);
}

// The returned pointer refers to the chunk buffer itself. Its content holds until the next close
// or reset makes that buffer current again, so the caller must be finished with it by then.
MediaLog_Closed_t MediaLog_CloseChunk(int append) {
  std::lock_guard<std::mutex> lock(g_ControlLock);
  int chunk;
  uint32_t len;
  CloseCurrent(chunk, len);
  if (len > MEDIALOG_CHUNK_SIZE) len = MEDIALOG_CHUNK_SIZE;  // cannot happen: records end inside
  // Chunk 1 with 300 bytes is stored as 0x8000012C. One word keeps a reader from pairing one chunk
  // with the other's length.
  g_Prev.store((static_cast<uint32_t>(chunk) << 31) | len, std::memory_order_release);
  // Opened before the copy below, so writers lose records only during the short close and not
  // during the append.
  Open(chunk ^ 1);
  if (append) {
    const uint32_t whole = g_MediaLogInd.load(std::memory_order_relaxed);
    // A chunk that does not fit is left out whole, so the whole log never ends in a cut record. A
    // later, smaller chunk may still be appended.
    if (whole + len <= MEDIALOG_WHOLE_LIMIT) {
      std::memcpy(g_MediaLogTab + whole, g_MediaLogTabChunk[chunk], len);
      g_MediaLogInd.store(whole + len, std::memory_order_release);
    }
  }
  return MediaLog_Closed_t{g_MediaLogTabChunk[chunk], len};
}

uint32_t MediaLog_ChunkIndex(void) {
  const uint64_t s = g_State.load(std::memory_order_relaxed);
  return s == kClosing ? 0 : static_cast<uint32_t>(s);
}

int MediaLog_CurrentChunk(void) { return static_cast<int>(g_State.load(std::memory_order_relaxed) >> 63); }

// Fixed events carry no length byte, so the sizes here must equal what the writers pass to
// MediaLog_WriteEvent. A wrong size makes the walker take data for the next tag. A new tag needs
// an entry here, or walking stops at its first record.
int MediaLog_TagForm(uint8_t tag) {
  switch (tag) {
    case MEDIALOG_TAG_EXTENDED:
      return MEDIALOG_FORM_EXTENDED;
    // Text records.
    case 0x02: case 0x03: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0F:
    case 0x10: case 0x11: case 0x12: case 0x15: case 0x16: case 0x17: case 0x22: case 0x23:
    case 'N': case 'O': case 'P': case 'Q':
      return MEDIALOG_FORM_TEXT;
    // Digests of ids.
    case 0x0B: case 0x20: case 0x21:
      return MEDIALOG_FORM_DIGEST;
    // Events with fixed data.
    case 0x01: return 4;  // Unix time
    case 0x0C: return 6;  // capability word, user type, connection flags
    case 0x0E: return 4;  // round-trip time of the selected server
    case 'S': case 'T': case 'U': return 0;
    case 'L': case 'M': return 0;  // share picture reception starts / stops
    case 137: return 5;            // picture size: width, height (16 bits each), kind
    case 'R': return 1;  // end reason
    // Bandwidth statistics and estimates.
    case 120: return 4;   // REMB sent
    case 128: case 129: case 131: case 132: case 133: case 134: return 8;  // rates in, out
    case 135: return 1;   // processor load
    case 136: return 11;  // picture sizes and frame rates
    case 139: return 48;  // byte totals of the twelve counters
    default:
      return MEDIALOG_FORM_UNKNOWN;
  }
}

// Each length is checked against the bytes left before it is used, by subtraction so that nothing
// overflows. The bytes 02 34 12 03 'a' 'b' 'c' give time 0x1234, a payload of 3 and a record
// length of 7.
uint32_t MediaLog_Walk(const uint8_t *buf, uint32_t len, MediaLog_Visit_t visit, void *arg) {
  uint32_t off = 0;
  while (off < len) {
    const uint8_t *p = buf + off;
    const uint32_t avail = len - off;
    MediaLog_Record_t r{};
    r.offset = off;
    r.tag = p[0];
    const int form = MediaLog_TagForm(p[0]);
    if (form == MEDIALOG_FORM_UNKNOWN) return off;
    if (form == MEDIALOG_FORM_EXTENDED) {
      if (avail < 2 || avail - 2 < p[1]) return off;
      // The time field stays 0 for these records; those that carry a time have it inside the
      // payload.
      r.payload = p + 2;
      r.payloadLen = p[1];
      r.len = 2u + p[1];
    } else {
      if (avail < 3) return off;
      r.time = static_cast<uint16_t>(p[1] | (p[2] << 8));
      uint32_t data;
      uint32_t head = 3;
      if (form == MEDIALOG_FORM_TEXT || form == MEDIALOG_FORM_DIGEST) {
        if (avail < 4) return off;
        data = p[3];
        head = 4;
        if (form == MEDIALOG_FORM_DIGEST && data != 0x28) return off;
      } else {
        data = static_cast<uint32_t>(form);
      }
      if (avail - head < data) return off;
      r.payload = p + head;
      r.payloadLen = data;
      r.len = head + data;
    }
    // A visitor that stops the walk gets the offset of the record it was just shown, not of the
    // one after.
    if (visit && visit(&r, arg) != 0) return off;
    off += r.len;
  }
  return off;
}

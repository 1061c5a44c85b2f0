// The body of a 200/201 answer: chunked, text lines or fixed length, into a file, a buffer
// of the caller's or memory the client allocates.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "app/LogStore.h"
#include "oxtools/httpGet.h"
#include "oxtools/httpInternal.h"

using namespace oxget;

namespace {
// File bodies are received into lineBuffer, so this must not exceed kLineBufferSize.
constexpr unsigned kFileBlock = 8192;
constexpr unsigned kMemoryBlock = 1024;

// Makes room in memory the client allocates for `needed` bytes and a closing zero. It grows
// with what has arrived, never to a size the server only announced: doubling, but not past
// the request's limit (the callers refuse bodies beyond it).
int ReserveClientMemory(unsigned char *&buffer, size_t &capacity, size_t needed, size_t limit) {
  // The extra byte is for the closing zero: a capacity of 1024 serves a need of 1023, but not of
  // 1024.
  if (needed + 1 <= capacity) return 0;
  // With capacity 1024, needed 1024 and a limit of 1500, doubling gives 2048, the limit cuts it to
  // 1501, and that still covers the 1025 required. The last max keeps the result large enough
  // whatever the first two steps gave.
  size_t want = std::max<size_t>(capacity * 2, 1024);
  want = std::min(want, limit + 1);
  want = std::max(want, needed + 1);
  auto *grown = static_cast<unsigned char *>(realloc(buffer, want));
  // A failed realloc leaves the old block valid, and buffer still points to it, so readBody can
  // free it.
  if (!grown) {
    LogWrite(buffer ? "ERROR_OXGET : httpGet::error in realloc \n" : "ERROR_OXGET : httpGet::error in malloc 1\n");
    return -1;
  }
  buffer = grown;
  capacity = want;
  return 0;
}

// A body for memory the client allocates that would pass the request's limit fails here,
// before anything is allocated for it.
bool WithinLimit(unsigned long long total, unsigned limit) {
  // The total is 64 bits wide because the callers add an announced size to what they already hold;
  // in 32 bits that sum could wrap and pass the test.
  if (total <= limit) return true;
  LogWrite("ERROR_OXGET : httpGet::download: body larger than the limit of %u bytes\n", limit);
  return false;
}
}  // namespace

int httpGet::readChunkSize(unsigned int &size) {
  // A body that ends before its zero chunk is cut off, not complete.
  if (line_input(lineBuffer, kLineBufferSize) != 0) {
    LogWrite("ERROR_OXGET : httpGet::download: failed to readline chunk size.\n");
    return -1;
  }
  if (!ParseChunkSize(lineBuffer, size)) {
    LogWrite("ERROR_OXGET : httpGet::download: bad chunk size.\n");
    return -1;
  }
  return 0;
}

// Takes the line break after a chunk's data. After the zero chunk the same call takes the empty
// line that closes a body without trailer fields. A mismatch is only logged and does not fail the
// transfer.
void httpGet::readChunkEnd() {
  line_input(lineBuffer, kLineBufferSize);
  if (strncmp(lineBuffer, "\r\n", 2) != 0) LogWrite("WARNING_OXGET : httpGet:: chunk error no end of line\n");
}

// With f null the body is still read to its end and dropped; readBody reports the failed open
// afterwards. r.bufferSize is added to, not set, so it counts up from the value the caller left in
// it.
int httpGet::readChunkedToFile(FILE *f, stackElement_t &r) {
  for (;;) {
    unsigned int size = 0;
    if (readChunkSize(size) != 0) return -1;
    unsigned remaining = size;
    while (remaining > 0) {
      int n = recvSome(lineBuffer, static_cast<int>(std::min(remaining, kFileBlock)));
      if (n <= 0) {
        LogWrite("ERROR_OXGET : httpGet::error in recv \n");
        return -1;
      }
      if (f && fwrite(lineBuffer, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
        LogWrite("ERROR_OXGET : httpGet::error in fwrite \n");
        return -1;
      }
      r.bufferSize += static_cast<unsigned>(n);
      remaining -= static_cast<unsigned>(n);
    }
    readChunkEnd();
    if (size == 0) return 0;
  }
}

int httpGet::readChunkedToMemory(stackElement_t &r, bool &complete) {
  // Both values must be taken before anything changes r: the buffer pointer is cleared below and
  // bufferSize is overwritten at the end.
  const bool clientMemory = r.buffer == nullptr || r.bufferSize == kClientMemory;
  const unsigned capacity = r.bufferSize;
  size_t allocated = 0;
  unsigned used = 0;
  // A null pointer makes the first realloc allocate afresh, and keeps readBody's free on failure
  // away from a pointer that was not allocated here.
  if (clientMemory) r.buffer = nullptr;
  for (;;) {
    unsigned int size = 0;
    if (readChunkSize(size) != 0) return -1;
    if (clientMemory) {
      if (!WithinLimit(static_cast<unsigned long long>(used) + size, r.memoryLimit)) return -1;
    } else if (capacity < used + static_cast<unsigned long long>(size)) {
      // A chunk is stored whole or not at all. With capacity 100, 80 bytes used and a chunk of 30,
      // reading stops, the 80 bytes are kept and the result is still 0; complete tells readBody
      // that the connection holds unread data.
      LogWrite("WARNING_OXGET : httpGet::not enough space\n");
      complete = false;
      break;
    }
    unsigned remaining = size;
    while (remaining > 0) {
      const unsigned block = std::min(remaining, kMemoryBlock);
      if (clientMemory && ReserveClientMemory(r.buffer, allocated, used + block, r.memoryLimit) != 0) return -1;
      int n = recvSome(r.buffer + used, static_cast<int>(block));
      if (n <= 0) {
        LogWrite("ERROR_OXGET : httpGet::error in recv chunk\n");
        return -1;
      }
      used += static_cast<unsigned>(n);
      remaining -= static_cast<unsigned>(n);
    }
    readChunkEnd();
    if (size == 0) break;
  }
  // A caller's buffer that was filled exactly gives its last byte to the zero, and bufferSize
  // stays at the capacity. Otherwise bufferSize becomes the number of bytes received, without the
  // zero.
  if (!clientMemory && capacity <= used) {
    if (capacity > 0) r.buffer[capacity - 1] = 0;
  } else {
    // Needed when the zero chunk came first: nothing has been allocated by then, and the closing
    // zero still needs a place.
    if (clientMemory && ReserveClientMemory(r.buffer, allocated, used, r.memoryLimit) != 0) return -1;
    r.bufferSize = used;
    r.buffer[used] = 0;
  }
  return 0;
}

int httpGet::readTextToFile(FILE *f) {
  for (;;) {
    int n = line_input(lineBuffer, kLineBufferSize);
    if (n == -1) {
      LogWrite("ERROR_OXGET : httpGet::download: failed to readline text mode.\n");
      return -1;
    }
    size_t len = strlen(lineBuffer);
    if (f && len > 0 && fwrite(lineBuffer, 1, len, f) != len) {
      LogWrite("ERROR_OXGET : httpGet::error in fwrite \n");
      return -1;
    }
    // Without a length, the text ends when the server closes (-2) or at a line under 3 characters,
    // such as a bare CR LF. That last line has already been written to the file.
    if (n == -2 || len < 3) return 0;
  }
}

// For client memory r.bufferSize ends as the text length plus the closing zero, unlike the chunked
// and fixed readers, which leave the zero out. For a caller's buffer it is not changed.
int httpGet::readTextToMemory(stackElement_t &r, const ResponseHead &head, bool &complete) {
  const bool clientMemory = r.buffer == nullptr || r.bufferSize == kClientMemory;
  const unsigned capacity = r.bufferSize;
  // A proxy autoconfig text sent with "Connection: close" may hold empty lines: it ends
  // when the server closes.
  const bool untilClose = head.proxyAutoconfig && !head.keepAlive;
  unsigned used = 0;
  size_t allocated = 0;
  if (clientMemory) r.buffer = nullptr;
  for (;;) {
    int n = line_input(lineBuffer, kLineBufferSize);
    if (n == -1) {
      LogWrite("ERROR_OXGET : httpGet::download: failed to readline text mode.\n");
      return -1;
    }
    unsigned len = static_cast<unsigned>(strlen(lineBuffer));
    // The empty line that ends the text is not stored. Only a complete line (n == 0) counts: a
    // short remainder before a closed connection is still text and is copied below.
    if (n == 0 && !untilClose && len < 3) break;
    if (clientMemory) {
      if (!WithinLimit(static_cast<unsigned long long>(used) + len, r.memoryLimit)) return -1;
      if (ReserveClientMemory(r.buffer, allocated, used + len, r.memoryLimit) != 0) return -1;
    } else if (static_cast<unsigned long long>(used) + len + 1 > capacity) {
      LogWrite("WARNING_OXGET : httpGet::not enough space\n");
      complete = false;
      break;
    }
    memcpy(r.buffer + used, lineBuffer, len);
    used += len;
    if (n == -2) break;
  }
  // A text that ends at its first line still gets its NUL: a 1-byte buffer, so that the size
  // the caller gets (1) never reads as the failure value.
  if (clientMemory && r.buffer == nullptr) {
    r.buffer = static_cast<unsigned char *>(malloc(1));
    if (r.buffer == nullptr) {
      LogWrite("ERROR_OXGET : httpGet::error in malloc 1\n");
      return -1;
    }
  }
  if (r.buffer) {
    if (clientMemory || used < capacity) r.buffer[used] = 0;
    if (clientMemory) r.bufferSize = used + 1;
  }
  return 0;
}

int httpGet::readFixedToFile(FILE *f, stackElement_t &r, unsigned int length) {
  unsigned remaining = length;
  while (remaining > 0) {
    // recvSome may deliver less than asked, so the count goes down by what arrived, not by the
    // block size.
    int n = recvSome(lineBuffer, static_cast<int>(std::min(remaining, kFileBlock)));
    if (ssl && n == 0) {
      handlesslerror(0);
      return -1;
    }
    if (n < 1) {
      LogWrite("ERROR_OXGET : httpGet::error in recv \n");
      return -1;
    }
    if (f && fwrite(lineBuffer, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
      LogWrite("ERROR_OXGET : httpGet::error in fwrite \n");
      return -1;
    }
    r.bufferSize += static_cast<unsigned>(n);
    remaining -= static_cast<unsigned>(n);
  }
  return 0;
}

int httpGet::readFixedToMemory(stackElement_t &r, unsigned int contentLength, bool &complete) {
  const bool clientMemory = r.buffer == nullptr || r.bufferSize == kClientMemory;
  const unsigned capacity = r.bufferSize;
  unsigned length = contentLength;
  size_t allocated = 0;
  if (clientMemory) {
    r.buffer = nullptr;
    if (!WithinLimit(contentLength, r.memoryLimit)) return -1;
    // Makes the first block, at most 1024 bytes, before any data arrives. Later calls enlarge it
    // only as the body comes in, so an announced length alone reserves no more than that.
    if (ReserveClientMemory(r.buffer, allocated, 0, r.memoryLimit) != 0) return -1;
  } else if (capacity < length) {
    // Only the first capacity bytes are read; the rest stays on the connection, which readBody
    // then has to close.
    length = capacity;
    complete = false;
  }
  unsigned got = 0;
  while (got < length) {
    const unsigned block = std::min(length - got, kMemoryBlock);
    if (clientMemory && ReserveClientMemory(r.buffer, allocated, got + block, r.memoryLimit) != 0) return -1;
    int n = recvSome(r.buffer + got, static_cast<int>(block));
    if (ssl && n == 0) {
      handlesslerror(0);
      return -1;
    }
    if (n < 1) {
      LogWrite("ERROR_OXGET : httpGet::error in recv \n");
      return -1;
    }
    got += static_cast<unsigned>(n);
  }
  // The zero goes behind the body where there is room. A 10-byte buffer with a body of 10 or more
  // ends up with 9 bytes and the zero, and bufferSize stays 10.
  if (clientMemory || contentLength < capacity) {
    r.bufferSize = contentLength;
    r.buffer[contentLength] = 0;
  } else if (capacity > 0) {
    r.buffer[capacity - 1] = 0;
  }
  return 0;
}

// Picks one of six readers by framing and destination. Chunked goes before a content length, and
// text without a length (-1) before the fixed reader, which needs a real length. On failure the
// connection is closed, since its position in the stream is no longer known.
int httpGet::readBody(stackElement_t &r, const ResponseHead &head) {
  if (head.contentLength == -1 && !head.text && !head.chunked) {
    LogWrite("ERROR_OXGET : httpGet::could not find content length and no text content and not chunked\n");
    closeConnection();
    return -1;
  }
  // Returns before r is touched: no file is created and no memory allocated, so the caller finds
  // its own values in r.
  if (head.contentLength == 0) {
    LogWrite("INFO_OXGET : httpGet::Content length: 0 bytes =>return\n");
    if (!head.keepAlive) closeConnection();
    return 0;
  }
  LogWrite("INFO_OXGET : httpGet::Content length: %d bytes\n", static_cast<int>(head.contentLength));
  // For kind 2, buffer and bufferSize held the upload that writeRequest has sent. They are reset
  // so that the answer goes into new memory and not over the upload or into localFile.
  if (r.kind == 2) {
    r.buffer = nullptr;
    r.bufferSize = kClientMemory;
    r.localFile.clear();
  }
  const bool toFile = !r.localFile.empty();
  // Decided before the readers run, because they change r.buffer; it says below whether the buffer
  // may be freed here.
  const bool clientMemory = !toFile && (r.buffer == nullptr || r.bufferSize == kClientMemory);
  FILE *f = nullptr;
  if (toFile) f = fopen(r.localFile.c_str(), "wb");
  bool complete = true;  // false when a caller buffer was full and the rest stays unread
  int rc;
  if (head.chunked)
    rc = toFile ? readChunkedToFile(f, r) : readChunkedToMemory(r, complete);
  else if (head.text && head.contentLength == -1)
    rc = toFile ? readTextToFile(f) : readTextToMemory(r, head, complete);
  else
    rc = toFile ? readFixedToFile(f, r, static_cast<unsigned>(head.contentLength))
                : readFixedToMemory(r, static_cast<unsigned>(head.contentLength), complete);
  if (rc != 0) {
    if (f) fclose(f);
    if (clientMemory) {
      free(r.buffer);
      r.buffer = nullptr;
    }
    closeConnection();
    return -1;
  }
  if (toFile) {
    if (!f) {
      LogWrite("ERROR_OXGET : httpGet::download ThreadFunction : Could not open file %s\n", r.localFile.c_str());
      closeConnection();
      return -1;
    }
    // Buffered data may reach the disk only at this point, so a failing close counts as a failed
    // write.
    if (fclose(f) != 0) {
      LogWrite("ERROR_OXGET : httpGet::error in fwrite \n");
      closeConnection();
      return -1;
    }
    LogWrite("REPORT_OXGET : httpGet::success!! %s (saved in %s)\n", r.url.c_str(), r.localFile.c_str());
  } else {
    LogWrite("REPORT_OXGET : httpGet::success!! %s (saved in memory)\n", r.url.c_str());
  }
  // The unread rest of a body that did not fit would be taken for the next answer.
  if (!head.keepAlive || !complete) closeConnection();
  return 0;
}

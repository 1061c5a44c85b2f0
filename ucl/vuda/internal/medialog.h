// Media statistics log: a compact binary log of what happens to the media of a connection
// and of each call. Records go into the current one of two 66048-byte chunk buffers; the
// state machine closes a chunk (header, rotation), appends it to the whole log (at most
// 2 MiB) and hands it over for upload or to the application.
//
// Record forms (time = low 16 bits of the engine's millisecond clock, little-endian):
//   event     tag, time(2), fixed data
//   text      tag, time(2), n(1), n characters (n = length % 256; n = 0 writes nothing)
//   digest    tag, time(2), 0x28, 40 lower-case hex characters of a SHA-1
//   extended  0xAA, n(1), n bytes (first byte: sub-tag or blob piece index | group)
//
// Writers run on any thread, take no lock and do not allocate: a compare-and-swap reserves
// the bytes. A record starts only at an index up to 0xFFFF and is never longer than 512
// bytes, so it always ends inside its chunk; once the chunk is full, records are lost until
// the next rotation and the index stays at the end of the last record written.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MEDIALOG_CHUNK_SIZE = 66048;
constexpr uint32_t MEDIALOG_CHUNK_LAST_START = 0xFFFF;  // last index a record may start at
constexpr uint32_t MEDIALOG_RECORD_MAX = 512;
constexpr uint32_t MEDIALOG_WHOLE_LIMIT = 0x1FFFFF;  // the whole log stops growing past this
constexpr uint32_t MEDIALOG_WHOLE_REPORT_MAX = 2097152;
constexpr uint8_t MEDIALOG_TAG_EXTENDED = 0xAA;

// Blob groups of extended records.
constexpr uint8_t MEDIALOG_BLOB_HAP = 0xA0;
constexpr uint8_t MEDIALOG_BLOB_PROXY = 0xB0;
constexpr uint8_t MEDIALOG_BLOB_SPEEDTEST = 0xC0;

// Writes one whole record. 1 written, 0 lost (chunk full or being closed), -1 when `len` is
// 0 or above MEDIALOG_RECORD_MAX.
int MediaLog_Write(const uint8_t *record, uint32_t len);

// tag, time, `len` bytes of data (len at most 509).
int MediaLog_WriteEvent(uint8_t tag, const void *data, uint32_t len);
// Text record of `text` (NULL writes nothing).
int MediaLog_WriteText(uint8_t tag, const char *text);
// Digest record of the SHA-1 of `text`.
int MediaLog_WriteDigest(uint8_t tag, const char *text);
// Short value: 0xAA, 0x02, sub-tag, value.
int MediaLog_WriteShort(uint8_t subTag, uint8_t value);
// Blob cut into pieces of at most 254 bytes: 0xAA, n + 1, piece index | group, n bytes.
// At most 16 pieces (the index has four bits); returns the number of pieces written.
int MediaLog_WriteBlob(uint8_t group, const uint8_t *data, uint32_t len);

// The engine API's record writers.
void VUDA_LogEvent(const uint8_t *data, int length);  // 0xAA, n, n bytes (n at most 255)
void VUDA_LogErrorString(const char *text);           // 0xAA, n + 3, 0x20, time, n chars (at most 252)
void OxMedia_LogStrEntry(uint8_t tag, const char *text);

// Server-list fetch and proxy events, kept in VudaParams for the next header.
enum VUDA_HAPEventKind_t { VUDA_HAPEVENT_START = 16, VUDA_HAPEVENT_RESULT = 17, VUDA_HAPEVENT_NOANSWER = 18,
                           VUDA_HAPEVENT_TEXT = 19 };
void VUDA_LogHAPEvent(int kind, int value, const char *text);
void VUDA_LogProxyEvent(const char *host, int port, const char *text, int status);

// The whole log (from the last header up to the last rotation); its length, at most
// MEDIALOG_WHOLE_REPORT_MAX.
int VUDA_GetMediaStats(const uint8_t **out);
// The chunk closed last and its length (at most MEDIALOG_CHUNK_SIZE).
int VUDA_GetMediaStatsChunk(const uint8_t **out);

// Chunk control, for the state machine (one thread at a time; serialised inside).
void MediaLog_Reset(void);  // empty log, chunk 0 current
struct MediaLog_Closed_t {
  const uint8_t *chunk;
  uint32_t len;
};
// Closes the current chunk and makes the other one current; with `append`, appends the
// closed chunk to the whole log while it stays within MEDIALOG_WHOLE_LIMIT.
MediaLog_Closed_t MediaLog_CloseChunk(int append);

// Current write index and chunk (tests, diagnostics).
uint32_t MediaLog_ChunkIndex(void);
int MediaLog_CurrentChunk(void);

// Record walker: calls `visit` for each record of `buf` in order until it returns non-zero.
// Returns the offset where it stopped: `len` when every record was read, less at a record
// that is cut short or whose tag it does not know.
struct MediaLog_Record_t {
  uint32_t offset;
  uint8_t tag;              // first byte (0xAA for extended records)
  uint16_t time;            // 0 for extended records without a time
  const uint8_t *payload;   // bytes after tag and time (extended: after the length byte)
  uint32_t payloadLen;
  uint32_t len;             // whole record
};
typedef int (*MediaLog_Visit_t)(const MediaLog_Record_t *record, void *arg);
uint32_t MediaLog_Walk(const uint8_t *buf, uint32_t len, MediaLog_Visit_t visit, void *arg);

// Form of a tag for the walker: fixed event data length (>= 0), or one of these.
constexpr int MEDIALOG_FORM_TEXT = -1;
constexpr int MEDIALOG_FORM_DIGEST = -2;
constexpr int MEDIALOG_FORM_EXTENDED = -3;
constexpr int MEDIALOG_FORM_UNKNOWN = -4;
int MediaLog_TagForm(uint8_t tag);

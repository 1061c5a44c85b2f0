// Local recording of a call's audio: the own outgoing audio (left) and the decoded incoming
// audio (right) as one stereo Opus stream, enciphered record by record and uploaded in
// chunks of at most 2 MiB to the recording service named in the page's token.
//
// Chunk format (integers little-endian):
//   type (1: 0xAA key, 0x00 meta, 0x80 audio) | seq (4) | len (4) | payload (len)
// Payload byte j of a record is XORed with keystream[(seq + len + j) mod 2048], except in the
// key record, which carries the AES key wrapped with the service's RSA key in clear. Every
// chunk starts with the key record, the meta records 0x3B and 0x3C and a time record (E0 +
// 32-bit Unix seconds); a time record follows every 500 audio records; the last chunk ends
// with the stop record (FF). Sequence numbers run over the whole recording.
//
// Uploads: chunk n as "<path>/<rid>.<n>.terminated" every 60 s and at the stop, then the
// marker "<path>/<rid>.last.terminated" whose body is the number of chunks and a line feed.
//
// Threads: Start and Stop on the engine thread; the taps on the audio threads; the upload
// thread ("LRTimer") swaps chunks; the HTTP client's thread sends them. Stop hands the last
// chunk and the marker to a thread of their own ("LRFinish"), so the engine thread never
// waits for the network.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class Semaphore;
}

// 0 when recording, -1 otherwise (already recording, bad token, cipher or encoder failure).
int LocalRecord_Start(const char *token);
// Ends the recording; nothing when none runs.
void LocalRecord_Stop();
int LocalRecord_IsActive();

// The taps the engine calls with one frame of 960 mono samples at 48000 Hz.
void lr_outgoing_cb(const int16_t *frame);
void lr_incoming_cb(const int16_t *frame);

// Where a token's chunks go: its url and rid claims and the URL's parts. False, with the
// log lines that say why, for a token that cannot be recorded to (no claims, a rid that is
// not a plain name, a URL of another scheme or with a bad port).
struct LocalRecordTarget {
  std::string url, rid, host, path;  // path: behind the host's "/", without it
  int port = 0;
  bool secure = false;  // https: TLS whatever the port
};
bool LocalRecord_ParseToken(const char *token, LocalRecordTarget *target);

// Waits until every stopped recording's last uploads have ended, at most `timeoutMs`.
// True when none is left.
bool LocalRecord_WaitIdle(int timeoutMs);

// Tests: replaces the upload thread's 60-second wait. The function waits on `semaphore` for
// at most `periodMs` of its own clock and returns 1 on time-out, 0 when signalled. Null
// restores the steady clock.
using LocalRecordTimerWait = int (*)(platform::Semaphore *semaphore, unsigned periodMs);
void LocalRecord_SetTimerWaitForTest(LocalRecordTimerWait wait);
// Tests: the counters of the running (or last) recording.
struct LocalRecordStats {
  uint64_t outSamples, inSamples, opusFrames;
  unsigned chunkNumber, recordSeq;
  std::string host, path;  // where the chunks go
  int port;
  bool secure;
  bool keystreamClear;  // every keystream byte is zero (none made, or wiped at the stop)
};
LocalRecordStats LocalRecord_GetStatsForTest();

// Recording service of the local service: takes the chunks of local recordings over HTTPS
// POST and keeps them, and reads them back (the decipher side).
//
// Upload side (RecordingSite): POST "<prefix><rid>.<n>.terminated" (n = 1, 2, ...) and
// "<prefix><rid>.last.terminated" with "Authorization: Bearer <token>" and an
// "X-Chunk-Name" equal to the last path part. A wrong or missing bearer answers 401, a name
// that is not of these forms (or a header that differs from the path) 400. Every accepted
// body is kept in arrival order, and written to `folder` when one is set. A site set to
// redirect keeps nothing and counts every POST as refused.
//
// Read side (DecipherRecording): a recording's chunks, in order, are split into records
//   type (1) | seq (4, LE) | len (4, LE) | payload
// The key record (0xAA) holds the AES-256 key wrapped with RSA-OAEP (SHA-1) under the
// service's public key; the keystream is AES-256-CBC (key, IV) over the 2048 bytes i mod 256,
// cut to 2048 bytes; payload byte j of any other record is XORed with
// keystream[(seq + len + j) mod 2048]. Audio records (0x80) are 20 ms stereo Opus packets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "localservice/Service.h"

namespace localservice {

struct RecordingSiteConfig {
  std::string token;              // the bearer expected
  std::string prefix = "rec/";    // request path below which the site answers
  std::string folder;             // empty: keep in memory only
  bool sayClose = true;           // false: answers without "Connection: close" (still closing)
  std::string redirect;           // not empty: every POST is answered "302 Found" to it, nothing kept
};

struct ReceivedChunk {
  std::string name;  // "<rid>.<n>.terminated" or "<rid>.last.terminated"
  std::string body;
};

class RecordingSite {
 public:
  explicit RecordingSite(RecordingSiteConfig config) : config_(std::move(config)) {}
  static std::shared_ptr<RecordingSite> ServeOn(LocalService &service, RecordingSiteConfig config);

  bool Answer(const HttpPost &post, HttpAnswer *answer);
  std::vector<ReceivedChunk> Received() const;
  int Refused() const;
  // Waits until a "last" marker has arrived, at most `timeout`.
  bool WaitForLast(std::chrono::milliseconds timeout) const;

 private:
  RecordingSiteConfig config_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedChunk> received_;
  int refused_ = 0;
};

struct RecordingRecord {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> payload;  // deciphered (the key record as it came)
  size_t chunk = 0;              // index of the chunk it came in
};

struct Recording {
  std::vector<RecordingRecord> records;
  std::vector<int16_t> left, right;  // decoded audio, 48000 Hz
  std::string error;                 // empty when every chunk was read
};

// `ivHex`: 32 hexadecimal digits. Chunks in upload order.
Recording DecipherRecording(const std::vector<std::string> &chunks, const std::string &privateKeyPem,
                            const std::string &ivHex);
// 16-bit mono WAV bytes.
std::string WavBytes(const std::vector<int16_t> &samples, int rate);

}  // namespace localservice

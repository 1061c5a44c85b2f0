/*
 * Receives recording chunks over HTTP POST and turns finished recordings back into records and
 * audio. RecordingSite registers itself with the service; Answer runs on connection threads,
 * checks the request and stores the chunk under mu_, and WaitForLast sleeps until the closing
 * marker is among the stored chunks. DecipherRecording is independent of the site: it takes chunk
 * bodies in order, unwraps the key, undoes the XOR and decodes the Opus packets into two channels,
 * which WavBytes can wrap one at a time.
 */
#include "localservice/Recording.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <opus.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace localservice {

namespace {

bool AllDigits(const std::string &s) {
  // Refusing the empty string lets ValidChunkName look at the first digit without a check of its
  // own.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "<rid>.<n>.terminated" (n >= 1) or "<rid>.last.terminated", rid a plain name.
bool ValidChunkName(const std::string &name) {
  static const std::string kEnd = ".terminated";
  if (name.size() <= kEnd.size() || name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) return false;
  const std::string head = name.substr(0, name.size() - kEnd.size());
  // The last dot separates the number, so the rid may hold dots itself: "a.b.3.terminated" gives
  // rid "a.b" and number "3".
  const size_t dot = head.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string rid = head.substr(0, dot), n = head.substr(dot + 1);
  // The name becomes a file name below the configured folder, so separators and parent steps are
  // refused.
  if (rid.find('/') != std::string::npos || rid.find("..") != std::string::npos) return false;
  // Taken as unsigned, bytes from 0x80 up pass; as negative values of a signed char they would
  // fail the first test.
  for (unsigned char c : rid)
    if (c < 0x21 || c == 0x7F || c == '\\') return false;
  // Without leading zeros each chunk number has one spelling: "1" passes, "01" and "0" do not.
  return n == "last" || (AllDigits(n) && n[0] != '0');
}

uint32_t Get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

std::shared_ptr<RecordingSite> RecordingSite::ServeOn(LocalService &service, RecordingSiteConfig config) {
  auto site = std::make_shared<RecordingSite>(std::move(config));
  // The handler holds a share of the site, so the site lives at least as long as the service keeps
  // the handler, even if the caller lets its pointer go.
  service.AddHttpPostHandler([site](const HttpPost &post, HttpAnswer *answer) { return site->Answer(post, answer); });
  return site;
}

// False means the path is not below the prefix and another handler may answer. A refusal returns
// true, because the site has then given the answer itself.
bool RecordingSite::Answer(const HttpPost &post, HttpAnswer *answer) {
  if (post.path.compare(0, config_.prefix.size(), config_.prefix) != 0) return false;
  answer->type = "text/plain";
  answer->sayClose = config_.sayClose;
  if (!config_.redirect.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    answer->status = "302 Found";
    answer->location = config_.redirect;
    answer->body = "moved\n";
    return true;
  }
  const std::string name = post.path.substr(config_.prefix.size());
  // The service stores header names in lower case, so the lookups here must use lower case too.
  const auto auth = post.headers.find("authorization");
  if (auth == post.headers.end() || auth->second != "Bearer " + config_.token) {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    answer->status = "401 Unauthorized";
    answer->body = "unauthorized\n";
    return true;
  }
  const auto header = post.headers.find("x-chunk-name");
  if (!ValidChunkName(name) || header == post.headers.end() || header->second != name) {
    std::lock_guard<std::mutex> lock(mu_);
    ++refused_;
    answer->status = "400 Bad Request";
    answer->body = "bad chunk name\n";
    return true;
  }
  if (!config_.folder.empty()) {
    // The stream closes at the end of this block, before the chunk is added below, so a thread in
    // WaitForLast is not told of a chunk whose file is still open.
    std::ofstream out(std::filesystem::path(config_.folder) / name, std::ios::binary);
    out.write(post.body.data(), std::streamsize(post.body.size()));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(ReceivedChunk{name, post.body});
  }
  cv_.notify_all();
  answer->status = "200 OK";
  answer->body = "ok\n";
  return true;
}

std::vector<ReceivedChunk> RecordingSite::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int RecordingSite::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// Returns at once if the marker is already there, and false on time-out. The 16 is the length of
// ".last.terminated". The marker says nothing about whether the numbered chunks have all arrived.
bool RecordingSite::WaitForLast(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] {
    for (const auto &c : received_)
      if (c.name.size() > 16 && c.name.compare(c.name.size() - 16, 16, ".last.terminated") == 0) return true;
    return false;
  });
}

// Stops at the first error but keeps the records and audio read so far, so callers must look at
// error before taking the result as complete. The keystream and the Opus decoder carry over from
// chunk to chunk.
Recording DecipherRecording(const std::vector<std::string> &chunks, const std::string &privateKeyPem,
                            const std::string &ivHex) {
  Recording rec;
  uint8_t iv[16];
  if (ivHex.size() != 32) {
    rec.error = "IV is not 32 hexadecimal digits";
    return rec;
  }
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(std::stoi(ivHex.substr(size_t(2 * i), 2), nullptr, 16));
  BIO *bio = BIO_new_mem_buf(privateKeyPem.data(), int(privateKeyPem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    rec.error = "private key not readable";
    return rec;
  }
  int opusErr = 0;
  OpusDecoder *dec = opus_decoder_create(48000, 2, &opusErr);
  std::vector<uint8_t> keystream;
  std::vector<uint8_t> wrapped;
  for (size_t ci = 0; ci < chunks.size() && rec.error.empty(); ++ci) {
    const auto *p = reinterpret_cast<const uint8_t *>(chunks[ci].data());
    const size_t n = chunks[ci].size();
    size_t at = 0;
    while (at < n) {
      // A record header is 9 bytes: one of type, four of seq and four of length.
      if (n - at < 9) {
        rec.error = "chunk " + std::to_string(ci) + ": cut record header";
        break;
      }
      RecordingRecord r;
      r.type = p[at];
      r.seq = Get32(p + at + 1);
      const uint32_t len = Get32(p + at + 5);
      // Subtracting on this side avoids an overflow with a huge length, and the check above
      // guarantees at least 9 bytes. With 20 bytes left, a length of 11 is the largest accepted.
      if (len > n - at - 9) {
        rec.error = "chunk " + std::to_string(ci) + ": record longer than the chunk";
        break;
      }
      r.payload.assign(p + at + 9, p + at + 9 + len);
      r.chunk = ci;
      at += 9 + len;
      if (r.type == 0xAA) {
        // A repeated key record with the same payload keeps the current keystream; a different one
        // replaces it for the records that follow.
        if (r.payload != wrapped) {
          wrapped = r.payload;
          EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
          uint8_t aes[512];
          size_t aesLen = sizeof aes;
          // No digest is chosen, so OpenSSL's OAEP default of SHA-1 applies. The buffer has room
          // for the output of a 4096-bit key, though only a 32-byte result is accepted as an
          // AES-256 key.
          if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx) <= 0 ||
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
              EVP_PKEY_decrypt(ctx, aes, &aesLen, wrapped.data(), wrapped.size()) <= 0 || aesLen != 32) {
            EVP_PKEY_CTX_free(ctx);
            rec.error = "key record does not unwrap";
            break;
          }
          EVP_PKEY_CTX_free(ctx);
          // 2048 is a multiple of the 16-byte block, so CBC padding adds one whole block. The
          // output buffer has room for it, and the keystream is cut back to 2048.
          std::vector<uint8_t> plain(2048), out(2048 + 16);
          for (int i = 0; i < 2048; ++i) plain[size_t(i)] = uint8_t(i);
          EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
          int n1 = 0, n2 = 0;
          EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, aes, iv);
          EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), 2048);
          EVP_EncryptFinal_ex(c, out.data() + n1, &n2);
          EVP_CIPHER_CTX_free(c);
          keystream.assign(out.begin(), out.begin() + 2048);
        }
      } else {
        if (keystream.empty()) {
          rec.error = "record before the key record";
          break;
        }
        // With seq 2000 and len 60, byte 0 uses keystream position 2060 mod 2048 = 12. The 32-bit
        // sum may wrap without changing the position, because 2048 divides 2^32.
        for (uint32_t j = 0; j < len; ++j) r.payload[j] ^= keystream[(r.seq + len + j) % 2048];
        if (r.type == 0x80 && dec != nullptr) {
          // 5760 samples per channel are 120 ms at 48 kHz, the longest Opus packet. A decoding
          // error gives a negative count, so the loop adds no audio and the record is still kept.
          int16_t pcm[5760 * 2];
          const int got = opus_decode(dec, r.payload.data(), int(len), pcm, 5760, 0);
          for (int i = 0; i < got; ++i) {
            rec.left.push_back(pcm[2 * i]);
            rec.right.push_back(pcm[2 * i + 1]);
          }
        }
      }
      rec.records.push_back(std::move(r));
    }
  }
  if (dec != nullptr) opus_decoder_destroy(dec);
  EVP_PKEY_free(key);
  return rec;
}

std::string WavBytes(const std::vector<int16_t> &samples, int rate) {
  auto u32 = [](std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char(uint8_t(v >> (8 * i)));
  };
  auto u16 = [](std::string &s, uint16_t v) {
    s += char(uint8_t(v));
    s += char(uint8_t(v >> 8));
  };
  const uint32_t data = uint32_t(samples.size() * 2);
  std::string w = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. Three samples
  // give 6 data bytes, a size field of 42 and a file of 50 bytes.
  u32(w, 36 + data);
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 1);
  u16(w, 1);
  u32(w, uint32_t(rate));
  u32(w, uint32_t(rate) * 2);
  u16(w, 2);
  u16(w, 16);
  w += "data";
  u32(w, data);
  for (int16_t s : samples) u16(w, uint16_t(s));
  return w;
}

}  // namespace localservice

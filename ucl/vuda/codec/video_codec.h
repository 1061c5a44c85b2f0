// What the video service and its two codecs (VP8, H.264) share: the picture handed to and
// returned by a codec, the two codec locks, the codec operation table and the writer of
// the FragmentChain that the encoders fill and NET_SendVideoSRTP walks.
//
// FragmentChain record (X = RTP extension length, 0 or 8): 6 spare bytes, 12 + X bytes of
// room for the RTP header whose last 4 bytes hold the payload length L (host order), L
// payload bytes, 16 bytes of room for the SRTP tag. The next record starts L + 34 + X bytes
// further; a record with L = 0 ends the list.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

struct VideoPicture {
  uint8_t *y, *u, *v;
  int32_t yStride, uStride, vStride;
  int32_t width, height;
};

// Every encoder operation holds the encode lock, every decoder operation the decode lock;
// an operation that needs both takes the encode lock first.
extern std::mutex OxMediaEncodeMutex;
extern std::mutex OxMediaDecodeMutex;
int OxMediaCodecInit();
void OxMediaCodecDeinit();

struct VideoCodecOps {
  int (*Init)(int configuration);
  int (*Param)(int width, int height, int fps, int bitrate);
  int (*ChangeConfiguration)(int configuration);
  // Main stream into `buffer` (at most `capacity` bytes); the secondary stream into
  // `secondary` when given, `*secondaryLen` holding its capacity on input and its byte
  // count on output. Returns the main stream's byte count (0: nothing to send).
  int (*Encode)(const VideoPicture *picture, uint8_t *buffer, int capacity, int keyFrameFlags,
                uint8_t *secondary, int *secondaryLen, int extLen);
  // Descriptor length to strip, -1 when the payload is not longer than its descriptor or
  // is otherwise unusable; *keyFrame = 1 when the packet starts a key frame.
  int (*GetHeaderLen)(const uint8_t *payload, int length, int *keyFrame);
  // Appends the payload (descriptor stripped) in decoder input form to `dst`, which has
  // `capacity` bytes left. The bytes appended, or -1 (nothing appended) when the payload
  // is malformed or does not fit.
  int (*HandleRTPPayload)(const uint8_t *payload, int length, uint8_t *dst, int capacity);
  int (*Decode)(int decoder, const uint8_t *data, int length, VideoPicture *picture, int restart);
  void (*Close)();
};

// Writes FragmentChain records into a buffer of `capacity` bytes. Every record is checked
// against the room left, keeping room for the closing record.
class FragmentChainWriter {
 public:
  FragmentChainWriter(uint8_t *buffer, int capacity, int extLen)
      : buf_(buffer), cap_(capacity), ext_(extLen) {}
  static int RecordBytes(int payloadLen, int extLen) { return payloadLen + 34 + extLen; }
  static int EndBytes(int extLen) { return 18 + extLen; }
  // Bytes the chain needs when records of these further payload bytes are added.
  int NeededWith(int recordBytes) const { return pos_ + recordBytes + EndBytes(ext_); }
  bool Fits(int payloadLen) const {
    return NeededWith(RecordBytes(payloadLen, ext_)) <= cap_;
  }
  // Room for the payload of a new record of `payloadLen` bytes; the caller checked Fits.
  uint8_t *Add(int payloadLen) {
    uint32_t l = static_cast<uint32_t>(payloadLen);
    std::memcpy(buf_ + pos_ + 14 + ext_, &l, 4);
    uint8_t *payload = buf_ + pos_ + 18 + ext_;
    pos_ += RecordBytes(payloadLen, ext_);
    total_ += payloadLen;
    return payload;
  }
  // Closes the list; returns the sum of the payload lengths.
  int End() {
    uint32_t zero = 0;
    std::memcpy(buf_ + pos_ + 14 + ext_, &zero, 4);
    return total_;
  }
  bool CanEnd() const { return pos_ + EndBytes(ext_) <= cap_; }
  int Position() const { return pos_; }
  int ExtLen() const { return ext_; }
  int Total() const { return total_; }

 private:
  uint8_t *buf_;
  int cap_;
  int ext_;
  int pos_ = 0;
  int total_ = 0;
};

// Walks a FragmentChain: calls f(payload, length) per record; returns the record count.
template <typename F>
int FragmentChain_Walk(const uint8_t *chain, int extLen, F &&f) {
  int n = 0;
  const uint8_t *rec = chain;
  for (;;) {
    uint32_t l;
    std::memcpy(&l, rec + 14 + extLen, 4);
    if (l == 0) return n;
    f(rec + 18 + extLen, static_cast<int>(l));
    rec += l + 34 + extLen;
    ++n;
  }
}

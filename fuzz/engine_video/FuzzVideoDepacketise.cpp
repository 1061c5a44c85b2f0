// Received video payloads through a codec's depacketiser into a bounded assembly area, as
// the receive path feeds a compressed-frame slot. The input is a list of payloads, each
// preceded by a length byte; the area is a heap block of exactly its capacity, so any
// write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/codec/h264_codec.h"
#include "vuda/codec/vp8_codec.h"

#ifndef PLV_FUZZ_H264
#define PLV_FUZZ_H264 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const VideoCodecOps &ops = PLV_FUZZ_H264 ? kH264CodecOps : kVp8CodecOps;
  constexpr int kCapacity = 2048;  // small, so that the capacity checks are reached
  uint8_t *area = static_cast<uint8_t *>(std::malloc(kCapacity));
  int used = 0;
  size_t at = 0;
  while (at < size) {
    int len = data[at++];
    if (static_cast<size_t>(len) > size - at) len = static_cast<int>(size - at);
    // An exact copy, so reads past the payload are caught too.
    uint8_t *payload = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (len) std::memcpy(payload, data + at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    int key = 0;
    int h = ops.GetHeaderLen(payload, len, &key);
    if (h >= 0) {
      if (h >= len) std::abort();  // a descriptor must leave data behind
      int n = ops.HandleRTPPayload(payload + h, len - h, area + used, kCapacity - used);
      if (n > kCapacity - used) std::abort();
      if (n > 0) used += n;
    }
    std::free(payload);
  }
  std::free(area);
  return 0;
}

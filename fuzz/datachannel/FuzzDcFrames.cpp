// A run of received messages on one channel: [PPID selector | stream << 2][16-bit length]
// [bytes], repeated; streams other than the channel's own included.
// Every event's data is read in full (the sanitizer sees a block shorter than announced) and
// the reassembly never holds more than it announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/oxsctp.h"
#include "vuda/internal/vuda_codes.h"

namespace {

SctpChannel g_ch;
volatile uint8_t g_sink;

void Touch(const void *data, int len) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (int i = 0; i < len; ++i) g_sink = g_sink ^ p[i];
}
void Command(SctpChannel *, uint16_t) {}
void Event(SctpChannel *, int code, int v1, int, void *data) {
  if (data && v1 > 0 &&
      (code == INBAND_DC_MESSAGE || code == INBAND_AVATAR_AVAILABLE || code == INBAND_PICTURE_AVAILABLE ||
       code == INBAND_JPEG_AVAILABLE))
    Touch(data, v1);
  std::free(data);
}
void Call(SctpChannel *, int, int, int) {}
void Share(SctpChannel *, int, int) {}
const OxsctpHooks kHooks{Command, Event, Call, Share};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (oxsctp_set_hooks(&kHooks), true);
  (void)once;
  oxsctp_reset_channel(&g_ch);
  if (size < 1) return 0;
  g_ch.state = uint8_t(data[0] % 3);
  static const uint32_t kPpids[] = {OXSCTP_PPID_DCEP, OXSCTP_PPID_STRING, OXSCTP_PPID_BINARY, 52};
  size_t off = 1;
  while (off + 3 <= size) {
    uint32_t ppid = kPpids[data[off] & 3];
    size_t len = size_t(data[off + 1]) | size_t(data[off + 2]) << 8;
    off += 3;
    if (len > size - off) len = size - off;
    // An exact-size block: one byte read too many is caught.
    uint8_t *msg = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (len) std::memcpy(msg, data + off, len);
    oxsctp_handle_message(&g_ch, msg, len, ppid, uint16_t(data[off - 3] >> 2));
    std::free(msg);
    off += len;
    if (g_ch.reassembly && g_ch.received > g_ch.expected) std::abort();
  }
  oxsctp_reset_channel(&g_ch);
  return 0;
}

// Arbitrary byte streams through the signalling record reader. The first byte picks the
// framing (bit 0: TLS framing); the rest is the stream. Nothing is posted anywhere: the
// state-machine queue is closed, so posts are refused and their slots (and any heap block
// of a two-part command) given back, which the leak checker then verifies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/network.h"

namespace {

const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_at = 0;

int Read(void *buf, int size, int seconds) {
  size_t left = g_size - g_at;
  if (left == 0) return seconds == 0 ? -5 : -1;
  if (left < static_cast<size_t>(size)) {
    g_at = g_size;
    return -1;
  }
  std::memcpy(buf, g_data + g_at, static_cast<size_t>(size));
  g_at += static_cast<size_t>(size);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  g_data = data + 1;
  g_size = size - 1;
  g_at = 0;
  CmdPool_ResetForTest();
  NET_ResetForTest(1, CONSTATE_CONNECTED);
  NET_SetRecordSourceForTest(Read, data[0] & 1);
  // Each call consumes at least one byte or ends the stream.
  for (size_t i = 0; i <= g_size && g_at < g_size; i++) {
    // A network error moves the state on; put it back so every record is read.
    g_NetworkParam.connectionState = CONSTATE_CONNECTED;
    NET_ReadRecord();
  }
  return 0;
}

// The channel's frame reader on an arbitrary input stream: the first byte picks the framing,
// the rest is what the page writes before closing its end. The reader must end with exactly
// one close post and never touch memory outside its buffers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/LuclChannel.h"
#include "control/LuclVocabulary.h"

namespace {

std::atomic<int> g_Closes{0};

int CountPost(int, int message, const void *payload, int) {
  if (message == 69) g_Closes.fetch_add(1);
  if (message == 100) {
    auto *rec = static_cast<const msg_Lucl_t *>(payload);
    if (rec->type == lucl_ControlCall && rec->body.controlcall.node == lucl_ShareRemote &&
        (rec->body.controlcall.value == lucl_LoadURL || rec->body.controlcall.value == lucl_SaveURL))
      std::free(rec->body.controlcall.ptr.header);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000) return 0;  // one pipe buffer: the whole stream is written up front
  int in[2];
  if (pipe(in) != 0) return 0;
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (write(in[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  close(in[1]);
  setextensionprotocol((data[0] & 1) != 0 ? kLuclFourByteFraming : 0);
  websocketSetChannelFds(in[0], out);
  websocketSetPoster(CountPost);
  g_Closes.store(0);
  if (websocketServerStartThread() != 0) std::abort();
  // Unverified for the first half of the inputs, verified for the others.
  if ((data[0] & 2) != 0) {
    msg_Lucl_t ok{};
    ok.type = lucl_VerifiedUser;
    ok.body.verifieduser.value = lucl_OK;
    websocketSendStatus(&ok);
  }
  while (g_Closes.load() == 0) usleep(50);
  websocketServerStopThread();
  if (g_Closes.load() != 1) std::abort();
  close(in[0]);
  close(out);
  return 0;
}

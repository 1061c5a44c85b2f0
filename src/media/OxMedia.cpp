#include "media/OxMedia.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/AnnotationText.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaCamera.h"

uint8_t *OxMediaFBPool = nullptr;
std::atomic<unsigned> tracercvdpktokvideo{0};

namespace {

constexpr int kLuclSM = 2;
constexpr uint8_t kAnnotationsInBand = 0x02;  // bit of GlobalParams.annotationFlags

static_assert(lucl_InbandReceived == 26, "the page knows inbandreceived as type 26");
static_assert(sizeof(msg_Lucl_t) <= static_cast<size_t>(OXBO_MAX_PAYLOAD));

std::atomic<int (*)(char *, int)> g_subtitleRoute{nullptr};
std::atomic<void (*)(annotations_t *)> g_annotationRoute{nullptr};

// Bytes of the video part, or 0 when the frame size is not positive or the product does not
// fit in a size_t.
size_t VideoPartSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  size_t pixels;
  if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &pixels))
    return 0;
  size_t bytes;
  if (__builtin_mul_overflow(pixels, OXMEDIA_DISPLAY_BUFFERS * 4, &bytes)) return 0;
  if (__builtin_add_overflow(bytes, OXMEDIA_VIDEO_WORK_BYTES, &bytes)) return 0;
  return bytes;
}

size_t g_poolVideoPart = 0;  // video part of the pool held, fixed at OxMedia_Init

void SendToPage(const char *text, size_t length) {
  msg_Lucl_t status;
  std::memset(&status, 0, sizeof status);
  status.type = lucl_InbandReceived;
  char *body = status.body.inbandreceived.message;
  const size_t room = sizeof status.body.inbandreceived.message - 1;
  const size_t n = length < room ? length : room;
  std::memcpy(body, text, n);
  body[n] = '\0';
  status.uniqId = -1;
  Oxbo_SendMessage(kLuclSM, MSG_LUCL_SENDSTATUS, &status, sizeof status);
}

// "MVST" K N ":" text; a line without text is dropped.
void HandleSubtitle(char *text, size_t length) {
  char *colon = std::strchr(text, ':');
  if (!colon || colon[1] == '\0') return;
  const int kind = static_cast<unsigned char>(text[4]) - '0';
  unsigned speaker = 0;
  for (const char *p = text + 5; *p >= '0' && *p <= '9'; ++p)
    speaker = speaker * 10 + static_cast<unsigned>(*p - '0');
  const int value = static_cast<int>(speaker) | kind * 256;
  if ((value & 512) == 0) SendToPage(text, length);
  if (auto route = g_subtitleRoute.load(std::memory_order_acquire)) route(colon + 1, value);
}

// True when the text was taken as an annotation.
bool HandleAnnotation(char *text) {
  // annotationFlags changes with the peer's capabilities on the engine's threads.
  const uint8_t flags = std::atomic_ref<uint8_t>(GlobalParams.annotationFlags).load(std::memory_order_relaxed);
  if ((flags & kAnnotationsInBand) == 0) return false;
  auto route = g_annotationRoute.load(std::memory_order_acquire);
  if (!route) return false;
  // The decoder ends item T's text in place: keep the original for the page.
  std::vector<char> scratch(text, text + std::strlen(text) + 1);
  annotations_t record;
  if (annotation_decode(scratch.data(), &record) != 0) return false;
  route(&record);
  annotation_free_text(&record);
  return true;
}

}  // namespace

int OxMedia_Init(int shareBytes) {
  LogWriteText("INFO_OXMEDIA : OxMedia_Init\n");
  const size_t videoPart = VideoPartSize(GlobalParams.maxFrameSize[0], GlobalParams.maxFrameSize[1]);
  if (OxMediaFBPool != nullptr) return -1;  // the share module may point into the one held
  size_t total = 0;
  const bool sized = shareBytes >= 0 && videoPart != 0 &&
                     !__builtin_add_overflow(videoPart, static_cast<size_t>(shareBytes), &total);
  if (sized) OxMediaFBPool = static_cast<uint8_t *>(std::malloc(total));
  if (OxMediaFBPool == nullptr) {
    LogWriteText("ERROR_OXMEDIA : OxMedia_Init: OxMediaFBPool NULL\n");
    return -1;
  }
  g_poolVideoPart = videoPart;
  OxMediaAudio_InitAudioDetection();
  OxMediaAudio_TestAudioDevices();
  // Without the first camera enumeration no camera is selected and a call sends no video.
  OxMediaVideo_InitVideoDetection();
  OxMediaVideo_TestWebcam();
  LogWrite("INFO_OXMEDIA : OxMedia_Init Done : pool : %p\n", static_cast<void *>(OxMediaFBPool));
  return 0;
}

uint8_t *OxMedia_GetBufferPoolPtr() {
  return OxMediaFBPool ? OxMediaFBPool + g_poolVideoPart : nullptr;
}

int OxMedia_Deinit() {
  LogWriteText("INFO_OXMEDIA : OxMedia_Deinit\n");
  OxMediaVideo_DeinitVideoDetection();
  std::free(OxMediaFBPool);
  OxMediaFBPool = nullptr;
  g_poolVideoPart = 0;
  LogWriteText("INFO_OXMEDIA : OxMedia_Deinit done.\n");
  return 0;
}

size_t OxMedia_VideoPartSize() {
  return VideoPartSize(GlobalParams.maxFrameSize[0], GlobalParams.maxFrameSize[1]);
}

void OxMedia_ResetDebugPktCount() { tracercvdpktokvideo.store(0, std::memory_order_relaxed); }

int OxMedia_HandleInBandMsg(const char *text, int length) {
  // Work on our own NUL-terminated copy: the length bounds what we read.
  const size_t n = text && length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
  std::vector<char> copy(text, text + n);
  copy.push_back('\0');
  char *msg = copy.data();

  LogWrite("INFO_OXMEDIA : OxMedia_HandleInBandMsg: %s\n", msg);

  if (std::strncmp(msg, "MVST", 4) == 0) {
    HandleSubtitle(msg, n);
    return 0;
  }
  // The annotation layer reads holdFlag on the GUI thread.
  if (std::strcmp(msg, "VESKSTARTEDHOLD") == 0)
    std::atomic_ref<int32_t>(GlobalParams.holdFlag).store(1, std::memory_order_relaxed);
  else if (std::strcmp(msg, "VESKSTOPPEDHOLD") == 0)
    std::atomic_ref<int32_t>(GlobalParams.holdFlag).store(0, std::memory_order_relaxed);

  if (HandleAnnotation(msg)) return 0;
  SendToPage(msg, n);
  return 0;
}

int OxMedia_LoadPreferenceFile() { return 0; }
int OxMedia_WritePreferenceFile() { return 0; }

void OxMedia_SetInbandRoutes(const OxMedia_InbandRoutes &routes) {
  g_subtitleRoute.store(routes.updateVideoSubtitles, std::memory_order_release);
  g_annotationRoute.store(routes.handleAnnotation, std::memory_order_release);
}

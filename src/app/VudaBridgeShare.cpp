/*
 * Passes share requests to the share module for whatever session ShareHandle holds at the time of
 * the call. Only the loaded-picture calls also set ShareOngoing, which vuda_isSharing reports.
 */
#include "app/VudaBridgeShare.h"

#include <atomic>
#include <cstdlib>

#include "app/VudaBridge.h"
#include "media/OxShare.h"

int vuda_ShareSendStart(uint64_t window) { return OxShare_SetSharedWindow(ShareHandle, window); }

int vuda_IsSharingFullScreen() { return OxShare_IsSharingFullScreen(ShareHandle); }

int vuda_ShareStartFromPic(unsigned char *picture, int length) {
  // Marked as a received share before it starts, so annotations arriving from now on go to the
  // share viewer's painter.
  std::atomic_ref<uint8_t>(ShareOngoing).store(1);
  std::atomic_ref<int32_t>(ShareDirection).store(0, std::memory_order_relaxed);
  OxShare_StartShareFromPicture(ShareHandle, picture, length, 1);
  std::free(picture);
  return 0;
}

int vuda_ShareStopFromPic() {
  std::atomic_ref<uint8_t>(ShareOngoing).store(0);
  return OxShare_StopShare(ShareHandle);
}

int vuda_ShareUpdateFPS() {
  OxShare_UpdateFps(ShareHandle, -1);
  return 0;
}

int vuda_isSharing() { return std::atomic_ref<uint8_t>(ShareOngoing).load(); }

int vuda_getSharedCoordinates(int *x, int *y) { return OxShare_GetSharedCoordinates(ShareHandle, x, y); }

int vuda_RequestRACStartStop(int start) { return OxShare_RequestRACStartStop(ShareHandle, start); }

int vuda_RACParticipantListChange(int participant, int joined) {
  return OxShare_RACParticipantListChange(ShareHandle, participant, joined);
}

// The engine's settings from the application: platform, fast mode, version, the detail texts
// of the media-log header, server-list override, bundle id, language, candidate switches and
// the hooks and values kept for services that read them later.
//
// Texts go into VudaParams under the identity lock (the header copies VudaParams under it);
// a NULL text is stored as empty, a longer one keeps its first characters.

#include <atomic>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/net_ops.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/sm_session.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_records.h"

namespace {

std::atomic<int> g_logLevel{0};
std::atomic<VUDA_JPEGEncodeCB_t> g_jpegEncode{nullptr};
std::atomic<int> g_deadPartySeconds{0};

// Copies at most `max` characters and the NUL into `dst` (of max + 1 bytes).
void Store(char *dst, size_t max, const char *text) {
  std::memset(dst, 0, max + 1);
  if (text) std::strncpy(dst, text, max);
}

class IdentityGuard {
 public:
  IdentityGuard() { SM_LockIdentity(); }
  ~IdentityGuard() { SM_UnlockIdentity(); }
};

}  // namespace

int VUDA_setCorePlatform(int corePlatform) {
  IdentityGuard guard;
  VudaParams.corePlatform = corePlatform;
  return 0;
}

int VUDA_setFastMode(int on) {
  // The state-machine thread reads fast mode during its boots: while it runs it applies the
  // change itself, between two handlers.
  const int mode = on ? SM_FASTMODE_ON : SM_FASTMODE_OFF;
  if (SM_PostInternal(VUDA_SETFASTMODE, mode) != 0) SM_ApplyFastMode(mode);
  return 0;
}

int VUDA_resetFastMode() {
  if (SM_PostInternal(VUDA_SETFASTMODE, SM_FASTMODE_RESET) != 0) SM_ApplyFastMode(SM_FASTMODE_RESET);
  return 0;
}

int VUDA_SetLogLevel(int level) {
  g_logLevel.store(level);
  return 0;
}

int VUDA_GetLogLevel() { return g_logLevel.load(); }

int VUDA_SetGetLocalIPCB(void *) { return 0; }

int VUDA_SetJPEGEncodeCB(VUDA_JPEGEncodeCB_t encode) {
  g_jpegEncode.store(encode);
  return 0;
}

int SM_JPEGEncode(const uint8_t *picture, int width, int height, int stride, uint8_t *out) {
  VUDA_JPEGEncodeCB_t encode = g_jpegEncode.load();
  return encode ? encode(picture, width, height, stride, out) : -1;
}

int VUDA_setVersionOverride(int major, int minor, int build) {
  versionOverride = (static_cast<uint32_t>(major) << 24) | (static_cast<uint32_t>(minor) << 16) |
                    static_cast<uint32_t>(build);
  return 0;
}

int VUDA_setStartupDetails(const char *os, const char *model, const char *version) {
  IdentityGuard guard;
  Store(VudaParams.startupDetails[0], VUDA_TEXT_LEN, os);
  Store(VudaParams.startupDetails[1], VUDA_TEXT_LEN, model);
  Store(VudaParams.startupDetails[2], VUDA_TEXT_LEN, version);
  return 0;
}

int VUDA_setJSDetails(const char *first, const char *second) {
  IdentityGuard guard;
  Store(VudaParams.jsDetails[0], VUDA_TEXT_LEN, first);
  Store(VudaParams.jsDetails[1], VUDA_TEXT_LEN, second);
  return 0;
}

int VUDA_setPeripheralDetails(const char *capture, const char *playback, const char *camera) {
  IdentityGuard guard;
  Store(VudaParams.peripheralDetails[0], VUDA_TEXT_LEN, capture);
  Store(VudaParams.peripheralDetails[1], VUDA_TEXT_LEN, playback);
  Store(VudaParams.peripheralDetails[2], VUDA_TEXT_LEN, camera);
  return 0;
}

int VUDA_setNetworkDetails(const char *first, const char *second) {
  IdentityGuard guard;
  Store(VudaParams.networkDetails[0], VUDA_TEXT_LEN, first);
  Store(VudaParams.networkDetails[1], VUDA_TEXT_LEN, second);
  return 0;
}

int VUDA_setMyLanguage(const char *language) {
  IdentityGuard guard;
  Store(VudaParams.language, VUDA_LANGUAGE_LEN, language);
  return 0;
}

int VUDA_SetHAPOverride(const char *text) {
  IdentityGuard guard;
  Store(VudaParams.hapOverride, VUDA_LONGTEXT_LEN, text);
  return 0;
}

int VUDA_SetBundleID(const char *text) {
  IdentityGuard guard;
  Store(VudaParams.bundleId, VUDA_LONGTEXT_LEN, text);
  return 0;
}

int VUDA_EnableLocalICE(int on) {
  IdentityGuard guard;
  VudaParams.hostCandidatesDisabled = on ? 0 : 1;
  return 0;
}

int VUDA_EnableROREZAVU(int on) {
  IdentityGuard guard;
  VudaParams.ownRelayDisabled = on ? 0 : 1;
  return 0;
}

int VUDA_SetDeadPartyTimeout(int seconds) {
  g_deadPartySeconds.store(seconds);
  return AU_SetDeadPartyThreshold(seconds);
}

int SM_DeadPartyTimeoutSeconds() { return g_deadPartySeconds.load(); }

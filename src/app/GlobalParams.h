// GlobalParams: the one process-wide record of settings and shared call state on the
// application side. Start-up clears it, gSM gives it its defaults on its first message,
// the page's commands and the call code fill it, everyone reads it directly.
//
// There is no lock: each field has one kind of writer at a time and readers take
// whatever value is there. Text fields are always copied with GlobalParams_CopyText so
// that no copy runs past a field. A field one thread writes while another reads it is
// marked "shared": a number goes through GlobalParams_Load/GlobalParams_Store (a reader
// gets a whole word), a text through GlobalParams_SetSharedText/GlobalParams_SharedText
// (a reader gets one whole text).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

// Mode, type (stamp), colour 0xRRGGBB and size of the call or share pointer.
struct PointerModeParams {
  int32_t mode;
  int32_t type;
  int32_t colour;
  int32_t size;
};

struct SubtitleParams {
  int32_t displayTimeMs;
  int32_t fontPixelSize;
  int32_t areaPercent;       // of the tile height
  int32_t showSpeakerNames;  // 0 = text only
  uint32_t speakerColours[8];  // 0xRRGGBB
};

struct EffectLevels {
  float blurPower;
  float beautification;
  float colourCorrection;
  float denoise;
  float smartZoom;
  int32_t segmentationPreset;
};

// Geometry bookkeeping of the call window locked to a browser window.
struct LockedWindowState {
  int32_t previousPosition[2];  // previous call-window position
  int32_t shareOffset[2];       // share-window offset, scaled by 256
  int32_t changed;              // set by the page, cleared by the geometry code
  int32_t scale[2];             // horizontal and vertical scale in 1/256 (256 = 1)
};

constexpr size_t kRegistrationTokenSize = 3072;
constexpr size_t kSettingTextSize = 128;  // page values are at most 127 characters
constexpr size_t kProxyHostSize = 256;
constexpr size_t kProxyPortSize = 128;
constexpr size_t kProxyExtraSize = 256;
constexpr size_t kOwnAvatarSize = 32768;

struct GlobalParams_t {
  char registrationToken[kRegistrationTokenSize];  // the registration JWT: never log or dump it
  int32_t shareMostTop;
  int32_t showCallWindow;
  int32_t lockMode;  // shared: bit 0 snapshot window shown, bit 1 received share displayed
  int32_t showShareIndicator;
  uint32_t testMode;
  int32_t displayedFrameSize[2];  // shared: remote picture as displayed: width, height
  int32_t remoteFrameSize[2];     // shared: decoded remote frame: width, height
  int32_t wideHeight;
  int32_t portraitMode;
  int32_t defaultWindowPosition[2];  // -1, -1 = none
  int32_t wideHeightPercent;         // the page's browser height value; -1 = none
  int32_t repositionOnce;            // "force" of the last call-window position command
  uint64_t lockedWindowId;           // browser window the call window follows; 0 = none
  int32_t lockedWindowRect[4];       // x, y, width, height of the page area in that window
  LockedWindowState lockedWindowState;
  int32_t lockedWindowPos[2];
  int32_t audioOutputSelected;  // never written: the audio status reads audioDevicesAvailable
  int32_t cameraCount;
  int32_t autoPortraitProfile;
  int32_t windowSizeMode;  // 34 thumbnail, 35 wide
  char startupSize[kSettingTextSize];  // "wide" starts calls wide
  int32_t localVideoProfile;
  char proxyHost[kProxyHostSize];  // empty = no proxy
  char proxyPort[kProxyPortSize];  // decimal text
  char proxyExtra[kProxyExtraSize];
  uint16_t deviceId;
  int32_t hapPortOverride;
  char hapPath[kSettingTextSize];
  char jsDetails1[kSettingTextSize];
  char bundleId[kSettingTextSize];
  char jsDetails2[kSettingTextSize];
  char ownAvatarName[kSettingTextSize];
  int32_t sslMode;
  int32_t corePlatform;
  int32_t remoteCaps;    // peer capabilities of the call: 0x200 in-band annotations, 0x400 pointer type and size
  int32_t capabilities;  // given to the engine
  uint32_t annotationColour;
  uint32_t myColour;
  uint32_t currentAnnotationColour;  // line colour of this call
  int32_t ownParticipantIndex;
  PointerModeParams callPointerMode;
  PointerModeParams sharePointerMode;
  char windowTitle[kSettingTextSize];  // shared: UTF-8; the page sets it, a window opening reads it
  unsigned char *windowIcon;  // null = none
  int32_t windowIconLength;
  int32_t tlsExDataIndex;
  int32_t maxFrameSize[2];
  int32_t shareOverlayOff;  // 1 when the page sent "shareoverlay" 0: ignore remote annotations and pointers
  int32_t shareRemoteCaps;
  SubtitleParams subtitleParams;
  int32_t dtAnnotationMode;
  int32_t shareFps[2];  // normal, under remote control
  EffectLevels effectLevels;
  int32_t holdFlag;
  int32_t keepZOrder;  // shared: the call's thread sets it, the GUI lays tiles out by it
  unsigned char ownAvatar[kOwnAvatarSize];  // JPEG
  int32_t ownAvatarLength;
  int32_t sharerParamsStatus;
  void *sharerParams;
  int32_t minVideoToShow;
  int32_t firstFrameMode;
  int32_t allSharePointers;
  int32_t voiceProcessingMode;
  int32_t audioDevicesAvailable;  // 1 after an enumeration found playback and capture devices

  // Used by the page channel, the media and the window code.
  char pageVersion[kSettingTextSize];
  char urlReferer[kSettingTextSize];
  char userAgent[kSettingTextSize];
  char displayName[kSettingTextSize];
  uint8_t annotationFlags;  // bits 8-15 of remoteCaps, written together with it
  void *annotationScene;    // heap copy of the page's annotation-scene blob
  int32_t lockedWindowSize[2];
  int32_t lockOffset[2];  // x offset (0) and y offset from the browser window's origin to the page
  int32_t lockOffsetBase;  // y offset computed when the lock was set
};

extern GlobalParams_t GlobalParams;

// The "shared" numbers: the video play thread writes the picture sizes while the call and
// GUI threads lay out windows from them; the share's end clears a lock-mode bit that the
// GUI and the page's threads read; the call's thread sets the tiles' stacking rule.
inline int32_t GlobalParams_Load(const int32_t &field) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}
inline void GlobalParams_Store(int32_t &field, int32_t value) {
  std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

constexpr int kLocalizedStringCount = 7;
constexpr size_t kLocalizedStringSize = 1024;
constexpr int kLocalizedVideoDisabled = 6;
// User-visible texts set by the page; entry 6 names a tile without video.
extern char LocalizedStrings[kLocalizedStringCount][kLocalizedStringSize];

// Start-up: everything to zero.
void GlobalParams_Clear();
// gSM's first message: the defaults, and the localized texts reset.
void GlobalParams_SetDefaults();

// Bounded copy into a text field: at most N - 1 bytes and always a terminating zero;
// a null source gives an empty text.
template <size_t N>
inline void GlobalParams_CopyText(char (&dst)[N], const char *src) {
  static_assert(N > 0);
  size_t n = src ? strnlen(src, N - 1) : 0;
  if (n) std::memmove(dst, src, n);
  dst[n] = '\0';
}

std::mutex &GlobalParams_SharedTextLock();
template <size_t N>
inline void GlobalParams_SetSharedText(char (&dst)[N], const char *src) {
  std::lock_guard<std::mutex> g(GlobalParams_SharedTextLock());
  GlobalParams_CopyText(dst, src);
}
template <size_t N>
inline std::string GlobalParams_SharedText(const char (&src)[N]) {
  std::lock_guard<std::mutex> g(GlobalParams_SharedTextLock());
  return std::string(src, strnlen(src, N));
}

/*
 * Holds the one settings record, the localized texts and the lock for shared text fields. Clearing
 * zeroes the record alone, while the defaults are written over it field by field, so a field that
 * GlobalParams_SetDefaults does not name keeps what it held.
 */
#include "app/GlobalParams.h"

GlobalParams_t GlobalParams;
char LocalizedStrings[kLocalizedStringCount][kLocalizedStringSize];

// Built on first use, so the lock is ready even for a caller that runs during static
// initialisation.
std::mutex &GlobalParams_SharedTextLock() {
  static std::mutex lock;
  return lock;
}

void GlobalParams_Clear() { GlobalParams = GlobalParams_t{}; }

void GlobalParams_SetDefaults() {
  GlobalParams_t &g = GlobalParams;
  g.maxFrameSize[0] = 2560;
  g.maxFrameSize[1] = 1440;
  g.wideHeight = 360;
  g.showShareIndicator = 1;
  g.showCallWindow = 1;
  GlobalParams_Store(g.lockMode, 1);
  g.myColour = 0xA0A0A0;
  g.capabilities = 0x600;
  g.annotationColour = 0x72FF00;
  GlobalParams_SetSharedText(g.windowTitle, "Plenvox");

  std::memset(LocalizedStrings, 0, sizeof LocalizedStrings);
  GlobalParams_CopyText(LocalizedStrings[kLocalizedVideoDisabled], "VIDEO DISABLED");

  g.subtitleParams = SubtitleParams{3000, 15, 20, 0,
                                    {0xBF0600, 0xFFD166, 0x31A102, 0x118AB2, 0x1B14E3, 0x9A00C4, 0x02B576, 0xEDEDED}};
  g.shareFps[0] = 5;
  g.shareFps[1] = 15;
  g.effectLevels = EffectLevels{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0};
  g.defaultWindowPosition[0] = -1;
  g.defaultWindowPosition[1] = -1;
  g.wideHeightPercent = -1;
  g.localVideoProfile = 1;
}

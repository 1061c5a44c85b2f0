// The device lists that the "peripherals" status points at. The audio and camera modules
// own the lists; their layouts live here so that the renderer and those modules share one
// definition (include this header rather than redeclaring them).
#pragma once

#include <cstdint>

struct OxMediaAudio_Device_t {
  int id;
  char description[256];
};

struct OxMediaAudio_Devices_t {
  int count;  // entries in use, 0..32
  OxMediaAudio_Device_t entries[32];
};

struct OxMediaVideo_Device_t {
  int index;
  char uniqueId[256];
  char name[256];
  uint8_t reserved[64];
  int maxWidth;
  int maxHeight;
};

struct OxMediaVideo_Devices_t {
  int count;  // -1 before the first detection, else 0..8
  OxMediaVideo_Device_t entries[8];
};

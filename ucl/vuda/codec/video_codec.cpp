#include "vuda/codec/video_codec.h"

std::mutex OxMediaEncodeMutex;
std::mutex OxMediaDecodeMutex;

// The locks live for the whole process, so no codec call can meet a destroyed lock; init
// and deinit remain as the points where the service takes them up and lets them go.
int OxMediaCodecInit() { return 0; }
void OxMediaCodecDeinit() {}

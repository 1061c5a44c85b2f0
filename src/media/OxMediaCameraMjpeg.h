// Motion-JPEG pictures of a camera to packed 4:2:2 (YUYV), through the JPEG helpers:
// the decoder the V4L2 camera uses for sizes its camera offers only as MJPEG.
#pragma once

#include <memory>

#include "platform/CameraV4L2.h"

std::unique_ptr<platform::CameraJpegDecoder> OxMediaCamera_NewMjpegDecoder();

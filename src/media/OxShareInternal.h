// The share record and the module state shared by the share's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "media/OxShare.h"
#include "platform/Semaphore.h"

struct DecodedFrame;

struct OxShareBuffer {
  uint8_t *pixels;
  int width, height;
  std::atomic<uint32_t> rowPixels;  // bit OXSHARE_SAVE_BIT: the frame to save
  int sourceWidth, sourceHeight;
  bool owned;  // a sender's snapshot copy, freed by whoever takes it
};

struct OxShareRecord {
  ~OxShareRecord();  // frees the owned buffers; the threads were joined by the stop
  std::atomic<uint8_t> SendnotReceive{0};
  std::atomic<uint64_t> windowId{0};
  OxShareRect sourceRect{}, capturedRect{};
  int lastWidth = 0, lastHeight = 0;
  int captureWidth = 0, captureHeight = 0;
  int frameHeight = 0, frameWidth = 0;
  std::atomic<int> captureEnabled{0};
  std::thread captureThread, pointerThread, receiveThread;
  std::atomic<uint8_t> running{0};
  std::atomic<int> periodUs{0};
  OxShareBuffer buffers[2]{};
  DecodedFrame *dcFrame = nullptr;  // a data-channel picture's planes (the engine's)
  std::atomic<uint8_t> frameBufferState{0};
  void (*remoteMouseCallback)(int, int, int) = nullptr;
  void (*updateCallback)(int) = nullptr;
  std::atomic<int> firstFrame{0};
  std::atomic<int> pictureWidth{0}, pictureHeight{0};
  std::atomic<uint8_t> crop{0};
  int displaySize[2] = {0, 0};
  int requestedSize[2] = {0, 0};
  std::atomic<int> refresh{0};
  std::mutex lock;
  platform::Semaphore stopAck{0};
  int displayCount = 0;
  OxShareRect displayBounds[8]{};
  int currentDisplay = 0;
  std::atomic<int> hidpi{0};
  std::atomic<int> RACenabled{0};
  std::atomic<int> controllerIndex{-1};
  int handle = -1;
  std::atomic<int> lastPointerX{-1}, lastPointerY{-1};
  std::atomic<int> pendingsave{0};
  int pendingsavepic = 0;
  int frompiccomplete = 0;
  int pendingclose = 0;
  uint32_t pictureStartMs = 0;
  std::atomic<int> frompic{0};
  int ownPicture = 0;
  int uvx = 0, uvy = 0;
  int orientation = 0;
  // Decoded JPEG layout (before the EXIF swap).
  int decodedWidth = 0, decodedHeight = 0;
  int jpegYStride = 0, jpegCStride = 0, jpegYRows = 0;
  // Remote control: a consent request waiting for the user (0 none), and its serial.
  std::atomic<uint64_t> consentSerial{0};
  int consentKind = 0, consentParticipant = -1;
  uint64_t serial = 0;  // unique per allocation, so late answers find no stale record
};

// Registry access: the record of a handle, or null. The record lives as long as a copy is
// held, so keep it for the whole use: a close on another thread only unregisters it and
// the last holder frees it. The share's own threads use the raw record: a close is refused
// while they run, and the stop that ends them holds a copy until they are joined.
std::shared_ptr<OxShareRecord> OxShare_Record(int handle);
const OxShareEngineOps &OxShare_Engine();

// Remote control parts called by the record code.
void OxShareRAC_OnStop(OxShareRecord *share);
void OxShareRAC_Reset();
// Called when an allowed control request has passed its checks, just before the grant (null:
// none). Tests hold the grant here to run a share stop in that window.
void OxShareRAC_SetGrantHook(void (*hook)());
// Hides the own pointer at the peers (item 0, delete).
void OxShare_SendPointerDelete(int source);

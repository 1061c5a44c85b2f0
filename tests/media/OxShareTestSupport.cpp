/*
 * Stands in for the engine under the share module: the table from RecordingOps() routes its calls
 * into one process-wide EngineRecorder. Outgoing calls are logged under the recorder's mutex and
 * report success, so a test can inspect them from its own thread. Incoming pictures take the
 * opposite path, from the pending queue or dcPicture into a DecodedFrame that points at the
 * recorder's memory.
 */
#include "OxShareTestSupport.h"

namespace sharetest {

EngineRecorder &Engine() {
  static EngineRecorder recorder;
  return recorder;
}

namespace {

int RacSend(int kind, int x, int y) {
  std::lock_guard<std::mutex> g(Engine().m);
  Engine().rac.push_back({kind, x, y});
  return 0;
}
int SendFrame(const uint8_t *, int w, int h, int stride, int format) {
  std::lock_guard<std::mutex> g(Engine().m);
  Engine().frames.push_back({w, h, stride, format});
  return 0;
}
int GetNextFrame(DecodedFrame *frame, unsigned) {
  EngineRecorder &e = Engine();
  std::unique_lock<std::mutex> g(e.m);
  // An empty queue gives -1 after 50 ms, so the caller is never held here indefinitely.
  if (!e.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return !e.pending.empty(); })) return -1;
  // The frame carries bare pointers, so the picture moves to handedOut, which keeps its planes
  // alive until reset().
  e.handedOut.push_back(std::move(e.pending.front()));
  e.pending.pop_front();
  EngineRecorder::Picture &p = e.handedOut.back();
  *frame = DecodedFrame{};
  frame->y = p.data.data();
  frame->u = frame->y + size_t(p.width) * p.height;
  frame->v = frame->u + size_t(p.width / 2) * (p.height / 2);
  frame->yStride = p.width;
  frame->uStride = frame->vStride = p.width / 2;
  frame->width = p.width;
  frame->height = p.height;
  return 0;
}
int ClearDecodedFrame(DecodedFrame *) { return 0; }
int SendInband(const char *text, int length) {
  std::lock_guard<std::mutex> g(Engine().m);
  Engine().inband.emplace_back(text, size_t(length));
  return 0;
}
int SetEncoderSet(int set) {
  std::lock_guard<std::mutex> g(Engine().m);
  Engine().encoderSets.push_back(set);
  return 0;
}
DecodedFrame *DcDecode(const uint8_t *picture, int length) {
  EngineRecorder &e = Engine();
  // Length is tested before the first byte is read; a zero width means no picture was set.
  if (length < 1 || picture[0] == 0 || e.dcPicture.width == 0) return nullptr;
  EngineRecorder::Picture &p = e.dcPicture;
  e.dcFrame = DecodedFrame{};
  e.dcFrame.y = p.data.data();
  e.dcFrame.u = e.dcFrame.y + size_t(p.width) * p.height;
  e.dcFrame.v = e.dcFrame.u + size_t(p.width / 2) * (p.height / 2);
  e.dcFrame.yStride = p.width;
  e.dcFrame.uStride = e.dcFrame.vStride = p.width / 2;
  e.dcFrame.width = p.width;
  e.dcFrame.height = p.height;
  return &e.dcFrame;
}
int DcStop() {
  std::lock_guard<std::mutex> g(Engine().m);
  Engine().dcStops++;
  return 0;
}
int DcJpeg() { return 0; }
int Post(int dest, int message, const void *payload, int length) {
  std::lock_guard<std::mutex> g(Engine().m);
  const auto *b = static_cast<const uint8_t *>(payload);
  // Copied because the payload need not outlive the call; null records an empty payload whatever
  // the length.
  Engine().posts.push_back({dest, message, std::vector<uint8_t>(b, b + (payload ? length : 0))});
  return 0;
}

// Positional, so the order must match the fields of OxShareEngineOps.
const OxShareEngineOps kOps = {RacSend, SendFrame, GetNextFrame, ClearDecodedFrame, SendInband,
                               SetEncoderSet, DcDecode, DcStop, DcJpeg, Post};

}  // namespace

const OxShareEngineOps &RecordingOps() { return kOps; }

}  // namespace sharetest

#include "vuda/codec/vp8_codec.h"

#include <libyuv/scale.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/picture_limits.h"
#include "vuda/internal/engine_clock.h"

namespace {

constexpr int kDecoders = 5;
constexpr int kPacketBytes = 1350;
constexpr long kPostProcInitFlag = VPX_CODEC_USE_POSTPROC;  // 0x10000
// The encoders count time in microseconds of the engine clock: their rate control budgets
// a second of real time, whatever frame rate they were told.
constexpr vpx_rational_t kTimebase = {1, 1000000};
// Frames may be dropped when the rate buffer falls under this share (%) of its optimal
// level: on detail the quantizer range cannot absorb, the only way to keep to the target.
constexpr unsigned kDropFrameThreshold = 30;
// libvpx charges a key frame to its rate buffer like any picture and, with frames allowed to
// drop, drops every picture after it until the target has paid for it. Forced at every picture
// (a peer whose decoder keeps losing pictures, a flood of PLI or FIR), key frames of several
// pictures' share each run up a debt faster than time passes, and the video stays off until it
// is paid, long after the requests stop (only a target raised meanwhile pays it sooner: it is
// counted in bits). So a key frame asked for costs at most a quarter second of the target
// (what libvpx gives the first key frame of a stream: half its initial buffer), and the next
// one comes only once the target has carried the latest key frame twice over: key frames take
// at most half the target, ordinary pictures keep the rest, and no key frame's debt is still
// open when the next is made. Requests in between are answered by that next key frame.
// What the target has carried is counted at the targets in force since the key frame: a
// target that falls after it must not stretch the wait by what the old one already paid.
constexpr int64_t kAskedKeyFrameUs = 250000;
// And a receiver waits at most this long after a key frame for the next one it asks for: a
// key frame made at a high target just before the target fell would otherwise keep a
// receiver that lost a picture on a frozen picture for seconds (11 s at 64 kbit/s after one
// made at 1.5 Mbit/s). A request after half a second without key frames is so answered within
// half a second, and a storm of requests gets one at least every second, at any target; the
// debt left over at a fallen target is what libvpx's rate buffer takes up.
constexpr int64_t kAskedKeyFrameMaxWaitUs = 1000000;

int vp8configuration = 0;
vpx_codec_enc_cfg_t vp8enccfg;
vpx_codec_enc_cfg_t vp8enccfg2;  // passive stream
vpx_image_t vp8image;
vpx_image_t vp8image2;
vpx_codec_ctx_t vp8encctx;
vpx_codec_ctx_t vp8encctx2;
bool vp8encOpen = false;
bool vp8enc2Open = false;
vpx_codec_ctx_t vp8decctx[kDecoders];
bool vp8decOpen[kDecoders] = {};
long vp8decflags = 0;
int vp8keyframecount = 0;
int vp8forcekf = 0;
int vp8framecount = 0;
int vp8fps = 20;             // frame rate given by the last Vp8Param
uint64_t vp8lastUs = 0;      // engine time of the last main picture
int64_t vp8intervalUs = 0;   // smoothed engine time between main pictures (us)
unsigned long vp8durationUs = 0;  // every main picture's duration: the first interval
int64_t vp8lastPts = -1;     // last main timestamp (-1: none yet)
int64_t vp8lastPts2 = -1;    // last passive timestamp
bool vp8kfAsked = false;     // a key frame asked for is still to be made
bool vp8kfMade = false;      // the main encoder made a key frame since it was opened
uint64_t vp8kfUs = 0;        // engine time of its latest key frame
uint64_t vp8kfBits = 0;      // and that key frame's size
uint64_t vp8kfPaidBits = 0;  // bits the targets in force have carried since that key frame
uint64_t vp8kfPaidUs = 0;    // engine time up to which they are counted
int vp8postproc = 0;
vp8_postproc_cfg_t vp8_pp_cfg;
int vp8_initialized = 0;
int vp8nThreads = 2;
// Until the application sets a count, each encoder gets the count its picture size and the
// cores online call for (libvpx's second thread spins and stalls on a busy machine).
bool vp8nThreadsSet = false;
int vp8CpuUsage = 4;
int vp8enableNoiseSensitivity = 0;
int vp8PassiveStreamDivider = 8;
uint8_t vp8OwnIndex = 0;

int SpeedFor(int width, int height) {
  if (width != height && std::max(width, height) < 353) return -(vp8CpuUsage - 2);
  return -vp8CpuUsage;
}

// The passive stream runs at half the frame rate; never a zero timebase.
int PassiveFps(int fps) { return std::max(1, fps / 2); }

int PassiveTarget(int bitrate) {
  int t = bitrate / std::max(1, vp8PassiveStreamDivider) / 1000;
  return t < 33 ? 32 : t;
}

void SetMaxIntra(int fps) {
  unsigned pct = static_cast<unsigned>(600 * 0.7 * fps / 10);
  if (vpx_codec_control(&vp8encctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, pct) != VPX_CODEC_OK)
    LogWriteText("E/VIDEO_VUDA : Vp8Param: Failed to set noise max intra pct\n");
}

unsigned ThreadsFor(int width, int height) {
  return static_cast<unsigned>(vp8nThreadsSet ? vp8nThreads : VpxEncoderThreads(width, height));
}

void DestroyEncoders() {
  if (vp8encOpen) vpx_codec_destroy(&vp8encctx);
  if (vp8enc2Open) vpx_codec_destroy(&vp8encctx2);
  vp8encOpen = vp8enc2Open = false;
}

// Opens decoder i with the flags chosen at init and applies post-processing.
bool OpenDecoder(int i) {
  if (vpx_codec_dec_init(&vp8decctx[i], vpx_codec_vp8_dx(), nullptr, vp8decflags) != VPX_CODEC_OK)
    return false;
  vp8decOpen[i] = true;
  if (vp8postproc && vpx_codec_control(&vp8decctx[i], VP8_SET_POSTPROC, &vp8_pp_cfg) != VPX_CODEC_OK)
    LogWriteText("E/VIDEO_VUDA : Vp8SetPostProcessor: Failed to init postprocessor\n");
  return true;
}

void CloseDecoder(int i) {
  if (vp8decOpen[i]) vpx_codec_destroy(&vp8decctx[i]);
  vp8decOpen[i] = false;
}

// Cuts n bytes into packets of P + 1 bytes, P = n / (n / 1350 + 1); the last takes the rest.
int PacketPayload(int n) { return n / (n / kPacketBytes + 1) + 1; }

int ChainBytes(int n, int header, int extLen) {
  int per = PacketPayload(n), total = 0;
  for (int off = 0; off < n; off += per)
    total += FragmentChainWriter::RecordBytes(header + std::min(per, n - off), extLen);
  return total;
}

constexpr int64_t kMinIntervalUs = 1000;

// Microseconds of one picture at `fps`.
unsigned long FrameUs(int fps) { return 1000000ul / static_cast<unsigned long>(std::max(1, fps)); }

// The main picture's timestamp: the previous one plus the smoothed engine time between
// pictures (1/8 of each new interval; the interval of the frame rate given to Vp8Param to
// start with), so that the rate control budgets the seconds that really pass whatever frame
// rate it was told. An interval counts at most twice the smoothed one, and smoothing keeps
// each picture's share steady: libvpx gives a picture the time since the previous one as
// its budget, so after a stall of the encoder thread (or the burst that follows) it would
// make a frame of 100 KB and drop seconds of pictures to pay for it. An interval counts at
// least 1 ms (a clock that stands still or steps back). The duration handed with each
// picture stays the same, since libvpx takes the time between the ends of two pictures.
int64_t NextMainPts() {
  const uint64_t now = CurrentTimeUs();
  if (vp8lastPts < 0) {
    vp8lastUs = now;
    vp8intervalUs = std::max(kMinIntervalUs, static_cast<int64_t>(FrameUs(vp8fps)));
    vp8durationUs = static_cast<unsigned long>(vp8intervalUs);
    return 0;
  }
  const int64_t elapsed =
      std::clamp<int64_t>(static_cast<int64_t>(now - vp8lastUs), kMinIntervalUs, 2 * vp8intervalUs);
  vp8lastUs = now;
  vp8intervalUs = std::max<int64_t>(kMinIntervalUs, vp8intervalUs + (elapsed - vp8intervalUs) / 8);
  return vp8lastPts + vp8intervalUs;
}

// Counts what the target in force has carried since the latest key frame up to `now`; called
// before each change of the target and before each look at the debt.
void PayKeyFrameDebt(uint64_t now) {
  if (!vp8kfMade || now <= vp8kfPaidUs) return;
  vp8kfPaidBits += uint64_t(vp8enccfg.rc_target_bitrate) * (now - vp8kfPaidUs) / 1000;
  vp8kfPaidUs = now;
}

// Whether a key frame asked for may be made at `now`: the targets since the latest key frame
// have carried it twice, or the longest wait is over (or the clock stepped back).
bool AskedKeyFrameDue(uint64_t now) {
  if (!vp8kfMade || now < vp8kfUs) return true;
  PayKeyFrameDebt(now);
  return vp8kfPaidBits >= 2 * vp8kfBits || now - vp8kfUs >= uint64_t(kAskedKeyFrameMaxWaitUs);
}

// Caps the coming key frame at kAskedKeyFrameUs of the target. libvpx takes the cap in per
// cent of one picture's share, so it follows the picture rate; at least one share. It stays
// set for the encoder's own key frames (every 1000 pictures) too.
void CapAskedKeyFrame() {
  const int64_t interval = std::max(kMinIntervalUs, vp8lastPts < 0 ? int64_t(FrameUs(vp8fps)) : vp8intervalUs);
  const unsigned pct = static_cast<unsigned>(std::max<int64_t>(100, kAskedKeyFrameUs * 100 / interval));
  if (vpx_codec_control(&vp8encctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, pct) != VPX_CODEC_OK)
    LogWriteText("E/VIDEO_VUDA : Vp8Encode: Failed to set max intra pct\n");
}

// Applies `cfg` to a running encoder whose target was `targetBefore` kbit/s. libvpx keeps its
// rate buffer in bits across a change, clipped to the new size: after a lower target it
// could hold a whole second of the new target, which the encoder would spend over the next
// seconds while the link asks for less. A first pass with the size at the optimal level
// clips the buffer there.
bool ApplyConfig(vpx_codec_ctx_t *ctx, const vpx_codec_enc_cfg_t &cfg, unsigned targetBefore) {
  if (cfg.rc_target_bitrate < targetBefore) {
    vpx_codec_enc_cfg_t clip = cfg;
    clip.rc_buf_sz = clip.rc_buf_optimal_sz;
    if (vpx_codec_enc_config_set(ctx, &clip) != VPX_CODEC_OK) return false;
  }
  return vpx_codec_enc_config_set(ctx, &cfg) == VPX_CODEC_OK;
}

// Encodes one picture with `ctx`; calls f(packet) for every compressed-frame packet.
template <typename F>
bool EncodeWith(vpx_codec_ctx_t *ctx, vpx_image_t *img, vpx_codec_pts_t pts, unsigned long duration,
                vpx_enc_frame_flags_t flags, int countForLog, F &&f) {
  if (vpx_codec_encode(ctx, img, pts, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    LogWrite("E/VIDEO_VUDA : Vp8Encode: error encode : %d, %s\n", countForLog, vpx_codec_error(ctx));
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (!f(pkt)) return false;
  }
  return true;
}

}  // namespace

void Vp8PacketiseFrame(const uint8_t *frame, int n, bool key, bool droppable, int frameCount, int keyFrameCount,
                       FragmentChainWriter &chain) {
  int per = PacketPayload(n);
  int pid = frameCount % 32768;
  for (int off = 0; off < n; off += per) {
    int len = std::min(per, n - off);
    uint8_t *p = chain.Add(5 + len);
    p[0] = static_cast<uint8_t>(0x80 | (droppable ? 0x20 : 0) | (off == 0 ? 0x10 : 0));
    p[1] = 0xB0;
    p[2] = static_cast<uint8_t>(0x80 | (pid >> 8));
    p[3] = static_cast<uint8_t>(pid & 0xFF);
    p[4] = static_cast<uint8_t>((key ? 0x20 : 0) | (keyFrameCount % 32));
    std::memcpy(p + 5, frame + off, static_cast<size_t>(len));
  }
}

void Vp8PacketisePassive(const uint8_t *frame, int n, uint8_t ownIndex, FragmentChainWriter &chain) {
  int per = PacketPayload(n);
  for (int off = 0; off < n; off += per) {
    int len = std::min(per, n - off);
    uint8_t *p = chain.Add(3 + len);
    p[0] = 0xC1;
    p[1] = ownIndex;
    p[2] = off + len < n ? 0x80 : 0x00;
    std::memcpy(p + 3, frame + off, static_cast<size_t>(len));
  }
}

int Vp8PacketBytes(int frameBytes) { return PacketPayload(frameBytes); }

void Vp8RateSettings(vpx_codec_enc_cfg_t *cfg, int configuration) {
  vpx_codec_enc_cfg_t &c = *cfg;
  c.g_usage = 0;
  c.g_threads = 2;
  c.g_profile = 0;
  c.g_w = 0;
  c.g_h = 0;
  c.g_timebase = kTimebase;
  c.g_error_resilient = 1;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = kDropFrameThreshold;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = 56;
  c.rc_undershoot_pct = 75;
  c.rc_overshoot_pct = 10;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.kf_mode = VPX_KF_AUTO;
  c.kf_min_dist = 0;
  c.kf_max_dist = configuration == 2 ? 20 : 1000;
}

int Vp8Init(int configuration) {
  if (vp8_initialized) Vp8Close();  // a second init replaces what is open
  vp8configuration = configuration;
  vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &vp8enccfg, 0);
  if (err != VPX_CODEC_OK) {
    LogWrite("E/VIDEO_VUDA : Vp8Init: Failed to get config: %s\n", vpx_codec_err_to_string(err));
    return -1;
  }
  LogWrite("I/VIDEO_VUDA : Vp8Init: Codec: %s\n", vpx_codec_iface_name(vpx_codec_vp8_cx()));
  Vp8RateSettings(&vp8enccfg, configuration);
  vp8enccfg.g_threads = static_cast<unsigned>(vp8nThreads);
  vp8enccfg2 = vp8enccfg;
  vp8keyframecount = 0;
  vp8forcekf = 2;
  vp8framecount = 0;
  vp8kfAsked = vp8kfMade = false;
  std::memset(&vp8image, 0, sizeof vp8image);
  vp8image.fmt = VPX_IMG_FMT_I420;
  vp8image.x_chroma_shift = 1;
  vp8image.y_chroma_shift = 1;
  vp8image.bps = 12;
  vp8image2 = vp8image;

  vp8postproc = static_cast<int>(kPostProcInitFlag);
  vp8_pp_cfg = {VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE, 4, 0};
  // Error concealment only where this libvpx offers it; post-processing in any case.
  vp8decflags = kPostProcInitFlag | VPX_CODEC_USE_ERROR_CONCEALMENT;
  if (!(vpx_codec_get_caps(vpx_codec_vp8_dx()) & VPX_CODEC_CAP_ERROR_CONCEALMENT))
    vp8decflags = kPostProcInitFlag;
  for (int i = 0; i < kDecoders; ++i) {
    bool ok = OpenDecoder(i);
    if (!ok && i == 0 && (vp8decflags & VPX_CODEC_USE_ERROR_CONCEALMENT)) {
      vp8decflags = kPostProcInitFlag;  // refused: post-processing only
      ok = OpenDecoder(i);
    }
    if (!ok) {
      LogWriteText("E/VIDEO_VUDA : Vp8Init: Failed to init decoder\n");
      for (int j = 0; j < i; ++j) CloseDecoder(j);
      DestroyEncoders();
      return -1;
    }
  }
  vp8_initialized = 1;
  LogWriteText("I/VIDEO_VUDA : Vp8Init ok\n");
  return 0;
}

int Vp8HasErrorConcealment() { return (vp8decflags & VPX_CODEC_USE_ERROR_CONCEALMENT) ? 1 : 0; }

int Vp8Param(int width, int height, int fps, int bitrate) {
  fps = std::max(1, fps);
  {
    std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
    if (vp8encOpen && static_cast<int>(vp8enccfg.g_w) == width && static_cast<int>(vp8enccfg.g_h) == height) {
      vp8fps = fps;
      PayKeyFrameDebt(CurrentTimeUs());
      const unsigned mainBefore = vp8enccfg.rc_target_bitrate, passiveBefore = vp8enccfg2.rc_target_bitrate;
      vp8enccfg.rc_target_bitrate = static_cast<unsigned>(bitrate / 1000);
      vp8enccfg2.rc_target_bitrate = static_cast<unsigned>(PassiveTarget(bitrate));
      if (!ApplyConfig(&vp8encctx, vp8enccfg, mainBefore))
        LogWrite("E/VIDEO_VUDA : Vp8Param Failed to change config: %s\n", vpx_codec_error(&vp8encctx));
      if (vp8configuration == 1 && vp8enc2Open && !ApplyConfig(&vp8encctx2, vp8enccfg2, passiveBefore))
        LogWrite("E/VIDEO_VUDA : Vp8Param Failed to change config: %s\n", vpx_codec_error(&vp8encctx2));
      if (vp8configuration == 2) SetMaxIntra(fps);
    } else {
      if (vp8encOpen) {
        if (vpx_codec_destroy(&vp8encctx) != VPX_CODEC_OK) {
          LogWrite("E/VIDEO_VUDA : Vp8Param: Failed to destroy codec: %s\n", vpx_codec_error(&vp8encctx));
          vp8encOpen = false;
          return -1;
        }
        vp8encOpen = false;
      }
      if (vp8enc2Open) vpx_codec_destroy(&vp8encctx2);
      vp8enc2Open = false;
      vp8forcekf = 2;
      vp8framecount = 0;
      vp8kfMade = false;
      vp8fps = fps;
      vp8lastPts = vp8lastPts2 = -1;
      vp8enccfg.g_w = static_cast<unsigned>(width);
      vp8enccfg.g_h = static_cast<unsigned>(height);
      vp8enccfg.g_threads = ThreadsFor(width, height);
      vp8enccfg.rc_target_bitrate = static_cast<unsigned>(bitrate / 1000);
      vp8image.w = vp8image.d_w = static_cast<unsigned>(width);
      vp8image.h = vp8image.d_h = static_cast<unsigned>(height);
      vp8image.stride[0] = width;
      vp8image.stride[1] = vp8image.stride[2] = width / 2;
      vp8image.stride[3] = width;
      if (vp8configuration == 1) {
        vp8enccfg2 = vp8enccfg;
        vp8enccfg2.g_profile = 1;
        vp8enccfg2.g_w = static_cast<unsigned>(width / 4);
        vp8enccfg2.g_h = static_cast<unsigned>(height / 4);
        vp8enccfg2.g_threads = ThreadsFor(width / 4, height / 4);
        vp8enccfg2.rc_target_bitrate = static_cast<unsigned>(PassiveTarget(bitrate));
        vp8image2.w = vp8image2.d_w = static_cast<unsigned>(width / 4);
        vp8image2.h = vp8image2.d_h = static_cast<unsigned>(height / 4);
        vp8image2.stride[0] = width / 4;
        vp8image2.stride[1] = vp8image2.stride[2] = width / 8;
        vp8image2.stride[3] = width / 4;
      }
      if (vpx_codec_enc_init(&vp8encctx, vpx_codec_vp8_cx(), &vp8enccfg, 0) != VPX_CODEC_OK) {
        LogWrite("E/VIDEO_VUDA : Vp8Param: %s\n", vpx_codec_error(&vp8encctx));
        return -1;
      }
      vp8encOpen = true;
      auto fail = [](const char *line) {
        LogWriteText(line);
        DestroyEncoders();
        return -1;
      };
      if (vpx_codec_control(&vp8encctx, VP8E_SET_CPUUSED, SpeedFor(width, height)) != VPX_CODEC_OK)
        return fail("E/VIDEO_VUDA : Vp8Param: Failed to set cpu rate\n");
      if (vpx_codec_control(&vp8encctx, VP8E_SET_STATIC_THRESHOLD, 1000u) != VPX_CODEC_OK)
        return fail("E/VIDEO_VUDA : Vp8Param: Failed to set static th\n");
      if (vpx_codec_control(&vp8encctx, VP8E_SET_NOISE_SENSITIVITY, unsigned(vp8enableNoiseSensitivity)) !=
          VPX_CODEC_OK)
        return fail("E/VIDEO_VUDA : Vp8Param: Failed to set noise sens\n");
      if (vp8configuration == 1) {
        if (vpx_codec_enc_init(&vp8encctx2, vpx_codec_vp8_cx(), &vp8enccfg2, 0) != VPX_CODEC_OK) {
          LogWrite("E/VIDEO_VUDA : Vp8Param: %s\n", vpx_codec_error(&vp8encctx2));
          DestroyEncoders();
          return -1;
        }
        vp8enc2Open = true;
        if (vpx_codec_control(&vp8encctx2, VP8E_SET_CPUUSED, -10) != VPX_CODEC_OK)
          return fail("E/VIDEO_VUDA : Vp8Param: Failed to set cpu rate\n");
        if (vpx_codec_control(&vp8encctx2, VP8E_SET_STATIC_THRESHOLD, 1000u) != VPX_CODEC_OK)
          return fail("E/VIDEO_VUDA : Vp8Param: Failed to set static th\n");
      }
      if (vp8configuration == 2) SetMaxIntra(fps);
    }
  }
  LogWrite("I/VIDEO_VUDA : Vp8Param update:%d,%d,%d,%d\n", width, height, fps, bitrate);
  return 0;
}

int Vp8ChangeConfiguration(int configuration) {
  if (configuration == vp8configuration) return 0;
  int width, height, fps, bitrate;
  {
    std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
    LogWrite("I/VIDEO_VUDA : Vp8ChangeConfiguration  from %d to %d\n", vp8configuration, configuration);
    if (vp8encOpen && vpx_codec_destroy(&vp8encctx) != VPX_CODEC_OK) {
      LogWrite("E/VIDEO_VUDA : Vp8ChangeConfiguration: Failed to destroy codec %d: %s\n", 0,
               vpx_codec_error(&vp8encctx));
      vp8encOpen = false;
      return -1;
    }
    vp8encOpen = false;
    if (vp8enc2Open && vpx_codec_destroy(&vp8encctx2) != VPX_CODEC_OK) {
      LogWrite("E/VIDEO_VUDA : Vp8ChangeConfiguration: Failed to destroy codec %d: %s\n", 1,
               vpx_codec_error(&vp8encctx2));
      vp8enc2Open = false;
      return -1;
    }
    vp8enc2Open = false;
    width = static_cast<int>(vp8enccfg.g_w);
    height = static_cast<int>(vp8enccfg.g_h);
    fps = vp8fps;
    bitrate = static_cast<int>(vp8enccfg.rc_target_bitrate) * 1000;
    vp8enccfg.g_w = 0;
    vp8configuration = configuration;
    vp8enccfg.kf_max_dist = configuration == 2 ? 20 : 1000;
  }
  if (width > 0 && height > 0) Vp8Param(width, height, fps, bitrate);
  return 0;
}

int Vp8Encode(const VideoPicture *picture, uint8_t *buffer, int capacity, int keyFrameFlags,
              uint8_t *secondary, int *secondaryLen, int extLen) {
  std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
  int secondaryCap = secondaryLen ? *secondaryLen : 0;
  if (secondaryLen) *secondaryLen = 0;
  if (!vp8encOpen || static_cast<int>(vp8enccfg.g_w) != picture->width ||
      static_cast<int>(vp8enccfg.g_h) != picture->height)
    return 0;  // no encoder of this size yet: the picture is dropped
  vp8image.planes[0] = picture->y;
  vp8image.planes[1] = picture->u;
  vp8image.planes[2] = picture->v;
  vp8image.stride[0] = picture->yStride;
  vp8image.stride[1] = picture->uStride;
  vp8image.stride[2] = picture->vStride;

  vpx_enc_frame_flags_t flags = 0;
  if ((keyFrameFlags & 1) && vp8configuration != 2) vp8kfAsked = true;
  const uint64_t now = CurrentTimeUs();
  const bool asked = vp8kfAsked && AskedKeyFrameDue(now);
  if (vp8forcekf > 0 || asked) {
    LogWrite("W/VIDEO_VUDA : Vp8Encode : FORCEKF %d,%d\n", vp8forcekf, keyFrameFlags);
    if (vp8forcekf > 0)
      --vp8forcekf;
    else
      CapAskedKeyFrame();
    flags = VPX_EFLAG_FORCE_KF;
  }
  FragmentChainWriter main(buffer, capacity, extLen);
  const int64_t pts = NextMainPts();
  vp8lastPts = pts;
  bool ok = EncodeWith(&vp8encctx, &vp8image, pts, vp8durationUs, flags, vp8framecount,
                       [&](const vpx_codec_cx_pkt_t *pkt) {
    int n = static_cast<int>(pkt->data.frame.sz);
    int need = main.NeededWith(ChainBytes(n, 5, extLen));
    if (need > capacity) {
      LogWrite("E/VIDEO_VUDA : Vp8Encode: encoded frame too big : %d (%d)\n", need, capacity);
      return false;
    }
    bool key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    if (key) {
      vp8kfAsked = false;  // whatever made it, the key frame answers every request before it
      vp8kfMade = true;
      vp8kfUs = now;
      vp8kfBits = uint64_t(n) * 8;
      vp8kfPaidBits = 0;
      vp8kfPaidUs = now;
      ++vp8keyframecount;
      LogWriteText("E/VIDEO_VUDA : Vp8Encode: KF generated\n");
    }
    bool droppable = (pkt->data.frame.flags & VPX_FRAME_IS_DROPPABLE) != 0;
    Vp8PacketiseFrame(static_cast<const uint8_t *>(pkt->data.frame.buf), n, key, droppable, vp8framecount,
                      vp8keyframecount, main);
    return true;
  });
  if (!ok) return 0;
  int result = main.End();

  if (!secondary || !secondaryLen || vp8configuration != 1 || !vp8enc2Open || vp8framecount % 2 != 0) {
    ++vp8framecount;
    return result;
  }
  int w2 = static_cast<int>(vp8enccfg2.g_w), h2 = static_cast<int>(vp8enccfg2.g_h);
  int scaled = w2 * h2 + 2 * ((w2 / 2) * (h2 / 2));
  if (scaled > secondaryCap) {
    LogWrite("E/VIDEO_VUDA : Vp8Encode: secondary encoded frame too big : %d (%d)\n", scaled, secondaryCap);
    return 0;
  }
  // The quarter-size picture sits at the start of the secondary buffer; the encoder has
  // copied it before its packets are written over it.
  uint8_t *sy = secondary, *su = sy + w2 * h2, *sv = su + (w2 / 2) * (h2 / 2);
  libyuv::I420Scale(picture->y, picture->yStride, picture->u, picture->uStride, picture->v, picture->vStride,
                    picture->width, picture->height, sy, w2, su, w2 / 2, sv, w2 / 2, w2, h2, libyuv::kFilterBilinear);
  vp8image2.planes[0] = sy;
  vp8image2.planes[1] = su;
  vp8image2.planes[2] = sv;
  vp8image2.stride[0] = w2;
  vp8image2.stride[1] = vp8image2.stride[2] = w2 / 2;
  int passiveFps = PassiveFps(vp8fps);
  int kfEvery = std::max(1, passiveFps / 2);
  vpx_enc_frame_flags_t f2;
  if (keyFrameFlags != 0 || vp8framecount % kfEvery == 0)
    f2 = VPX_EFLAG_FORCE_KF;
  else
    f2 = VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
  FragmentChainWriter second(secondary, secondaryCap, extLen);
  // The passive encoder sees every other picture on the same timeline.
  const int64_t pts2 = std::max(pts, vp8lastPts2 + 1);
  vp8lastPts2 = pts2;
  ok = EncodeWith(&vp8encctx2, &vp8image2, pts2, 2 * vp8durationUs, f2, vp8framecount / 2,
                  [&](const vpx_codec_cx_pkt_t *pkt) {
    int n = static_cast<int>(pkt->data.frame.sz);
    int need = second.NeededWith(ChainBytes(n, 3, extLen));
    if (need > secondaryCap) {
      LogWrite("E/VIDEO_VUDA : Vp8Encode: secondary encoded frame too big : %d (%d)\n", need, secondaryCap);
      return false;
    }
    Vp8PacketisePassive(static_cast<const uint8_t *>(pkt->data.frame.buf), n, vp8OwnIndex, second);
    return true;
  });
  if (!ok) return 0;
  *secondaryLen = second.End();
  ++vp8framecount;
  return result;
}

int Vp8GetHeaderLen(const uint8_t *payload, int length, int *keyFrame) {
  if (keyFrame) *keyFrame = 0;
  if (!payload || length < 1) return -1;
  int n = 1;
  if (payload[0] & 0x80) {
    if (length < 2) return -1;
    uint8_t e = payload[1];
    n = 2;
    if (e & 0x80) {
      if (length < 3) return -1;
      n += (payload[2] & 0x80) ? 2 : 1;
    }
    if (e & 0x40) ++n;
    if (e & 0x30) ++n;
  }
  if (length <= n) return -1;  // nothing after the descriptor
  if (keyFrame) *keyFrame = ((payload[0] & 0x10) && !(payload[n] & 1)) ? 1 : 0;
  return n;
}

int Vp8HandleRTPPayload(const uint8_t *payload, int length, uint8_t *dst, int capacity) {
  if (!payload || length < 1 || length > capacity) return -1;
  std::memcpy(dst, payload, static_cast<size_t>(length));
  return length;
}

int Vp8Decode(int decoder, const uint8_t *data, int length, VideoPicture *picture, int restart) {
  picture->y = nullptr;
  if (decoder < 0 || decoder >= kDecoders) {
    LogWrite("W/VIDEO_VUDA : Vp8Decode - no decoder available for stream ID: %d (NDecoder %d)\n", decoder, kDecoders);
    return -1;
  }
  std::lock_guard<std::mutex> lock(OxMediaDecodeMutex);
  if (!vp8_initialized) return -1;
  if (restart || !vp8decOpen[decoder]) {
    CloseDecoder(decoder);
    if (!OpenDecoder(decoder)) {
      LogWriteText("E/VIDEO_VUDA : Vp8Decode: Failed to reinit decoder\n");
      return -1;
    }
  }
  // A key frame names the size the decoder allocates for: one above the bound is dropped
  // before libvpx sees it, and the decoder stays as it is (no re-creation, no key-frame
  // request that the peer could answer with the same frame).
  int keyWidth = 0, keyHeight = 0;
  if (Vp8KeyFrameSize(data, length, &keyWidth, &keyHeight) && !PictureSizeAllowed(keyWidth, keyHeight)) {
    LogWrite("E/VIDEO_VUDA : Vp8Decode: key frame of %dx%d refused for ID #%d: above %d macroblocks\n", keyWidth,
             keyHeight, decoder, kMaxPeerPictureMacroblocks);
    return -1;
  }
  vpx_codec_ctx_t *ctx = &vp8decctx[decoder];
  vpx_codec_err_t err = vpx_codec_decode(ctx, data, static_cast<unsigned>(length), nullptr, 0);
  if (err != VPX_CODEC_OK) {
    LogWrite("E/VIDEO_VUDA : Vp8Decode: error decode for ID #%d (decoderID: %d): %s\n", decoder, decoder,
             vpx_codec_error(ctx));
    if (err == VPX_CODEC_ERROR || err == VPX_CODEC_UNSUP_BITSTREAM) {
      CloseDecoder(decoder);
      if (!OpenDecoder(decoder)) LogWriteText("E/VIDEO_VUDA : Vp8Decode: Failed to reinit decoder\n");
    }
    return -2;
  }
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t *last = nullptr;
  while (vpx_image_t *img = vpx_codec_get_frame(ctx, &iter)) last = img;
  if (last) {
    picture->y = last->planes[0];
    picture->u = last->planes[1];
    picture->v = last->planes[2];
    picture->yStride = last->stride[0];
    picture->uStride = last->stride[1];
    picture->vStride = last->stride[2];
    picture->width = static_cast<int32_t>(last->d_w);
    picture->height = static_cast<int32_t>(last->d_h);
  }
  return 0;
}

void Vp8Close() {
  std::lock_guard<std::mutex> enc(OxMediaEncodeMutex);
  std::lock_guard<std::mutex> dec(OxMediaDecodeMutex);
  DestroyEncoders();
  for (int i = 0; i < kDecoders; ++i) CloseDecoder(i);
  vp8enccfg.g_w = vp8enccfg.g_h = 0;
  vp8_initialized = 0;
}

int Vp8SetEncodingParameters(int cpu, int threads, int noise) {
  if (!vp8_initialized) {
    vp8CpuUsage = cpu;
    vp8nThreads = threads;
    vp8nThreadsSet = true;
    vp8enableNoiseSensitivity = noise ? 1 : 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
  if (cpu != vp8CpuUsage) {
    vp8CpuUsage = cpu;
    if (vp8encOpen &&
        vpx_codec_control(&vp8encctx, VP8E_SET_CPUUSED, SpeedFor(int(vp8enccfg.g_w), int(vp8enccfg.g_h))) !=
            VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : Vp8SetEncodingParameters: Failed to set cpu rate\n");
  }
  vp8nThreads = threads;
  vp8nThreadsSet = true;
  int n = noise ? 1 : 0;
  if (n != vp8enableNoiseSensitivity) {
    vp8enableNoiseSensitivity = n;
    if (vp8encOpen && vpx_codec_control(&vp8encctx, VP8E_SET_NOISE_SENSITIVITY, unsigned(n)) != VPX_CODEC_OK)
      LogWriteText("E/VIDEO_VUDA : Vp8SetEncodingParameters: Failed to set noise sens\n");
  }
  return 0;
}

int Vp8EncoderThreadCount(int stream) {
  std::lock_guard<std::mutex> lock(OxMediaEncodeMutex);
  if (stream == 0) return vp8encOpen ? static_cast<int>(vp8enccfg.g_threads) : -1;
  return vp8enc2Open ? static_cast<int>(vp8enccfg2.g_threads) : -1;
}

int Vp8SetPassiveStreamDivider(int divider) {
  vp8PassiveStreamDivider = divider;
  return 0;
}

int Vp8SetPostProcessor(int flag) {
  std::lock_guard<std::mutex> lock(OxMediaDecodeMutex);
  if (flag == vp8postproc) return 0;
  vp8postproc = flag;
  if (flag & 0xFF)
    vp8_pp_cfg = {VP8_DEBLOCK | VP8_DEMACROBLOCK, 4, 0};
  else
    vp8_pp_cfg = {VP8_NOFILTERING, 0, 0};
  for (int i = 0; i < kDecoders; ++i) {
    if (vp8decOpen[i] && vpx_codec_control(&vp8decctx[i], VP8_SET_POSTPROC, &vp8_pp_cfg) != VPX_CODEC_OK) {
      LogWriteText("E/VIDEO_VUDA : Vp8SetPostProcessor: Failed to init postprocessor\n");
      return -1;
    }
  }
  LogWrite("I/VIDEO_VUDA : Vp8SetPostProcessor :%d\n", flag);
  return 0;
}

void Vp8SetOwnParticipantIndex(uint8_t index) { vp8OwnIndex = index; }

int Vp8SpeedForSize(int width, int height) { return SpeedFor(width, height); }

const VideoCodecOps kVp8CodecOps = {Vp8Init,   Vp8Param,           Vp8ChangeConfiguration,
                                    Vp8Encode, Vp8GetHeaderLen,    Vp8HandleRTPPayload,
                                    Vp8Decode, Vp8Close};

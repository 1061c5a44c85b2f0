// A call between two programs, each in a bundle of its own and driven by its page, through
// the local service's relay: 640x480@30 synthetic cameras (VP8), synthetic tones (Opus),
// SRTP. Over the measured seconds it prints each program's CPU seconds (user + system, all
// its threads, from /proc) beside the raw cost of the same work measured afterwards in this
// process: libvpx encoding and decoding the same number of pattern pictures with the
// program's encoder settings, Opus encoding and decoding the same audio, libsrtp protecting
// and unprotecting the same packets. It also prints the capture-to-display
// latency in each direction: the call windows are polled on the X server and each new
// picture's age is read from the capture time its pattern carries.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" plv_two_program_call_bench [--seconds=N]   (N: 10)
//
// Needs root (a network namespace of its own for port 443) and an X server; without them it
// says so and exits with 77.
#include <opus/opus.h>
#include <sched.h>
#include <srtp2/srtp.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"
#include "WindowGrab.h"
#include "TestService.h"
#include "vuda/codec/vp8_codec.h"
#include "localservice/Service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char *const kUid[2] = {"ann", "bob"};
const int kToneHz[2] = {440, 1000};
constexpr int kSkip = 77;
constexpr const char *kSecret = "bench-secret";

// The work the programs do, as their codecs are set up for a 640x480 camera in a call.
constexpr int kSendWidth = 640, kSendHeight = 360;  // the 16:9 band of the camera picture
constexpr int kVideoKbps = 1000;
constexpr int kOpusRate = 48000, kOpusFrame = 960, kOpusBitrate = 48000;  // 20 ms, mono
constexpr int kVideoPacketBytes = 1100, kAudioPacketBytes = 120;

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User + system CPU seconds of a process, all its threads.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the file (utime, stime); the list starts at field 3.
  if (fields.size() < 13) return -1;
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

class Call {
 public:
  ~Call() {
    pagedriver::CloseAll(pages_, 2);
    if (service_) service_->Stop();
    if (!work_.empty()) fs::remove_all(work_);
  }

  bool Start(std::string *error) {
    work_ = fs::temp_directory_path() / ("plv-call-bench-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms::owner_all);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    // The synthetic microphone, speakers and camera, whatever devices this machine has.
    setenv("PLV_DEVICES", "synthetic", 1);
    service_ = testservice::Start(testservice::ProgramConfig(work_ / "service", kSecret), error);
    if (!service_) return false;
    service_->SetRelayOn(true);
    for (int i = 0; i < 2; ++i)
      if (!Register(i, error)) return false;
    Send(0, "<createcall uid='bob' type='phone' displayname='Bob'/>");
    std::string out = Expect(0, "<createdcall direction='out' id='[0-9]+'", error);
    std::string in = Expect(1, "<createdcall direction='in' id='[0-9]+'", error);
    std::smatch m;
    const std::regex id("id='([0-9]+)'");
    if (!std::regex_search(out, m, id)) return false;
    id_[0] = m[1];
    if (!std::regex_search(in, m, id)) return false;
    id_[1] = m[1];
    for (int i = 0; i < 2; ++i) Send(i, "<controlcall id='" + id_[i] + "'><call>start</call></controlcall>");
    for (int i = 0; i < 2; ++i) {
      if (Expect(i, "<call>active</call>", error).empty() || Expect(i, "<videoreceived/>", error).empty())
        return false;
    }
    for (int i = 0; i < 2; ++i) pid_[i] = FindPid(i);
    return pid_[0] > 0 && pid_[1] > 0;
  }

  void HangUp() {
    std::string ignored;
    Send(0, "<controlcall id='" + id_[0] + "'><call>stop</call></controlcall>");
    for (int i = 0; i < 2; ++i) Expect(i, "<call>terminated</call>", &ignored);
  }

  pid_t Pid(int i) const { return pid_[i]; }

 private:
  fs::path Program(int i) const { return work_ / kUid[i] / "plenvoxmac.app/Contents/MacOS/plenvoxmac"; }

  bool Register(int i, std::string *error) {
    const fs::path program = pagedriver::InstallInBundle(PLV_PROGRAM, work_ / kUid[i] / "plenvoxmac.app");
    setenv("PLV_SYNTHETIC_TONE_HZ", std::to_string(kToneHz[i]).c_str(), 1);
    pages_[i] = pagedriver::PageDriver::Spawn({program.string()}, pagedriver::Framing::FourByte);
    unsetenv("PLV_SYNTHETIC_TONE_HZ");
    if (!pages_[i]) {
      *error = "cannot start the program";
      return false;
    }
    if (Expect(i, "readyforconnection", error).empty()) return false;
    Send(i, "<connect hap=\"local\" port=\"0\" ssl=\"1\" core=\"0\"/>");
    if (Expect(i, "readyforauthentication", error).empty()) return false;
    Send(i, "<registeruserjwt jwt=\"" + testservice::PageToken(kSecret, kUid[i]) + "\"/>");
    if (Expect(i, "<verifieduser>ok</verifieduser>", error).empty()) return false;
    Send(i, "<set testmode='1'/>");
    return true;
  }

  void Send(int i, const std::string &command) { pages_[i]->SendCommand(command); }

  std::string Expect(int i, const std::string &pattern, std::string *error) {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      auto status = pages_[i]->ReadStatus(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!status) break;
      if (std::regex_search(*status, re)) return *status;
    }
    *error = std::string(kUid[i]) + " never saw " + pattern;
    return "";
  }

  pid_t FindPid(int i) const {
    for (const auto &e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == Program(i)) return pid_t(std::stoi(e.path().filename().string()));
    }
    return -1;
  }

  fs::path work_;
  std::unique_ptr<localservice::LocalService> service_;
  std::unique_ptr<pagedriver::PageDriver> pages_[2];
  std::string id_[2];
  pid_t pid_[2] = {-1, -1};
};

// What one call window showed: the age of each new picture when it first appeared, and the
// camera frame counters from the first to the last picture.
struct Shown {
  unsigned long window = 0;
  bool haveView = false;
  platform::CameraPatternView view;
  bool any = false;
  uint32_t first = 0, last = 0;
  std::vector<double> agesMs;
};

void Poll(wingrab::Screen &screen, pid_t pid, Shown *s, wingrab::Picture *picture) {
  if (s->window == 0) s->window = screen.WindowOf(pid);
  if (s->window == 0 || !screen.Grab(s->window, picture)) {
    s->window = 0;
    return;
  }
  const int64_t now = platform::CameraClockUs();
  const wingrab::Rect tile{0, 0, picture->width, picture->height};
  platform::CameraPatternStamp stamp;
  if (!s->haveView) {
    wingrab::PatternMatch m;
    if (!wingrab::FindCameraPattern(*picture, tile, &m)) return;
    s->view = m.view;
    s->haveView = true;
    stamp = m.stamp;
  } else if (!wingrab::ReadStamp(*picture, tile, s->view, &stamp)) {
    return;
  }
  if (s->any && stamp.frameCounter == s->last) return;
  if (!s->any) s->first = stamp.frameCounter;
  s->any = true;
  s->last = stamp.frameCounter;
  s->agesMs.push_back(double(platform::CameraPatternAgeUs(stamp, now)) / 1000.0);
}

// ---------------------------------------------------------------------------------------
// The raw work, in this process.

struct VideoCost {
  double encodeS = 0, decodeS = 0;  // CPU seconds a picture
  double packets = 0;               // RTP packets a picture
};

VideoCost MeasureVp8(int frames) {
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  Vp8RateSettings(&c, 0);  // the program's main-stream settings
  c.g_w = kSendWidth;
  c.g_h = kSendHeight;
  c.rc_target_bitrate = kVideoKbps;
  vpx_codec_ctx_t enc, dec;
  vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &c, 0);
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, -4);
  vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, kSendWidth, kSendHeight, 1);
  std::vector<uint8_t> yuy2(size_t(640) * 480 * 2);
  std::vector<std::vector<uint8_t>> packets;
  double encode = 0;
  long rtpPackets = 0;
  for (int n = 0; n < frames; ++n) {
    platform::DrawCameraPattern(yuy2.data(), 640, 480, 1280, {uint32_t(n), uint64_t(n) * 33333});
    // The band's rows 60..419 to I420.
    for (int y = 0; y < kSendHeight; ++y) {
      const uint8_t *row = yuy2.data() + size_t(y + 60) * 1280;
      for (int x = 0; x < kSendWidth; ++x) img.planes[0][y * img.stride[0] + x] = row[x * 2];
      if (y % 2 == 0) {
        for (int x = 0; x < kSendWidth / 2; ++x) {
          img.planes[1][(y / 2) * img.stride[1] + x] = row[x * 4 + 1];
          img.planes[2][(y / 2) * img.stride[2] + x] = row[x * 4 + 3];
        }
      }
    }
    const double t0 = CpuNow();
    vpx_codec_encode(&enc, &img, vpx_codec_pts_t(n) * 33333, 33333, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&enc, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto *b = static_cast<const uint8_t *>(pkt->data.frame.buf);
      packets.emplace_back(b, b + pkt->data.frame.sz);
      rtpPackets += long((pkt->data.frame.sz + kVideoPacketBytes - 1) / kVideoPacketBytes);
    }
    encode += CpuNow() - t0;
  }
  const double t0 = CpuNow();
  for (const auto &p : packets) {
    vpx_codec_decode(&dec, p.data(), unsigned(p.size()), nullptr, 0);
    vpx_codec_iter_t it = nullptr;
    while (vpx_codec_get_frame(&dec, &it) != nullptr) {
    }
  }
  const double decode = CpuNow() - t0;
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  vpx_codec_destroy(&dec);
  const double n = double(std::max(1, frames));
  return {encode / n, decode / n, double(rtpPackets) / n};
}

// CPU seconds to encode and decode `frames` 20 ms frames of a tone.
double MeasureOpus(int frames) {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder *dec = opus_decoder_create(kOpusRate, 1, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
  std::vector<int16_t> pcm(kOpusFrame), out(kOpusFrame);
  uint8_t packet[1500];
  const double t0 = CpuNow();
  for (int n = 0; n < frames; ++n) {
    for (int k = 0; k < kOpusFrame; ++k)
      pcm[size_t(k)] = int16_t(16384 * std::sin(2 * M_PI * 440 * double(n * kOpusFrame + k) / kOpusRate));
    const int bytes = opus_encode(enc, pcm.data(), kOpusFrame, packet, sizeof packet);
    if (bytes > 0 && opus_decode(dec, packet, bytes, out.data(), kOpusFrame, 0) < 0) break;
  }
  const double cost = CpuNow() - t0;
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  return cost;
}

// CPU seconds to protect and unprotect `packets` RTP packets of `payload` bytes.
double MeasureSrtp(long packets, int payload) {
  uint8_t key[30];
  for (int i = 0; i < 30; ++i) key[i] = uint8_t(i + 1);
  auto policy = [&](srtp_ssrc_type_t type) {
    srtp_policy_t p{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    p.ssrc.type = type;
    p.key = key;
    p.window_size = 1024;
    return p;
  };
  srtp_policy_t out = policy(ssrc_any_outbound), in = policy(ssrc_any_inbound);
  srtp_t tx, rx;
  srtp_create(&tx, &out);
  srtp_create(&rx, &in);
  std::vector<uint8_t> buf(size_t(12 + payload + SRTP_MAX_TRAILER_LEN), 0x5A);
  const double t0 = CpuNow();
  for (long n = 0; n < packets; ++n) {
    buf[0] = 0x80;
    buf[1] = 96;
    buf[2] = uint8_t(n >> 8);
    buf[3] = uint8_t(n);
    buf[8] = buf[9] = buf[10] = buf[11] = 0xA0;
    int len = 12 + payload;
    srtp_protect(tx, buf.data(), &len);
    srtp_unprotect(rx, buf.data(), &len);
  }
  const double cost = CpuNow() - t0;
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  return cost;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N]  (1 to 600, default 10)\n", argv[0]);
      return 2;
    }
  }
  if (!(seconds >= 1 && seconds <= 600)) {
    std::fprintf(stderr, "--seconds must be 1 to 600\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "needs its own network namespace (root): skipped\n");
    return kSkip;
  }
  std::string error;
  // Before the programs open their windows: every window grabbable whatever covers it.
  auto screen = wingrab::Screen::Open(&error);
  if (!screen) {
    std::fprintf(stderr, "%s: run it under xvfb-run: skipped\n", error.c_str());
    return kSkip;
  }
  srtp_init();

  Shown shown[2];  // what ann's window showed (bob's camera), what bob's showed
  double cpu[2] = {0, 0};
  double measured = 0;
  {
    Call call;
    if (!call.Start(&error)) {
      std::fprintf(stderr, "the call did not start: %s\n", error.c_str());
      return 1;
    }
    // The first pictures wait for the first key frame: measure after them.
    std::this_thread::sleep_for(1s);
    const double cpu0[2] = {ProcessCpu(call.Pid(0)), ProcessCpu(call.Pid(1))};
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    wingrab::Picture picture;
    while (Clock::now() < end) {
      for (int i = 0; i < 2; ++i) Poll(*screen, call.Pid(i), &shown[i], &picture);
      std::this_thread::sleep_for(2ms);
    }
    measured = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) cpu[i] = ProcessCpu(call.Pid(i)) - cpu0[i];
    call.HangUp();
  }

  if (!shown[0].any || !shown[1].any) {
    std::fprintf(stderr, "a call window never showed the far pattern\n");
    return 1;
  }
  // Frames each camera captured in the measured time, from the far window's counters; a
  // camera that started again (its counter from 0) counts at its nominal rate.
  auto captured = [&](const Shown &far) {
    const uint32_t span = far.last - far.first + 1;
    return far.last >= far.first && span <= uint32_t(measured * 60) ? int(span) : int(measured * 30);
  };
  const int sent[2] = {captured(shown[1]), captured(shown[0])};
  const VideoCost vp8 = MeasureVp8(std::max(sent[0], sent[1]));
  const int audioFrames = int(measured * 50);
  const double opus = MeasureOpus(audioFrames);
  // SRTP: each program protects what it sends and unprotects what it receives; the video
  // packets as the encoder's pictures cut into packets of at most kVideoPacketBytes.
  const long videoPackets = long(vp8.packets * (sent[0] + sent[1]) / 2);
  const double srtp = MeasureSrtp(audioFrames, kAudioPacketBytes) + MeasureSrtp(videoPackets, kVideoPacketBytes);

  std::printf("two-program call, %.1f s measured: 640x480@30 synthetic cameras (VP8 %dx%d), tones (Opus), SRTP\n",
              measured, kSendWidth, kSendHeight);
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    const double enc = vp8.encodeS * sent[i], dec = vp8.decodeS * sent[j];
    const double raw = enc + dec + opus + srtp;
    std::printf("  %s: %.2f CPU s; raw work %.2f CPU s (libvpx encode %.2f + decode %.2f, opus %.3f, srtp %.3f): "
                "%.1fx\n",
                kUid[i], cpu[i], raw, enc, dec, opus, srtp, raw > 0 ? cpu[i] / raw : 0.0);
  }
  std::printf("  raw work per unit: VP8 %.2f ms encode, %.2f ms decode a picture (%d kbit/s, 2 threads); %d Opus "
              "frames and %ld + %d SRTP packets each way\n",
              vp8.encodeS * 1000, vp8.decodeS * 1000, kVideoKbps, audioFrames, videoPackets, audioFrames);
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    std::printf("  capture-to-display latency %s -> %s: p50 %.1f ms, p95 %.1f ms (%d pictures captured, %zu shown, "
                "%.1f/s)\n",
                kUid[j], kUid[i], Percentile(shown[i].agesMs, 0.5), Percentile(shown[i].agesMs, 0.95), sent[j],
                shown[i].agesMs.size(), double(shown[i].agesMs.size()) / measured);
  }
  return 0;
}

// A call between two programs, each in a bundle of its own and driven by its page, through
// the local service's relay: 640x480@30 synthetic cameras (VP8), synthetic tones (Opus),
// SRTP. Over the measured seconds it prints each program's CPU seconds (user + system, all
// its threads, from /proc), with what only the test set-up costs reported apart (the
// synthetic camera's drawing thread, the synthetic tone and measuring sink, the X server that
// draws the windows and answers this program's grabs), beside the raw cost of the same
// specified work done afterwards in this process on the same pictures at the same pace:
// YUY2 to I420 of the camera band, a libvpx encoder with the program's settings and thread
// count fed 30 pictures a second, a libvpx decoder with the program's post-processing, Opus
// with in-band FEC at 20 % expected loss and the program's decoder, libsrtp protecting and
// unprotecting the same packets. The ratio per program is the program's CPU without the
// set-up's share over the raw work. It also prints the pictures shown per second and the
// capture-to-display latency in each direction: the call windows are polled on the X server
// and each new picture's age is read from the capture time its pattern carries.
//
// With --idle=N it first measures N seconds of both programs registered and idle: the wake-ups
// (context switches) of each program's network thread and of the whole process, and its CPU.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" plv_two_program_call_bench [--seconds=N] [--idle=N]
//   (--seconds 1 to 600, default 10; --idle 0 to 600, default 0)
//
// Needs root (a network namespace of its own for port 443) and an X server; without them it
// says so and exits with 77.
#include <libyuv.h>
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
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PageDriver.h"
#include "WindowGrab.h"
#include "TestService.h"
#include "localservice/Service.h"
#include "platform/AudioSynthetic.h"
#include "vuda/codec/encoder_threads.h"
#include "vuda/codec/vp8_codec.h"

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
constexpr int kFrameUs = 33333;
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

// One thread's (or process's) figures from /proc.
struct TaskStats {
  std::string name;
  double cpu = 0;       // user + system seconds
  long switches = 0;    // voluntary + involuntary context switches
};

std::string ReadText(const fs::path &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every thread of `pid`, by thread id.
std::map<int, TaskStats> Threads(pid_t pid) {
  std::map<int, TaskStats> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    TaskStats t;
    const std::string stat = ReadText(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    t.name = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    if (fields.size() < 13) continue;
    t.cpu = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
    std::istringstream status(ReadText(e.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches += std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.switches += std::stol(line.substr(27));
    }
    out[tid] = t;
  }
  return out;
}

// What the threads named `name` (all threads when empty) did between two snapshots; threads
// that came or went in between count from or to zero.
TaskStats Delta(const std::map<int, TaskStats> &before, const std::map<int, TaskStats> &after,
                const std::string &name = "") {
  TaskStats d;
  d.name = name;
  for (const auto &[tid, a] : after) {
    if (!name.empty() && a.name != name) continue;
    auto b = before.find(tid);
    d.cpu += a.cpu - (b != before.end() ? b->second.cpu : 0);
    d.switches += a.switches - (b != before.end() ? b->second.switches : 0);
  }
  return d;
}

// The X server of this display (xvfb-run's Xvfb), or -1.
pid_t XServerPid() {
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr) return -1;
  const std::string want = std::string(display).substr(0, std::string(display).find('.'));
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    const std::string cmd = ReadText(e.path() / "cmdline");
    if (cmd.empty()) continue;
    std::vector<std::string> args;
    size_t at = 0;
    while (at < cmd.size()) {
      const size_t end = cmd.find('\0', at);
      args.push_back(cmd.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (args.empty() || fs::path(args[0]).filename() != "Xvfb") continue;
    for (const auto &a : args)
      if (a == want) return pid_t(std::atoi(e.path().filename().c_str()));
  }
  return -1;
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
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    // The synthetic microphone, speakers and camera, whatever devices this machine has.
    setenv("PLV_DEVICES", "synthetic", 1);
    service_ = testservice::Start(testservice::ProgramConfig(work_ / "service", kSecret), error);
    if (!service_) return false;
    service_->SetRelayOn(true);
    for (int i = 0; i < 2; ++i)
      if (!Register(i, error)) return false;
    for (int i = 0; i < 2; ++i) pid_[i] = FindPid(i);
    return pid_[0] > 0 && pid_[1] > 0;
  }

  bool StartCall(std::string *error) {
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
    return true;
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

double ThreadCpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of the raw work over `pictures` pictures at 30 a second and the audio frames
// of the same time, all in this process (libvpx's own threads included).
struct RawCost {
  int threads = 0;
  int pictures = 0, audioFrames = 0, audioErrors = 0;
  long videoPackets = 0;
  double convert = 0, encode = 0, decode = 0, opus = 0, srtpVideo = 0, srtpAudio = 0;
  double total = 0;  // everything but the pattern's drawing, including libvpx's threads between pictures
  double drawing = 0;
};

struct Srtp {
  srtp_t tx = nullptr, rx = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(1500 + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  Srtp() {
    static uint8_t key[30];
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
    srtp_create(&tx, &out);
    srtp_create(&rx, &in);
  }
  ~Srtp() {
    srtp_dealloc(tx);
    srtp_dealloc(rx);
  }
  // Protects one packet of `payload` bytes and unprotects it again.
  void RoundTrip(int payload) {
    std::fill(buf.begin(), buf.begin() + 12 + payload, uint8_t(0x5A));
    buf[0] = 0x80;
    buf[1] = 96;
    buf[2] = uint8_t(seq >> 8);
    buf[3] = uint8_t(seq);
    ++seq;
    buf[8] = buf[9] = buf[10] = buf[11] = 0xA0;
    int len = 12 + payload;
    srtp_protect(tx, buf.data(), &len);
    srtp_unprotect(rx, buf.data(), &len);
  }
};

RawCost MeasureRaw(int pictures, int audioFrames) {
  RawCost r;
  r.pictures = pictures;
  r.audioFrames = audioFrames;
  r.threads = VpxEncoderThreads(kSendWidth, kSendHeight);  // what the program's encoder gets
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  Vp8RateSettings(&c, 0);  // the program's main-stream settings
  c.g_w = kSendWidth;
  c.g_h = kSendHeight;
  c.g_threads = unsigned(r.threads);
  c.rc_target_bitrate = kVideoKbps;
  vpx_codec_ctx_t enc, dec;
  vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &c, 0);
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, -4);
  vpx_codec_control(&enc, VP8E_SET_STATIC_THRESHOLD, 1000u);
  vpx_codec_control(&enc, VP8E_SET_NOISE_SENSITIVITY, 0u);
  // The program's decoders: post-processing with deblocking, demacroblocking and multi-frame
  // quality enhancement at level 4.
  vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, VPX_CODEC_USE_POSTPROC);
  vp8_postproc_cfg_t pp = {VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE, 4, 0};
  vpx_codec_control(&dec, VP8_SET_POSTPROC, &pp);

  // The program's mono Opus: voice at 48 kbit/s, complexity 10, in-band FEC at 20 % expected
  // loss; its decoder asks for complexity 6 (refused before Opus 1.5, as in the program).
  int err = 0;
  OpusEncoder *oenc = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder *odec = opus_decoder_create(kOpusRate, 1, &err);
  opus_encoder_ctl(oenc, OPUS_SET_BITRATE(kOpusBitrate));
  opus_encoder_ctl(oenc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(oenc, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(oenc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(oenc, OPUS_SET_PACKET_LOSS_PERC(20));
  opus_decoder_ctl(odec, OPUS_SET_COMPLEXITY(6));
  // One second of the tone, made beforehand: the tone is the set-up's, not the work.
  std::vector<int16_t> tone(kOpusRate), out(kOpusFrame);
  for (int k = 0; k < kOpusRate; ++k) tone[size_t(k)] = int16_t(16384 * std::sin(2 * M_PI * 440 * double(k) / kOpusRate));
  uint8_t packet[1500];

  Srtp srtp;
  std::vector<uint8_t> yuy2(size_t(640) * 480 * 2);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, kSendWidth, kSendHeight, 1);
  auto cpu = [] { return CpuNow(); };
  const auto period = std::chrono::microseconds(kFrameUs);
  auto next = Clock::now();
  int audioDone = 0;
  const double t0 = cpu();
  for (int n = 0; n < pictures; ++n) {
    const double d0 = ThreadCpuNow();
    platform::DrawCameraPattern(yuy2.data(), 640, 480, 1280, {uint32_t(n), uint64_t(n) * kFrameUs});
    r.drawing += ThreadCpuNow() - d0;
    double a = cpu();
    // The 16:9 band (rows 60..419) to I420, as the send pass converts it.
    libyuv::YUY2ToI420(yuy2.data() + size_t(60) * 1280, 1280, img.planes[0], img.stride[0], img.planes[1],
                       img.stride[1], img.planes[2], img.stride[2], kSendWidth, kSendHeight);
    double b = cpu();
    r.convert += b - a;
    vpx_codec_encode(&enc, &img, vpx_codec_pts_t(n) * kFrameUs, kFrameUs, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t it = nullptr;
    std::vector<uint8_t> frame;
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&enc, &it)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto *f = static_cast<const uint8_t *>(pkt->data.frame.buf);
      frame.assign(f, f + pkt->data.frame.sz);
    }
    a = cpu();
    r.encode += a - b;
    // Each packet leaves protected and arrives to be unprotected.
    for (size_t off = 0; off < frame.size(); off += kVideoPacketBytes) {
      srtp.RoundTrip(int(std::min<size_t>(kVideoPacketBytes, frame.size() - off)));
      ++r.videoPackets;
    }
    b = cpu();
    r.srtpVideo += b - a;
    if (!frame.empty()) {
      vpx_codec_decode(&dec, frame.data(), unsigned(frame.size()), nullptr, 0);
      vpx_codec_iter_t dit = nullptr;
      while (vpx_codec_get_frame(&dec, &dit) != nullptr) {
      }
    }
    a = cpu();
    r.decode += a - b;
    // The audio frames of this picture's time.
    for (; audioDone < int(int64_t(n + 1) * audioFrames / pictures); ++audioDone) {
      const int16_t *pcm = tone.data() + size_t(audioDone % 50) * kOpusFrame;
      b = cpu();
      const int bytes = opus_encode(oenc, pcm, kOpusFrame, packet, sizeof packet);
      if (bytes > 0 && opus_decode(odec, packet, bytes, out.data(), kOpusFrame, 0) != kOpusFrame) ++r.audioErrors;
      a = cpu();
      r.opus += a - b;
      if (bytes > 0) srtp.RoundTrip(bytes);
      r.srtpAudio += cpu() - a;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  r.total = cpu() - t0 - r.drawing;
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  vpx_codec_destroy(&dec);
  opus_encoder_destroy(oenc);
  opus_decoder_destroy(odec);
  return r;
}

// CPU seconds of the synthetic tone source and the measuring sink for `seconds` of audio at
// 48 kHz: what the test set-up adds to each program's audio.
double MeasureToneAndSink(double seconds) {
  platform::SyntheticAudioSource tone = platform::SyntheticAudioSource::Tone(440);
  platform::SyntheticAudioSink sink(size_t(kOpusRate) * 30);
  std::vector<float> chunk(480);
  const long chunks = long(seconds * 100);
  const double t0 = ThreadCpuNow();
  for (long n = 0; n < chunks; ++n) {
    for (float &v : chunk) v = tone.next(kOpusRate);
    sink.append(chunk.data(), chunk.size(), kOpusRate);
  }
  return ThreadCpuNow() - t0;
}

void PrintIdle(pid_t pid, const char *uid, const std::map<int, TaskStats> &before,
               const std::map<int, TaskStats> &after, double seconds) {
  const TaskStats net = Delta(before, after, "VUDA_Network"), all = Delta(before, after);
  std::printf("  %s idle: network thread %.1f wake-ups/s; whole process %.1f wake-ups/s, CPU %.2f %%\n", uid,
              double(net.switches) / seconds, double(all.switches) / seconds, 100 * all.cpu / seconds);
  // The busiest threads by wake-ups, by name, with their CPU.
  std::map<std::string, TaskStats> byName;
  for (const auto &[tid, a] : after) {
    auto b = before.find(tid);
    byName[a.name].switches += a.switches - (b != before.end() ? b->second.switches : 0);
    byName[a.name].cpu += a.cpu - (b != before.end() ? b->second.cpu : 0);
  }
  std::vector<std::pair<long, std::string>> top;
  for (const auto &[name, t] : byName) top.push_back({t.switches, name});
  std::sort(top.rbegin(), top.rend());
  std::printf("    by thread (wake-ups/s, CPU ms):");
  for (size_t i = 0; i < top.size() && i < 6; ++i)
    std::printf(" %s %.1f %.0f%s", top[i].second.c_str(), double(top[i].first) / seconds,
                byName[top[i].second].cpu * 1000, i + 1 < top.size() && i < 5 ? "," : "");
  std::printf("\n");
  (void)pid;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10, idle = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--idle=", 7) == 0) {
      idle = std::atof(argv[i] + 7);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--idle=N]  (1 to 600, default 10; 0 to 600, default 0)\n",
                   argv[0]);
      return 2;
    }
  }
  if (!(seconds >= 1 && seconds <= 600) || !(idle >= 0 && idle <= 600)) {
    std::fprintf(stderr, "--seconds must be 1 to 600, --idle 0 to 600\n");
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
  const pid_t xserver = XServerPid();

  Shown shown[2];  // what ann's window showed (bob's camera), what bob's showed
  double cpu[2] = {0, 0}, camera[2] = {0, 0}, xcpu = -1;
  double encoder[2] = {0, 0};  // the video send thread (libvpx's threads carry its name)
  std::vector<std::pair<double, std::string>> busiest[2];
  double measured = 0;
  {
    Call call;
    if (!call.Start(&error)) {
      std::fprintf(stderr, "the programs did not register: %s\n", error.c_str());
      return 1;
    }
    if (idle > 0) {
      // Registered, no call: what waiting costs.
      std::this_thread::sleep_for(1s);
      const std::map<int, TaskStats> before[2] = {Threads(call.Pid(0)), Threads(call.Pid(1))};
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idle));
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("two programs registered and idle, %.1f s:\n", took);
      for (int i = 0; i < 2; ++i) PrintIdle(call.Pid(i), kUid[i], before[i], Threads(call.Pid(i)), took);
    }
    if (!call.StartCall(&error)) {
      std::fprintf(stderr, "the call did not start: %s\n", error.c_str());
      return 1;
    }
    // The first pictures wait for the first key frame: measure after them.
    std::this_thread::sleep_for(1s);
    const std::map<int, TaskStats> before[2] = {Threads(call.Pid(0)), Threads(call.Pid(1))};
    const double x0 = xserver > 0 ? ProcessCpu(xserver) : -1;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    wingrab::Picture picture;
    while (Clock::now() < end) {
      for (int i = 0; i < 2; ++i) Poll(*screen, call.Pid(i), &shown[i], &picture);
      std::this_thread::sleep_for(2ms);
    }
    measured = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) {
      const std::map<int, TaskStats> after = Threads(call.Pid(i));
      cpu[i] = Delta(before[i], after).cpu;
      camera[i] = Delta(before[i], after, "SyntheticCam").cpu;
      std::map<std::string, double> byName;
      for (const auto &[tid, a] : after) {
        auto b = before[i].find(tid);
        byName[a.name] += a.cpu - (b != before[i].end() ? b->second.cpu : 0);
      }
      for (const auto &[name, c] : byName) busiest[i].push_back({c, name});
      encoder[i] = byName["vid-encoder"];
      std::sort(busiest[i].rbegin(), busiest[i].rend());
    }
    if (xserver > 0) xcpu = ProcessCpu(xserver) - x0;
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
  const int audioFrames = int(measured * 50);
  const RawCost raw = MeasureRaw(std::max(sent[0], sent[1]), audioFrames);
  const double tone = MeasureToneAndSink(measured);

  std::printf("two-program call, %.1f s measured: 640x480@30 synthetic cameras (VP8 %dx%d), tones (Opus), SRTP\n",
              measured, kSendWidth, kSendHeight);
  const double P = double(std::max(1, raw.pictures));
  // Per picture: the send side (conversion, encoding, libvpx's threads between pictures and
  // the loop's own share, which the program pays too) and the receive side.
  const double sendPerPicture = (raw.total - raw.decode - raw.opus - raw.srtpAudio - raw.srtpVideo) / P;
  const double decodePerPicture = raw.decode / P, srtpPerPicture = raw.srtpVideo / P;
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    const double enc = sendPerPicture * sent[i], dec = decodePerPicture * sent[j];
    const double srtp = srtpPerPicture * (sent[i] + sent[j]) / 2 + raw.srtpAudio;
    const double work = enc + dec + raw.opus + srtp;
    const double own = cpu[i] - camera[i] - tone;
    std::printf("  %s: %.2f CPU s, of which the set-up's: synthetic camera %.2f, tone and sink %.3f; the program's "
                "own %.2f\n",
                kUid[i], cpu[i], camera[i], tone, own);
    std::printf("    raw work %.2f CPU s (convert + encode %.2f, decode %.2f, opus %.3f, srtp %.3f): %.2fx\n", work, enc,
                dec, raw.opus, srtp, work > 0 ? own / work : 0.0);
    // The send thread converts and encodes each picture as the raw loop does, at the same
    // settings and thread count.
    std::printf("    video send: %.2f ms a picture (vid-encoder thread, %d pictures) beside raw %.2f ms: %.2fx\n",
                encoder[i] / std::max(1, sent[i]) * 1000, sent[i], sendPerPicture * 1000,
                sendPerPicture > 0 ? encoder[i] / std::max(1, sent[i]) / sendPerPicture : 0.0);
    std::printf("    busiest threads (CPU s):");
    for (size_t k = 0; k < busiest[i].size() && k < 6; ++k)
      std::printf(" %s %.2f%s", busiest[i][k].second.c_str(), busiest[i][k].first, k < 5 && k + 1 < busiest[i].size() ? "," : "");
    std::printf("\n");
  }
  if (xcpu >= 0)
    std::printf("  X server: %.2f CPU s (both call windows and this program's grabs)\n", xcpu);
  else
    std::printf("  X server: not found\n");
  std::printf("  raw work per unit, paced at 30 pictures/s: VP8 %d thread%s, %.2f ms convert + %.2f ms encode + %.2f ms "
              "between pictures, %.2f ms decode with post-processing a picture (%d kbit/s); Opus with in-band FEC "
              "(20 %% loss) %.3f ms a frame; %ld + %d SRTP packets each way\n",
              raw.threads, raw.threads == 1 ? "" : "s", raw.convert / P * 1000, raw.encode / P * 1000,
              (sendPerPicture - (raw.convert + raw.encode) / P) * 1000, decodePerPicture * 1000, kVideoKbps,
              raw.opus / std::max(1, audioFrames) * 1000, raw.videoPackets, audioFrames);
  for (int i = 0; i < 2; ++i) {
    const int j = 1 - i;
    std::printf("  capture-to-display latency %s -> %s: p50 %.1f ms, p95 %.1f ms (%d pictures captured, %zu shown, "
                "%.1f/s)\n",
                kUid[j], kUid[i], Percentile(shown[i].agesMs, 0.5), Percentile(shown[i].agesMs, 0.95), sent[j],
                shown[i].agesMs.size(), double(shown[i].agesMs.size()) / measured);
  }
  return 0;
}

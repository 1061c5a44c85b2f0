// One process's whole audio path in a loop, in real time: the synthetic microphone, the
// audio engine's capture block, the engine's audio calls, the Opus encoder, SRTP and RTP,
// a UDP socket on loopback (through an impaired link: loss, delay, jitter), the receive
// path, the jitter buffer and decoder, the render block and the synthetic speaker.
//
// The call's audio record is the bridge's: AudioCB opens and closes it and vuda_AudioMute
// mutes it, as in a call. Threads: the synthetic clock ("AudioSynth", capture and render),
// the link ("LoopLink", sends each admitted packet when due) and the receiver ("LoopRecv",
// the network thread's part).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/VudaBridge.h"
#include "localservice/Impair.h"
#include "media/OxMedia.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioSynthetic.h"
#include "vuda/codec/audio_service.h"
#include "vuda/internal/rtp_media.h"
#include "vuda/internal/srtp_session.h"
#include "vuda/internal/vuda_audio_api.h"
#include "vuda/internal/vuda_codes.h"

namespace audioloop {

using Clock = std::chrono::steady_clock;

class AudioLoopback {
 public:
  static AudioLoopback *&Current() {
    static AudioLoopback *current = nullptr;
    return current;
  }

  // Everything set up and running; false with a reason.
  bool Start(const localservice::Impairment &impairment, std::string *error) {
    static const bool srtpReady = [] { return srtp_init() == srtp_err_status_ok; }();
    if (!srtpReady) return Fail(error, "srtp_init failed");
    Current() = this;
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return Fail(error, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) != 0)
      return Fail(error, "bind");
    std::memcpy(&self_, &a, sizeof a);
    impairer_.Set(impairment, NowUs());

    // The media record: our audio stream both ways, one key for both directions.
    NETMedia_Init(&media_);
    media_.io.udpWrite = [](const void *d, int len, const sockaddr_storage *) { Current()->Admit(d, len); };
    media_.io.destination = [](sockaddr_storage *to) {
      *to = Current()->self_;
      return 0;  // straight to the peer over UDP
    };
    media_.io.mediaShowtime = [] { return 1; };
    media_.io.callInProgress = [] { return 1; };
    media_.io.joinPending = [] { return 0; };
    media_.io.isConnected = [] { return 1; };
    media_.targets.mediaLogRotate = nullptr;
    NETMedia_Select(&media_);
    uint8_t key[kSrtpKeyBlockLen];
    for (int i = 0; i < kSrtpKeyBlockLen; ++i) key[i] = uint8_t(17 + 29 * i);
    NET_SetStream(SD_AUDIO_OUT, kSsrc, 0, 0, 111, 0, 0);
    NET_SetStream(SD_AUDIO_IN, kSsrc, 0, 0, 111, 0, 0);
    if (NET_SetStreamKeys(SD_AUDIO_OUT, key, kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80) != 0 ||
        NET_SetStreamKeys(SD_AUDIO_IN, key, kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80) != 0)
      return Fail(error, "SRTP sessions");
    NET_SetSrtpOn(1);

    // The engine's audio side, with its receive targets on our record.
    AudioEngine_Attach();
    media_.targets.audio = NETMedia_Default()->targets.audio;
    media_.targets.signOfLife = NETMedia_Default()->targets.signOfLife;
    if (AU_SetupCodec(48000, 1, 20) != 0 || AU_Start() != 0) return Fail(error, "audio service");

    running_ = true;
    link_ = std::thread([this] { LinkLoop(); });
    recv_ = std::thread([this] { RecvLoop(); });

    // The devices, opened by the bridge as for a call.
    backend_ = std::make_shared<platform::SyntheticAudioBackend>();
    backend_->syntheticDevices().setDevices(
        {platform::SyntheticDevice::Playback(1, "Loop speaker"), platform::SyntheticDevice::Capture(2, "Loop mic")});
    backend_->syntheticDevices().setDefaults(1, 2);
    platform::AudioBackends::add(backend_);
    if (!platform::AudioBackends::select("synthetic")) return Fail(error, "no synthetic backend");
    vuda_SetAudioRoutes();
    CallAudioParams = OxMediaAudioParams_t{};
    AudioCB(AUDIO_FRAMELEN, 960);
    AudioCB(AUDIO_FREQ, 48000);
    AudioCB(AUDIO_START, 0);
    if (!CallAudioParams.initialised) return Fail(error, "audio devices did not open");
    mediaStart_ = Clock::now();
    backend_->startClock();
    return true;
  }

  void Stop() {
    if (backend_) backend_->stopClock();
    AudioCB(AUDIO_STOP, 0);
    running_ = false;
    cond_.notify_all();
    if (link_.joinable()) link_.join();
    if (recv_.joinable()) recv_.join();
    AU_Close();
    OxMediaAudio_SetEngineRoutes({nullptr, nullptr});
    NETMedia_Select(nullptr);
    NETMedia_Release(&media_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    Current() = nullptr;
  }
  ~AudioLoopback() {
    if (Current() == this) Stop();
  }

  platform::SyntheticAudioBackend &backend() { return *backend_; }
  Clock::time_point mediaStart() const { return mediaStart_; }
  localservice::ImpairStats linkStats() {
    std::lock_guard<std::mutex> g(mutex_);
    return impairer_.Stats();
  }

  // Waits until the last `window` of the speaker holds a tone of `hz` (within 15 Hz) above
  // `level`; the time it took, or a negative value after `deadline`.
  double WaitForTone(double hz, std::chrono::milliseconds deadline, double level = 2000, size_t window = 4800) {
    const auto from = Clock::now();
    while (Clock::now() - from < deadline) {
      auto &sink = backend_->sink();
      if (sink.recorded() >= window && sink.level(window) > level &&
          std::fabs(sink.dominantFrequency(window) - hz) < 15)
        return std::chrono::duration<double>(Clock::now() - from).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  // Waits until the last `window` of the speaker is below `level`; as WaitForTone.
  double WaitForQuiet(std::chrono::milliseconds deadline, double level = 300, size_t window = 2400) {
    const auto from = Clock::now();
    while (Clock::now() - from < deadline) {
      auto &sink = backend_->sink();
      if (sink.recorded() >= window && sink.level(window) < level)
        return std::chrono::duration<double>(Clock::now() - from).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // Switches the microphone from silence to a tone and measures how long the tone takes to
  // reach the speaker: the capture and render sides advance in the same blocks, so the
  // speaker's sample count when the tone starts is the mouth's onset, and the first sample
  // at the speaker above a tenth of the tone's amplitude is the ear's. Milliseconds, or a
  // negative value when the tone did not arrive within `deadline`.
  double ToneOnsetMs(double hz, std::chrono::milliseconds deadline) {
    auto &sink = backend_->sink();
    size_t mouth;
    for (;;) {
      const size_t before = sink.recorded();
      backend_->setSource(platform::SyntheticAudioSource::Tone(hz, 0.5));
      mouth = sink.recorded();
      if (mouth == before) break;
      // A block ran in between: the onset's place is not known. Again after a pause.
      backend_->setSource(platform::SyntheticAudioSource::Silence());
      if (WaitForQuiet(std::chrono::milliseconds(1000)) < 0) return -1;
    }
    const auto from = Clock::now();
    while (Clock::now() - from < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<float> s = sink.samples();
      for (size_t i = mouth; i < s.size(); ++i)
        if (std::fabs(s[i]) > 0.05f) return 1000.0 * double(i - mouth) / 48000.0;
    }
    return -1;
  }

 private:
  static constexpr uint32_t kSsrc = 0x4C4F4F50;

  static int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  }
  static bool Fail(std::string *error, const char *what) {
    if (error) *error = what;
    return false;
  }

  // Media thread: the packet enters the impaired link.
  void Admit(const void *d, int len) {
    std::lock_guard<std::mutex> g(mutex_);
    int64_t at = 0;
    if (!impairer_.Admit(size_t(len), NowUs(), &at)) return;
    const auto *p = static_cast<const uint8_t *>(d);
    queue_.emplace(std::make_pair(at, seq_++), std::vector<uint8_t>(p, p + len));
    cond_.notify_all();
  }

  void LinkLoop() {
    pthread_setname_np(pthread_self(), "LoopLink");
    std::unique_lock<std::mutex> g(mutex_);
    while (running_) {
      if (queue_.empty()) {
        cond_.wait_for(g, std::chrono::milliseconds(50));
        continue;
      }
      auto it = queue_.begin();
      const int64_t now = NowUs();
      if (it->first.first > now) {
        cond_.wait_for(g, std::chrono::microseconds(it->first.first - now));
        continue;
      }
      std::vector<uint8_t> pkt = std::move(it->second);
      queue_.erase(it);
      g.unlock();
      sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr *>(&self_), sizeof(sockaddr_in));
      g.lock();
    }
  }

  void RecvLoop() {
    pthread_setname_np(pthread_self(), "LoopRecv");
    uint8_t buf[2048];
    while (running_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t l = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &l);
      if (n > 0) NET_BundlePacket(buf, int(n), MEDIAPATH_DIRECT, &from);
    }
  }

  NetMedia media_;
  int fd_ = -1;
  sockaddr_storage self_{};
  std::shared_ptr<platform::SyntheticAudioBackend> backend_;
  std::mutex mutex_;  // link queue and impairer
  std::condition_variable cond_;
  localservice::Impairer impairer_{12345};
  std::map<std::pair<int64_t, uint64_t>, std::vector<uint8_t>> queue_;  // (due, order) -> packet
  uint64_t seq_ = 0;
  std::atomic<bool> running_{false};
  std::thread link_, recv_;
  Clock::time_point mediaStart_;
};

}  // namespace audioloop

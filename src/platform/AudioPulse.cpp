#include "platform/AudioPulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Thread.h"

namespace platform {

namespace {

constexpr int kNoSuchDevice = 0x21646576;  // '!dev'
constexpr int kNoServer = 0x21737276;      // '!srv': the server went away
constexpr uint32_t kRate = 48000;
// The engine works in frames of 20 ms; blocks are handed over at most that long, so a
// frame leaves as soon as its last sample arrived.
constexpr uint32_t kBlockFrames = 960;
constexpr auto kStreamTimeout = std::chrono::seconds(5);
// Between attempts to reach a server that went away or has not answered yet.
constexpr auto kRetry = std::chrono::milliseconds(1000);

bool Is(const std::string &value, std::initializer_list<const char *> any) {
  for (const char *v : any)
    if (value == v) return true;
  return false;
}

}  // namespace

uint32_t PulseTransportType(const PulseDeviceTraits &t) {
  if (t.monitor || Is(t.deviceClass, {"abstract", "filter", "monitor"})) return kAudioTransportVirtual;
  if (t.deviceClass != "sound" && t.bus.empty()) return kAudioTransportVirtual;
  if (t.bus == "usb") return kAudioTransportUsb;
  if (t.bus == "bluetooth") return kAudioTransportBluetooth;
  if (t.bus == "firewire") return kAudioTransportFireWire;
  if (t.bus == "pci") return t.formFactor == "internal" ? kAudioTransportBuiltIn : kAudioTransportPci;
  if (Is(t.bus, {"isa", "platform"})) return kAudioTransportBuiltIn;
  return 0;
}

uint32_t PulseTerminalType(const PulseDeviceTraits &t) {
  const std::string &f = t.formFactor;
  if (t.output) {
    if (Is(f, {"speaker", "internal", "computer", "hifi", "tv"})) return kAudioTerminalSpeaker;
    if (Is(f, {"headphone", "headset", "handset", "hands-free"})) return kAudioTerminalHeadphones;
    return 0;
  }
  if (Is(f, {"microphone", "webcam", "internal"})) return kAudioTerminalMicrophone;
  if (Is(f, {"headset", "handset", "hands-free"})) return kAudioTerminalHeadsetMic;
  return 0;
}

namespace {

// One thread ("PulseNotify") that tells listeners and observers, so that they may query
// the server (which they cannot from the server's own callback thread).
class Notifier {
 public:
  void start() { thread_ = StartNamedThread("PulseNotify", [this] { run(); }); }
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    tasks_.push_back(std::move(task));
    cond_.notify_one();
  }
  // Pending tasks are dropped; the one that runs finishes first.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      tasks_.clear();
      cond_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

struct Device {
  int id = 0;
  PulseDeviceTraits traits;
  std::string name;         // the server's device name (unique)
  std::string description;  // what people see
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint64_t latencyUs = 0;
  bool alive = true;
};

struct Snapshot {
  std::vector<Device> devices;
  std::string defaultSink, defaultSource;
};

// The observer of a graph, reachable from the notifier after the graph is gone.
struct ObserverSlot {
  std::mutex mutex;
  AudioIO::ConfigurationChanged observer;
};

// The server connection shared by the device lists and every graph: one threaded main
// loop ("PulseLoop"); every call into libpulse holds its lock. A connection that fails (the
// server went away, or none answered yet) is replaced by a new attempt every kRetry; the
// lists are empty until one succeeds. Each new connection tells the list listeners and
// the graphs, so that a graph the server's end stopped is started again.
class PulseCore {
 public:
  ~PulseCore() {
    notifier_.stop();
    if (!loop_) return;
    {
      Locked lock(loop_);
      closing_ = true;
      if (retry_) api()->time_free(retry_);
      retry_ = nullptr;
      dropContext(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // false when libpulse cannot run at all. A server that does not answer within `timeout`
  // leaves the reason in `error`; the core keeps trying.
  bool connect(const char *server, std::chrono::milliseconds timeout, std::string *error,
               PulseServerObserver serverState) {
    if (server) server_ = server;
    serverState_ = std::move(serverState);
    hasServer_ = server != nullptr;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Fail(error, "cannot create the main loop");
    pa_threaded_mainloop_set_name(loop_, "PulseLoop");
    notifier_.start();
    if (pa_threaded_mainloop_start(loop_) < 0) return Fail(error, "cannot start the main loop");
    Locked lock(loop_);
    context_ = newContext();
    if (!context_) return Fail(error, "cannot create the context");
    const bool answered = waitFor(timeout, [this] { return connected_ || retry_ != nullptr; });
    opened_ = true;  // from here on each change of the server's state is told
    if (!connected_) {
      std::string why = answered ? pa_strerror(pa_context_errno(context_)) : "the server does not answer";
      if (error) *error = why;
      notifier_.post([this, why] { tellServerState(PulseServerEvent::NotYet, why); });
    }
    return true;
  }

  // Holds the main loop's lock for a scope.
  struct Locked {
    explicit Locked(pa_threaded_mainloop *l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop *loop;
  };

  // Lock held: waits until `done` or until `timeout` passed; false on the timeout.
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred done) {
    struct Timer {
      pa_threaded_mainloop *loop;
      bool expired = false;
    } timer{loop_};
    pa_time_event *event = pa_context_rttime_new(
        context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
          auto *t = static_cast<Timer *>(userdata);
          t->expired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Lock held: runs an operation to its end (or until the connection breaks).
  bool finish(pa_operation *op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Reads the server's devices and defaults (none while no server is connected); 0, or
  // kNoServer when the server went away during the reading.
  int refresh() {
    Snapshot next;
    {
      Locked lock(loop_);
      Reading reading{this, &next};
      if (!finish(pa_context_get_server_info(context_, &PulseCore::OnServer, &reading)) ||
          !finish(pa_context_get_sink_info_list(context_, &PulseCore::OnSink, &reading)) ||
          !finish(pa_context_get_source_info_list(context_, &PulseCore::OnSource, &reading))) {
        if (connected_) return kNoServer;
        next = Snapshot{};
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Device &d : next.devices) d.id = idFor(d.traits.output, d.name);
    snapshot_ = std::move(next);
    return 0;
  }

  // A copy of the last read device, false when there is none with that id.
  bool find(int id, Device *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Device &d : snapshot_.devices)
      if (d.id == id) return *out = d, true;
    return false;
  }
  Snapshot snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
  }
  int defaultId(bool output) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string &name = output ? snapshot_.defaultSink : snapshot_.defaultSource;
    for (const Device &d : snapshot_.devices)
      if (d.traits.output == output && d.name == name) return d.id;
    return -1;
  }

  void addListener(AudioDeviceProvider::ListChanged listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  void addGraph(const std::shared_ptr<ObserverSlot> &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(graphs_, [](const std::weak_ptr<ObserverSlot> &g) { return g.expired(); });
    graphs_.push_back(slot);
  }

  pa_threaded_mainloop *loop() { return loop_; }
  pa_context *context() { return context_; }
  Notifier &notifier() { return notifier_; }

 private:
  struct Reading {
    PulseCore *core;
    Snapshot *out;
  };

  static bool Fail(std::string *error, const std::string &why) {
    if (error) *error = why;
    return false;
  }
  static std::string Prop(pa_proplist *p, const char *key) {
    const char *v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
  }
  // A jack that reports nothing plugged in makes the device "not running".
  template <typename Port>
  static bool Unplugged(const Port *active) {
    return active != nullptr && active->available == PA_PORT_AVAILABLE_NO;
  }

  // mutex_ held.
  int idFor(bool output, const std::string &name) {
    const std::string key = (output ? "o:" : "i:") + name;
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const int id = nextId_++;
    ids_.emplace(key, id);
    return id;
  }

  pa_mainloop_api *api() { return pa_threaded_mainloop_get_api(loop_); }

  // Lock held: a context on its way to the server; null when libpulse cannot make one.
  pa_context *newContext() {
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "plenvoxmac");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "plenvoxmac");
    pa_context *c = pa_context_new_with_proplist(api(), "plenvoxmac", props);
    pa_proplist_free(props);
    if (!c) return nullptr;
    pa_context_set_state_callback(c, &PulseCore::OnContextState, this);
    if (pa_context_connect(c, hasServer_ ? server_.c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      scheduleRetry();
    return c;
  }
  // Lock held. The graphs' streams keep their own references to it.
  static void dropContext(pa_context *c) {
    if (!c) return;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
  // Lock held: one attempt pending at most.
  void scheduleRetry() {
    if (retry_ || closing_) return;
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(kRetry.count()) * PA_USEC_PER_MSEC);
    retry_ = api()->time_new(api(), &when, &PulseCore::OnRetry, this);
  }
  static void OnRetry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *userdata) {
    auto *core = static_cast<PulseCore *>(userdata);
    api->time_free(event);
    core->retry_ = nullptr;
    if (pa_context *next = core->newContext()) {
      dropContext(core->context_);
      core->context_ = next;
    } else {
      core->scheduleRetry();
    }
  }
  // Main loop thread, lock held.
  static void OnContextState(pa_context *c, void *userdata) {
    auto *core = static_cast<PulseCore *>(userdata);
    pa_threaded_mainloop_signal(core->loop_, 0);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(c, &PulseCore::OnEvent, core);
      pa_operation *op = pa_context_subscribe(
          c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                    PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr);
      if (op) pa_operation_unref(op);
      core->connected_ = true;
      const bool back = core->opened_;
      core->notifier_.post([core, back] {
        if (back) core->tellServerState(PulseServerEvent::Answers, {});
        core->tellListeners();
        core->tellGraphs();
      });
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // The server went away (or never answered): its devices are gone until one answers.
      if (core->connected_) {
        core->connected_ = false;
        {
          std::lock_guard<std::mutex> lock(core->mutex_);
          core->snapshot_ = Snapshot{};
        }
        const bool gone = core->opened_;
        core->notifier_.post([core, gone] {
          if (gone) core->tellServerState(PulseServerEvent::Gone, {});
          core->tellListeners();
        });
      }
      core->scheduleRetry();
    }
  }
  // Notifier thread.
  void tellListeners() {
    std::vector<AudioDeviceProvider::ListChanged> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listeners = listeners_;
    }
    for (auto &l : listeners) l();
  }
  // Notifier thread.
  void tellServerState(PulseServerEvent event, const std::string &why) {
    if (serverState_) serverState_(event, why);
  }
  // Notifier thread: a graph the lost server stopped asks its owner for a restart.
  void tellGraphs() {
    std::vector<std::shared_ptr<ObserverSlot>> graphs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto &g : graphs_)
        if (auto slot = g.lock()) graphs.push_back(std::move(slot));
    }
    for (const auto &slot : graphs) {
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (slot->observer) slot->observer();
    }
  }
  static void OnServer(pa_context *, const pa_server_info *info, void *userdata) {
    auto *r = static_cast<Reading *>(userdata);
    if (info) {
      r->out->defaultSink = info->default_sink_name ? info->default_sink_name : "";
      r->out->defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(r->core->loop_, 0);
  }
  static void OnSink(pa_context *, const pa_sink_info *i, int eol, void *userdata) {
    AddDevice(static_cast<Reading *>(userdata), eol ? nullptr : i, true, false);
  }
  static void OnSource(pa_context *, const pa_source_info *i, int eol, void *userdata) {
    AddDevice(static_cast<Reading *>(userdata), eol ? nullptr : i, false,
              i && i->monitor_of_sink != PA_INVALID_INDEX);
  }
  // One listed sink or source (pa_sink_info and pa_source_info name these fields alike);
  // null at the list's end.
  template <typename Info>
  static void AddDevice(Reading *r, const Info *i, bool output, bool monitor) {
    if (!i) {
      pa_threaded_mainloop_signal(r->core->loop_, 0);
      return;
    }
    Device d;
    d.traits.output = output;
    d.traits.monitor = monitor;
    d.traits.deviceClass = Prop(i->proplist, PA_PROP_DEVICE_CLASS);
    d.traits.bus = Prop(i->proplist, PA_PROP_DEVICE_BUS);
    d.traits.formFactor = Prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    d.rate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    d.latencyUs = i->configured_latency;
    d.alive = !Unplugged(i->active_port);
    r->out->devices.push_back(std::move(d));
  }
  // Main loop thread: devices that come and go and a changed default change the lists;
  // a changed volume does not.
  static void OnEvent(pa_context *, pa_subscription_event_type_t type, uint32_t, void *userdata) {
    auto *core = static_cast<PulseCore *>(userdata);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    if (!(device && kind != PA_SUBSCRIPTION_EVENT_CHANGE) && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
    core->notifier_.post([core] { core->tellListeners(); });
  }

  std::string server_;
  bool hasServer_ = false;
  PulseServerObserver serverState_;  // set before the main loop runs, then only read
  pa_threaded_mainloop *loop_ = nullptr;
  // Main loop lock: the connection, its state and the pending attempt.
  pa_context *context_ = nullptr;
  bool connected_ = false;
  bool opened_ = false;  // connect() has decided: changes from here on go to serverState_
  bool closing_ = false;
  pa_time_event *retry_ = nullptr;
  Notifier notifier_;
  std::mutex mutex_;  // snapshot_, ids_, listeners_, graphs_
  Snapshot snapshot_;
  std::map<std::string, int> ids_;
  int nextId_ = 1;
  std::vector<AudioDeviceProvider::ListChanged> listeners_;
  std::vector<std::weak_ptr<ObserverSlot>> graphs_;
};

class PulseDevices final : public AudioDeviceProvider {
 public:
  explicit PulseDevices(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  int deviceCount(uint32_t *count) override {
    if (int status = core_->refresh()) return status;
    *count = uint32_t(core_->snapshot().devices.size());
    return 0;
  }
  int deviceIds(std::vector<int> *ids) override {
    if (int status = core_->refresh()) return status;
    ids->clear();
    for (const Device &d : core_->snapshot().devices) ids->push_back(d.id);
    return 0;
  }
  int isAlive(int id, uint32_t *alive) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    *alive = d.alive ? 1 : 0;
    return 0;
  }
  int transportType(int id, uint32_t *type) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    *type = PulseTransportType(d.traits);
    return 0;
  }
  int streams(int id, std::vector<AudioStreamInfo> *streams) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    AudioStreamInfo s;
    s.direction = d.traits.output ? 0 : 1;
    s.terminalType = PulseTerminalType(d.traits);
    *streams = {s};
    return 0;
  }
  int name(int id, std::string *name) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    *name = d.description;
    return 0;
  }
  int uid(int id, std::string *uid) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    *uid = d.name;
    return 0;
  }
  AudioDeviceRates rates(int id) override {
    Device d;
    if (!core_->find(id, &d)) return AudioDeviceRates{kNoSuchDevice, 0, kNoSuchDevice, 0, kNoSuchDevice, 0};
    return AudioDeviceRates{0, double(d.rate), 0, double(d.rate), 0,
                            uint32_t(d.latencyUs * d.rate / 1000000)};
  }
  int streamConfiguration(int id, AudioScope scope, uint32_t *bytes,
                          std::vector<uint32_t> *channelsPerBuffer) override {
    Device d;
    if (!core_->find(id, &d)) return kNoSuchDevice;
    channelsPerBuffer->clear();
    if ((scope == AudioScope::Output) == d.traits.output) channelsPerBuffer->push_back(d.channels);
    *bytes = AudioBufferListBytes(uint32_t(channelsPerBuffer->size()));
    return 0;
  }
  int defaultOutputDevice() override {
    core_->refresh();
    return core_->defaultId(true);
  }
  int defaultInputDevice() override {
    core_->refresh();
    return core_->defaultId(false);
  }
  int addListChangedListener(ListChanged onChange) override {
    core_->addListener(std::move(onChange));
    return 0;
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

class PulseAudioIO final : public AudioIO {
 public:
  explicit PulseAudioIO(std::shared_ptr<PulseCore> core)
      : core_(std::move(core)), slot_(std::make_shared<ObserverSlot>()) {
    core_->addGraph(slot_);
    // Whole blocks only, so the buffers never grow on the main loop's thread.
    captureBuffer_.resize(kBlockFrames);
    renderBuffer_.resize(kBlockFrames);
  }
  ~PulseAudioIO() override {
    stop();
    setConfigurationObserver(nullptr);
  }

  // The server applies echo cancellation to streams that ask for it (its echo-cancel
  // filter), so the switch only marks the streams of the next start.
  bool setVoiceProcessing(AudioNode node, bool enable, std::string *) override {
    std::lock_guard<std::mutex> lock(mutex_);
    (node == AudioNode::Input ? voiceInput_ : voiceOutput_) = enable;
    return true;
  }

  int setCaptureDevice(int id) override { return choose(id, false, &captureName_); }

  bool setPlaybackDevice(int id, std::string *error) override {
    if (choose(id, true, &playbackName_) == 0) return true;
    if (error) *error = "no such device";
    return false;
  }

  // The server converts to and from the devices' own rates and channels.
  AudioFormat format(AudioBus) override {
    AudioFormat f;
    f.valid = true;
    f.sampleRate = kRate;
    f.channels = 1;
    f.interleaved = true;
    return f;
  }

  void attachCapture(CaptureBlock block) override {
    PulseCore::Locked lock(core_->loop());
    capture_ = std::move(block);
  }
  void attachRender(const AudioFormat &, RenderBlock block) override {
    PulseCore::Locked lock(core_->loop());
    render_ = std::move(block);
  }
  void detach() override {
    PulseCore::Locked lock(core_->loop());
    capture_ = nullptr;
    render_ = nullptr;
  }

  bool start(std::string *error) override {
    std::string capture, playback;
    bool voiceIn, voiceOut;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      capture = captureName_;
      playback = playbackName_;
      voiceIn = voiceInput_;
      voiceOut = voiceOutput_;
    }
    PulseCore::Locked lock(core_->loop());
    if (record_ || play_) {
      // Live streams (or another start's, under way) stay; those the server ended, when it
      // went away, are made anew.
      auto good = [](pa_stream *st) { return st && PA_STREAM_IS_GOOD(pa_stream_get_state(st)); };
      if (good(record_) && good(play_)) return true;
      teardown();
    }
    pa_context *context = core_->context();
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      if (error) *error = "the sound server is not available";
      return false;
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, 1};
    record_ = newStream(context, "capture", &format, voiceIn);
    play_ = newStream(context, "playback", &format, voiceOut);
    if (!record_ || !play_) {
      if (error) *error = pa_strerror(pa_context_errno(context));
      teardown();
      return false;
    }
    pa_stream_set_read_callback(record_, &PulseAudioIO::OnRead, this);
    pa_stream_set_write_callback(play_, &PulseAudioIO::OnWrite, this);

    const uint32_t blockBytes = kBlockFrames * sizeof(float);
    pa_buffer_attr recordAttr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), blockBytes};
    // Two frames queued on the server: enough against scheduling hiccups, little delay.
    pa_buffer_attr playAttr{uint32_t(-1), 2 * blockBytes, uint32_t(-1), blockBytes, uint32_t(-1)};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(record_, capture.empty() ? nullptr : capture.c_str(), &recordAttr, flags) < 0 ||
        pa_stream_connect_playback(play_, playback.empty() ? nullptr : playback.c_str(), &playAttr, flags,
                                   nullptr, nullptr) < 0) {
      if (error) *error = pa_strerror(pa_context_errno(context));
      teardown();
      return false;
    }
    auto settled = [this] {
      const pa_stream_state_t r = pa_stream_get_state(record_), p = pa_stream_get_state(play_);
      return (r == PA_STREAM_READY && p == PA_STREAM_READY) || !PA_STREAM_IS_GOOD(r) || !PA_STREAM_IS_GOOD(p);
    };
    const bool done = core_->waitFor(kStreamTimeout, settled);
    if (!done || pa_stream_get_state(record_) != PA_STREAM_READY || pa_stream_get_state(play_) != PA_STREAM_READY) {
      if (error) *error = done ? pa_strerror(pa_context_errno(context)) : "the sound server does not answer";
      teardown();
      return false;
    }
    running_ = true;
    return true;
  }

  void stop() override {
    PulseCore::Locked lock(core_->loop());
    teardown();
  }

  bool isRunning() override { return running_.load(); }

  void setConfigurationObserver(ConfigurationChanged observer) override {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->observer = std::move(observer);
  }

 private:
  int choose(int id, bool output, std::string *name) {
    if (id == -1) {
      std::lock_guard<std::mutex> lock(mutex_);
      name->clear();
      return 0;
    }
    Device d;
    if (core_->refresh() != 0 || !core_->find(id, &d) || d.traits.output != output) return kNoSuchDevice;
    std::lock_guard<std::mutex> lock(mutex_);
    *name = d.name;
    return 0;
  }

  pa_stream *newStream(pa_context *context, const char *name, const pa_sample_spec *format, bool voice) {
    pa_proplist *props = pa_proplist_new();
    if (voice) {
      pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
      pa_proplist_sets(props, PA_PROP_FILTER_WANT, "echo-cancel");
    }
    pa_stream *s = pa_stream_new_with_proplist(context, name, format, nullptr, props);
    pa_proplist_free(props);
    if (s) {
      pa_stream_set_state_callback(s, &PulseAudioIO::OnState, this);
      pa_stream_set_moved_callback(s, &PulseAudioIO::OnMoved, this);
    }
    return s;
  }

  // Lock held: no callback of the streams runs afterwards.
  void teardown() {
    for (pa_stream **s : {&record_, &play_}) {
      if (!*s) continue;
      pa_stream_set_state_callback(*s, nullptr, nullptr);
      pa_stream_set_moved_callback(*s, nullptr, nullptr);
      pa_stream_set_read_callback(*s, nullptr, nullptr);
      pa_stream_set_write_callback(*s, nullptr, nullptr);
      pa_stream_disconnect(*s);
      pa_stream_unref(*s);
      *s = nullptr;
    }
    running_ = false;
  }

  void tellObserver() {
    std::shared_ptr<ObserverSlot> slot = slot_;
    core_->notifier().post([slot] {
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (slot->observer) slot->observer();
    });
  }

  // Main loop thread, lock held.
  static void OnState(pa_stream *s, void *userdata) {
    auto *self = static_cast<PulseAudioIO *>(userdata);
    pa_threaded_mainloop_signal(self->core_->loop(), 0);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || !self->running_) return;
    // The device went away with no other to move to (or the server killed the stream):
    // the graph has stopped and its owner restarts it.
    self->running_ = false;
    self->tellObserver();
  }
  // The server moved a stream to another device (its own was removed): still running.
  static void OnMoved(pa_stream *, void *userdata) { static_cast<PulseAudioIO *>(userdata)->tellObserver(); }

  static void OnRead(pa_stream *s, size_t, void *userdata) {
    auto *self = static_cast<PulseAudioIO *>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void *data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // data is null for a hole in the stream: nothing to hand on.
      if (data && self->capture_) {
        const auto *samples = static_cast<const uint8_t *>(data);
        for (size_t frames = bytes / sizeof(float), done = 0; done < frames;) {
          const uint32_t n = uint32_t(std::min<size_t>(frames - done, kBlockFrames));
          std::memcpy(self->captureBuffer_.data(), samples + done * sizeof(float), n * sizeof(float));
          AudioBuffer buffer{1, n * uint32_t(sizeof(float)), self->captureBuffer_.data()};
          self->capture_(n, AudioBufferList{1, &buffer});
          done += n;
        }
      }
      pa_stream_drop(s);
    }
  }

  static void OnWrite(pa_stream *s, size_t bytes, void *userdata) {
    auto *self = static_cast<PulseAudioIO *>(userdata);
    for (size_t frames = bytes / sizeof(float); frames > 0;) {
      const uint32_t n = uint32_t(std::min<size_t>(frames, kBlockFrames));
      float *data = self->renderBuffer_.data();
      std::memset(data, 0, n * sizeof(float));
      if (self->render_) {
        AudioBuffer buffer{1, n * uint32_t(sizeof(float)), data};
        AudioBufferList list{1, &buffer};
        bool silence = false;
        self->render_(&silence, n, list);
      }
      if (pa_stream_write(s, data, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      frames -= n;
    }
  }

  std::shared_ptr<PulseCore> core_;
  std::shared_ptr<ObserverSlot> slot_;
  std::mutex mutex_;  // the choices below
  std::string captureName_, playbackName_;
  bool voiceInput_ = false, voiceOutput_ = false;
  // Main loop lock: streams, blocks and their buffers.
  pa_stream *record_ = nullptr, *play_ = nullptr;
  CaptureBlock capture_;
  RenderBlock render_;
  std::vector<float> captureBuffer_, renderBuffer_;
  std::atomic<bool> running_{false};
};

class PulseAudioBackend final : public AudioBackend {
 public:
  explicit PulseAudioBackend(std::shared_ptr<PulseCore> core) : core_(core), devices_(core) {}
  const char *name() const override { return "pulseaudio"; }
  AudioDeviceProvider &devices() override { return devices_; }
  std::unique_ptr<AudioIO> createIO() override { return std::make_unique<PulseAudioIO>(core_); }

 private:
  std::shared_ptr<PulseCore> core_;
  PulseDevices devices_;
};

}  // namespace

std::shared_ptr<AudioBackend> OpenPulseAudioBackend(const char *server, std::chrono::milliseconds timeout,
                                                    std::string *error, PulseServerObserver serverState) {
  auto core = std::make_shared<PulseCore>();
  if (error) error->clear();
  if (!core->connect(server, timeout, error, std::move(serverState))) return nullptr;
  return std::make_shared<PulseAudioBackend>(core);
}

}  // namespace platform

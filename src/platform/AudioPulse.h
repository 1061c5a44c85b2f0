// The PulseAudio backend ("pulseaudio"; PipeWire's pulse server serves it too): the
// server's sinks and sources as the device lists, and a graph of one record and one
// playback stream, both 48000 Hz mono float. The server converts rate and channels, so
// the formats the graph reports are the ones the audio engine works in.
//
// How a device reads in the lists:
//   - a sink is a device with one output stream, a source one with one input stream;
//   - its name is the server's description, its unique id the server's device name, its id
//     an int this backend hands out once per device name (stable while the process runs);
//   - a monitor source, and a device whose device.class is "abstract", "filter" or
//     "monitor", or that names neither a class "sound" nor a device.bus, is virtual
//     (the lists refuse it); otherwise device.bus gives the transport (usb, pci, bluetooth,
//     firewire; pci with device.form_factor "internal" reads as built in);
//   - device.form_factor gives the stream's terminal: microphone, webcam and internal read as
//     a microphone, headset, handset and hands-free as a headset microphone (inputs) or
//     headphones (outputs), speaker as a speaker; anything else is undefined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/AudioIO.h"

namespace platform {

// Transport and terminal codes the lists see.
constexpr uint32_t kAudioTransportBuiltIn = 0x626c746e;    // 'bltn'
constexpr uint32_t kAudioTransportUsb = 0x75736220;        // 'usb '
constexpr uint32_t kAudioTransportPci = 0x70636920;        // 'pci '
constexpr uint32_t kAudioTransportBluetooth = 0x626c7565;  // 'blue'
constexpr uint32_t kAudioTransportFireWire = 0x31333934;   // '1394'
constexpr uint32_t kAudioTerminalMicrophone = 0x6d696372;  // 'micr'
constexpr uint32_t kAudioTerminalHeadsetMic = 0x686d6963;  // 'hmic'
constexpr uint32_t kAudioTerminalSpeaker = 0x73706b72;     // 'spkr'
constexpr uint32_t kAudioTerminalHeadphones = 0x68647068;  // 'hdph'

// The properties of one server device that decide how the lists see it.
struct PulseDeviceTraits {
  bool output = false;   // a sink
  bool monitor = false;  // a source that is a sink's monitor
  std::string deviceClass, bus, formFactor;
};

// kAudioTransportVirtual for a device the lists refuse, else its transport (0: unknown).
uint32_t PulseTransportType(const PulseDeviceTraits &traits);
// The terminal type of the device's one stream (0: undefined).
uint32_t PulseTerminalType(const PulseDeviceTraits &traits);

// Connects to the server (`server` null: the user's own, as libpulse finds it), waiting
// up to `timeout` for its answer. A server that does not answer, or that goes away later,
// leaves the lists empty (listeners hear the change) while the backend tries again every
// second; once one answers its devices are listed, listeners hear it, and each graph's
// observer is told so that a graph the lost server stopped is started again. `error` holds
// why no server answered in time (empty when one did). Null only when libpulse cannot run.
// `serverState` hears, in order, on the backend's notifier thread (before the listeners):
// NotYet with that reason when none answered at the open, Gone when the server that
// answered goes away, Answers when one answers after the open.
enum class PulseServerEvent { NotYet, Gone, Answers };
using PulseServerObserver = std::function<void(PulseServerEvent event, const std::string &why)>;
std::shared_ptr<AudioBackend> OpenPulseAudioBackend(const char *server,
                                                    std::chrono::milliseconds timeout,
                                                    std::string *error,
                                                    PulseServerObserver serverState = {});

}  // namespace platform

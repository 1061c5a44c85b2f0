// The machine's audio hardware as the device lists see it: device ids, per-device
// properties and streams, the system's default devices, and a notice when the list of
// devices changes. Every query returns a status (0 = read, anything else = the error the
// device lists log) so that a failing device can be rejected on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Transport types the device lists leave out.
constexpr uint32_t kAudioTransportAggregate = 0x67727570;  // 'grup'
constexpr uint32_t kAudioTransportVirtual = 0x76697274;    // 'virt'

enum class AudioScope { Input, Output };

// One stream of a device. A field that cannot be read carries a non-zero status.
struct AudioStreamInfo {
  int directionStatus = 0;
  uint32_t direction = 0;  // 0 output, 1 input
  int terminalStatus = 0;
  uint32_t terminalType = 0;
};

// A rate or size that reads with a non-zero status is logged as unreadable.
struct AudioDeviceRates {
  int nominalStatus = 0;
  double nominalRate = 0;
  int actualStatus = 0;
  double actualRate = 0;
  int bufferStatus = 0;
  uint32_t bufferFrameSize = 0;
};

class AudioDeviceProvider {
 public:
  using ListChanged = std::function<void()>;

  virtual ~AudioDeviceProvider() = default;
  // The device list: its size first, then the ids, as the system hands them out.
  virtual int deviceCount(uint32_t *count) = 0;
  virtual int deviceIds(std::vector<int> *ids) = 0;
  virtual int isAlive(int id, uint32_t *alive) = 0;
  virtual int transportType(int id, uint32_t *type) = 0;
  virtual int streams(int id, std::vector<AudioStreamInfo> *streams) = 0;
  virtual int name(int id, std::string *name) = 0;
  virtual int uid(int id, std::string *uid) = 0;
  virtual AudioDeviceRates rates(int id) = 0;
  // The stream configuration of one scope: one entry per buffer, its channel count.
  // `bytes` is the size of the configuration as the system reports it (24 for one buffer,
  // 16 more per further buffer); a size below 24 means no usable configuration.
  virtual int streamConfiguration(int id, AudioScope scope, uint32_t *bytes,
                                  std::vector<uint32_t> *channelsPerBuffer) = 0;
  // Default devices; -1 when the system has none.
  virtual int defaultOutputDevice() = 0;
  virtual int defaultInputDevice() = 0;
  // `onChange` runs on the provider's own thread whenever the device list changes; it stays
  // for the life of the provider. Returns a status.
  virtual int addListChangedListener(ListChanged onChange) = 0;
};

// Bytes of a stream configuration with `buffers` buffers.
constexpr uint32_t AudioBufferListBytes(uint32_t buffers) {
  return buffers == 0 ? 8 : 8 + 16 * buffers;
}

}  // namespace platform

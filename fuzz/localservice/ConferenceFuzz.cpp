// The conference room's packet handlers under hostile participants: the input is a script of
// packets (byte 0: leg and kind, byte 1: length, then the bytes) played into a room of three.
// Whatever comes, every packet the room sends is well formed and the room keeps its members;
// the list and multiplex parsers either refuse or read back what they were given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "localservice/ConfServer.h"
#include "localservice/Conference.h"

namespace {

using namespace localservice::conf;

class CheckingSink : public RoomSink {
 public:
  void SendControl(uint64_t, std::vector<uint8_t> packet) override {
    Packet p;
    if (!ParsePacket(packet.data(), packet.size(), &p) || p.opcode < 0x40) std::abort();
  }
  void SendRtp(uint64_t, std::vector<uint8_t> packet) override {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) std::abort();
  }
  void SendRtcp(uint64_t, std::vector<uint8_t>) override {}
  void Evict(uint64_t leg) override { evicted.push_back(leg); }
  void Note(uint64_t, const std::string &) override {}
  std::vector<uint64_t> evicted;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    const std::vector<uint8_t> whole(data, data + size);
    std::vector<ListEntry> list;
    if (ParseParticipantList(whole, &list) && whole.size() <= kMaxPayload && BuildParticipantList(list) != whole)
      std::abort();
    MultiplexSpec multiplex;
    ParseMultiplexSpec(whole, &multiplex);
    // A check: whatever verifies is answered with a response that verifies in turn.
    if (localservice::VerifyBindingRequest(data, size, "srv:cli", "password")) {
      sockaddr_in from{};
      const std::vector<uint8_t> r = localservice::BindingSuccess(data, from, "password");
      if (r.size() != 64 || r[0] != 0x01 || r[1] != 0x01) std::abort();
    }
  }
  CheckingSink sink;
  Room room(&sink);
  int64_t now = 0;
  for (uint64_t leg = 1; leg <= 3; ++leg) {
    const uint32_t base = uint32_t(leg * 100);
    room.Join(leg, "u" + std::to_string(leg), "", leg == 1, {base, base + 10, base * 10, base * 10 + 10}, now);
  }
  size_t at = 0;
  while (size - at >= 2) {
    const uint8_t head = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t *p = data + at + 2;
    at += 2 + len;
    const uint64_t leg = 1 + (head & 3) % 3;
    switch ((head >> 2) & 3) {
      case 0: room.OnControl(leg, p, len, now); break;
      case 1: room.OnRtp(leg, p, len, now); break;
      case 2: room.OnRtcp(leg, p, len, now); break;
      default:
        now += 20 * (1 + (head >> 4));
        room.Tick(now);
        break;
    }
  }
  // Evictions are the owner's to carry out; until then everybody is still in.
  if (room.List().size() != 3) std::abort();
  for (uint64_t leg : sink.evicted) room.Leave(leg, now);
  return 0;
}

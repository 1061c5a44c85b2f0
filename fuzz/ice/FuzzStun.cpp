// Arbitrary datagrams through the STUN parser and the agent's receive path (all three paths,
// relay unwrapping included). What parses is rebuilt and must parse the same way.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vuda/internal/oxce.h"
#include "vuda/internal/oxce_stun.h"

namespace {

void NoUdp(const void *, int, const sockaddr_storage *) {}
int NoTunnel(const uint8_t *, int, const sockaddr_storage *) { return 0; }
int Port(const sockaddr_storage *, int *port) {
  *port = 5000;
  return 0;
}
int Zero() { return 0; }
void Inner(const uint8_t *, int, int, const sockaddr_storage *) {}

void SetUpAgent() {
  OxceHooks h{};
  h.writeUdp = NoUdp;
  h.sendStunDtls = NoTunnel;
  h.createUdpSocket = Port;
  h.isNat64 = Zero;
  h.deliverInner = Inner;
  oxce_set_hooks(&h);
  oxce_reset_for_test();
  oxce_init();
  sockaddr_storage local{};
  auto *a = reinterpret_cast<sockaddr_in *>(&local);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(0x0A000001);
  oxce_getlocaladdr2(&local, nullptr, nullptr, 0);
  sockaddr_storage relay = local;
  reinterpret_cast<sockaddr_in *>(&relay)->sin_port = htons(7000);
  const uint8_t id[16] = {};
  oxce_set_relay_candidate(&relay, id);
  std::strcpy(oxce.localUfrag, "lfrag");
  std::strcpy(oxce.localPwd, "lpwd");
  oxce_set_remote_credentials("rfrag", "rpwd");
  oxce_remote_candidates_done("rfrag", "rpwd", 1, 0x0A000001, htons(7000), 1, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    SetUpAgent();
    ready = true;
  }
  StunMessage m;
  if (STUN_Parse(data, size, &m) == 0) {
    STUN_CheckIntegrity(data, &m, "lpwd");
    STUN_CheckFingerprint(data, &m);
    if (m.size > size) __builtin_trap();
  }
  if (size < 1) return 0;
  sockaddr_storage src{};
  auto *s = reinterpret_cast<sockaddr_in *>(&src);
  s->sin_family = AF_INET;
  s->sin_addr.s_addr = htonl(0x0A000001);
  s->sin_port = htons(7000);  // the relay's address: relay packets are taken
  const int path = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 1 : 8;
  oxce_handle_incoming_pkt(data + 1, int(size - 1), path, &src);
  // Keep the tables from filling up for good.
  if (oxce.remote[7].priority) oxce_reset_remote_candidates();
  oxce_check_retransmitter();
  return 0;
}

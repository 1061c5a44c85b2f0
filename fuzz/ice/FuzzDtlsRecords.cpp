// Arbitrary datagrams into one end of an established DTLS connection (two connections wired
// through memory). Whatever arrives, the end never sends an alert and the connection still
// carries data both ways afterwards.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "vuda/internal/oxce_dtls.h"

namespace {

using Bytes = std::vector<uint8_t>;

DtlsContext g_context;

struct End {
  DtlsConnection cnx;
  uint8_t local[30]{}, remote[30]{};
  End *peer = nullptr;
  std::deque<Bytes> inbox;
  int received = 0;
  static int Send(void *user, const uint8_t *d, int n, int) {
    static_cast<End *>(user)->peer->inbox.emplace_back(d, d + n);
    return 0;
  }
  static void AppData(void *user, const uint8_t *, int) { ++static_cast<End *>(user)->received; }
};

End *g_client, *g_server;

void Pump() {
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    for (End *e : {g_client, g_server}) {
      while (!e->inbox.empty()) {
        Bytes d = std::move(e->inbox.front());
        e->inbox.pop_front();
        oxce_dtls_handle_incoming_msg(d.data(), int(d.size()), &e->cnx);
        moved = true;
      }
    }
    if (!moved) return;
  }
}

void Connect() {
  if (g_context.ctx == nullptr && oxce_dtls_init(&g_context, nullptr) != 0) abort();
  if (g_client) {
    oxce_dtls_destroy_cnx(&g_client->cnx);
    oxce_dtls_destroy_cnx(&g_server->cnx);
    delete g_client;
    delete g_server;
  }
  g_client = new End;
  g_server = new End;
  g_client->peer = g_server;
  g_server->peer = g_client;
  for (End *e : {g_client, g_server}) {
    DtlsIo io{End::Send, nullptr, End::AppData, nullptr, e};
    if (oxce_dtls_create_cnx(&g_context, &e->cnx, e->local, e->remote, &io) != 0) abort();
    DTLS_set_timer_cb(e->cnx.ssl, [](SSL *, unsigned int) -> unsigned int { return 60000000; });
  }
  g_client->cnx.role = 2;
  g_server->cnx.role = 1;
  oxce_dtls_do_handshake(&g_server->cnx);
  oxce_dtls_do_handshake(&g_client->cnx);
  Pump();
  if (!SSL_is_init_finished(g_client->cnx.ssl) || !SSL_is_init_finished(g_server->cnx.ssl)) abort();
}

bool HasAlert(const Bytes &d) {
  for (size_t off = 0; off + 13 <= d.size(); off += 13 + (size_t(d[off + 11]) << 8 | d[off + 12]))
    if (d[off] == 21) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1500) return 0;
  // A fresh pair now and then keeps the replay windows from filling with the fuzzer's numbers.
  static int runs = 0;
  if (runs++ % 256 == 0) Connect();
  // The first byte chooses the end that receives.
  End *to = size > 0 && (data[0] & 1) ? g_server : g_client;
  if (size > 1) oxce_dtls_handle_incoming_msg(data + 1, int(size - 1), &to->cnx);
  for (const Bytes &d : to->peer->inbox)
    if (HasAlert(d)) abort();
  Pump();
  const uint8_t ping[] = {1, 2, 3};
  const int before = to->received, peerBefore = to->peer->received;
  oxce_dtls_send_data_packet(&to->cnx, ping, 3);
  oxce_dtls_send_data_packet(&to->peer->cnx, ping, 3);
  Pump();
  if (to->received != before + 1 || to->peer->received != peerBefore + 1) abort();
  return 0;
}

// Two of our data channels over two DTLS connections wired through memory, with the engine
// clock driven by the test. The server side is the call's own channel, so the engine's send
// calls reach the client side, whose reports DcRecorder.h keeps.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <usrsctp.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "DcRecorder.h"
#include "vuda/internal/engine_clock.h"
#include "vuda/internal/oxce_dtls.h"
#include "vuda/internal/oxsctp.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_codes.h"

using namespace dctest;
using Bytes = std::vector<uint8_t>;

namespace {

DtlsContext g_context;
int SrtpReady() { return 0; }

// Channel records outlive every test: usrsctp may still name them in late callbacks. The
// server side is the call's own channel, so the engine's send calls reach it.
SctpChannel g_peerChannel;

struct Captured {
  int from;  // endpoint index that sent it
  Bytes packet;
};

std::mutex g_wire;

struct Endpoint {
  int index = 0;
  DtlsConnection cnx;
  uint8_t local[30]{};
  uint8_t remote[30]{};
  Endpoint *peer = nullptr;
  std::deque<Bytes> inbox;
  bool dropOut = false;  // datagrams this side sends are lost
  std::vector<Captured> *capture = nullptr;
  SctpChannel *ch = nullptr;
  bool holdData = false;  // decrypted packets with DATA chunks wait in `held`
  std::vector<Bytes> held;

  static int Send(void *user, const uint8_t *data, int len, int) {
    auto *self = static_cast<Endpoint *>(user);
    std::lock_guard<std::mutex> hold(g_wire);
    if (!self->dropOut) self->peer->inbox.emplace_back(data, data + len);
    return 0;
  }
  // The decrypted SCTP packet: kept for the packet file, then given to SCTP.
  static void AppData(void *user, const uint8_t *data, int len) {
    auto *self = static_cast<Endpoint *>(user);
    if (self->capture) self->capture->push_back({self->peer->index, Bytes(data, data + len)});
    if (self->holdData && HasData(data, len)) {
      self->held.emplace_back(data, data + len);
      return;
    }
    oxsctp_read_message_on(self->ch, data, len);
  }
  static void Ready(void *user, int role) {
    auto *self = static_cast<Endpoint *>(user);
    oxsctp_dtls_ready(self->ch, &self->cnx, role);
  }
  // SCTP: 12-byte common header, then chunks of type, flags, 16-bit length, padded to 4.
  static bool HasData(const uint8_t *p, int len) {
    for (int off = 12; off + 4 <= len;) {
      if (p[off] == 0) return true;
      int l = p[off + 2] << 8 | p[off + 3];
      if (l < 4) return false;
      off += (l + 3) & ~3;
    }
    return false;
  }
  void Release() {
    holdData = false;
    for (const auto &d : held) oxsctp_read_message_on(ch, d.data(), int(d.size()));
    held.clear();
  }
  bool Take(Bytes &out) {
    std::lock_guard<std::mutex> hold(g_wire);
    if (inbox.empty()) return false;
    out = std::move(inbox.front());
    inbox.pop_front();
    return true;
  }
};

class SctpPairTest : public ::testing::Test {
 protected:
  Endpoint a, b;  // a: DTLS server, so it opens the channel
  std::vector<Captured> captured;

  static void SetUpTestSuite() {
    ASSERT_EQ(oxce_dtls_init(&g_context, SrtpReady), 0);
    oxsctp_globalinit();
  }
  static void TearDownTestSuite() { oxce_dtls_deinit(&g_context); }

  void SetUp() override {
    EngineClock_SetMs(1000000);
    oxsctp_reset_for_test();
    oxsctp_set_hooks(&kRecorder);
    Clear();
    a.index = 0;
    b.index = 1;
    a.peer = &b;
    b.peer = &a;
    a.ch = &g_sctpChannel;
    b.ch = &g_peerChannel;
    for (Endpoint *e : {&a, &b}) {
      DtlsIo io{Endpoint::Send, nullptr, Endpoint::AppData, Endpoint::Ready, e};
      ASSERT_EQ(oxce_dtls_create_cnx(&g_context, &e->cnx, e->local, e->remote, &io), 0);
      // The handshake's own timer never fires within a test: no loss, no retransmission.
      DTLS_set_timer_cb(e->cnx.ssl, [](SSL *, unsigned int) -> unsigned int { return 60000000; });
    }
    a.cnx.role = 1;
    b.cnx.role = 2;
  }
  void TearDown() override {
    oxsctp_deinit(a.ch);
    oxsctp_deinit(b.ch);
    Deliver();
    oxce_dtls_destroy_cnx(&a.cnx);
    oxce_dtls_destroy_cnx(&b.cnx);
    oxsctp_set_hooks(nullptr);
    EngineClock_UseSystem();
  }

  // Hands every waiting datagram over until the wire is quiet.
  void Deliver() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (Endpoint *e : {&a, &b}) {
        Bytes d;
        while (e->Take(d)) {
          oxce_dtls_handle_incoming_msg(d.data(), int(d.size()), &e->cnx);
          moved = true;
        }
      }
    }
  }
  // Delivers and moves the engine clock in `stepMs` steps until `done` or `maxMs` passed.
  bool RunUntil(const std::function<bool()> &done, uint32_t maxMs = 5000, uint32_t stepMs = 10) {
    for (uint32_t t = 0;; t += stepMs) {
      Deliver();
      if (done()) return true;
      if (t >= maxMs) return false;
      EngineClock_AdvanceMs(stepMs);
      oxsctp_checktimer();
    }
  }
  void Connect() {
    oxce_dtls_do_handshake(&b.cnx);
    oxce_dtls_do_handshake(&a.cnx);
    ASSERT_TRUE(RunUntil([&] { return a.ch->state.load() == OXSCTP_OPEN && b.ch->state.load() == OXSCTP_CONNECTING; }));
  }
  size_t Ready(Endpoint &e) { return Of(e.ch, COMMAND, VUDA_DATACHANNELREADY).size(); }
  size_t Texts(Endpoint &e) { return Of(e.ch, EVENT, INBAND_DC_MESSAGE).size(); }
  int Send(Endpoint &e, const std::string &text, int binary = 0) {
    return oxsctp_send_data_channel_on(e.ch, text.data(), int(text.size()), binary);
  }
  // Whole messages on `e`'s socket that the channel layer never sees (unknown DCEP type).
  ssize_t Filler(Endpoint &e, size_t size) {
    Bytes m(size, 0x7E);
    struct sctp_sndinfo info{};
    info.snd_sid = 1;
    info.snd_flags = SCTP_EOR;
    info.snd_ppid = htonl(OXSCTP_PPID_DCEP);
    return usrsctp_sendv(e.ch->sock.load(), m.data(), m.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  }
};

// One user message as the SCTP packets carried it.
struct WireMessage {
  uint32_t ppid;
  Bytes payload;
  bool operator==(const WireMessage &) const = default;
};

// The whole, unfragmented user messages in the captured packets of endpoint `from`.
inline std::vector<WireMessage> MessagesFrom(const std::vector<Captured> &packets, int from) {
  std::vector<WireMessage> out;
  for (const auto &c : packets) {
    if (c.from != from) continue;
    const Bytes &p = c.packet;
    // DATA chunk: type 0, flags (B|E for a whole message), length, TSN, stream, sequence, PPID.
    for (size_t off = 12; off + 4 <= p.size();) {
      size_t l = size_t(p[off + 2]) << 8 | p[off + 3];
      if (l < 4 || off + l > p.size()) break;
      if (p[off] == 0 && (p[off + 1] & 3) == 3 && l >= 16) {
        uint32_t ppid = uint32_t(p[off + 12]) << 24 | p[off + 13] << 16 | p[off + 14] << 8 | p[off + 15];
        out.push_back({ppid, Bytes(p.begin() + long(off) + 16, p.begin() + long(off + l))});
      }
      off += (l + 3) & ~size_t(3);
    }
  }
  return out;
}

}  // namespace

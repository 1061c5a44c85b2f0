// A far end for calls to the local service's external party, built outside the client from
// the engine's own STUN and DTLS pieces and libsrtp: one UDP socket, ICE checks answered and
// sent (RFC 8445), the DTLS-SRTP handshake bound to the fingerprint the client announced
// (RFC 5763/5764), and SRTP-protected RTP test packets both ways, counted.
//
// Test packets: RTP version 2, payload type and SSRC of the sender's audio stream, sequence
// number n from 0, timestamp n x 960, 40 payload bytes, byte i = (n x 7 + i) & 0xFF. They are
// sent every 10 ms once the first protected RTP packet from the client's audio SSRC arrived
// (so that the client's SRTP is known to be up).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace extparty {

constexpr int kTestPayload = 40;
// The test payload of packet `seq`.
void FillTestPayload(uint8_t *out, uint16_t seq);
bool IsTestPayload(const uint8_t *p, int len, uint16_t seq);

struct Options {
  std::string bindIp = "127.0.0.1";
  bool controlling = false;  // ICE role announced
  bool dtlsClient = false;   // DTLS role announced
  int packets = 50;          // test packets to send
  // Announce a fingerprint that is not ours (its last byte changed): the client must refuse us.
  bool wrongFingerprint = false;
};

struct Report {
  std::string selected;  // address media went to ("" when no pair was selected)
  bool dtlsDone = false;
  int sent = 0;
  int received = 0;  // RTP from the client's audio SSRC, unprotected
  int intact = 0;    // ... whose payload is the test payload of its sequence number
  int otherSsrc = 0; // RTP unprotected but from another SSRC
  int unprotectFailed = 0;
  int stunAnswered = 0;
  int stunRefused = 0;  // wrong username or integrity
};

class Party {
 public:
  explicit Party(const Options &o);
  ~Party();
  // Binds the socket and makes the DTLS certificate. False with a reason.
  bool Start(std::string *error);
  // Our parameters as one JSON line (without its newline).
  std::string OwnParams() const;
  // The client's parameters, as the service wrote them. False with a reason.
  bool SetRemote(const std::string &json, std::string *error);
  // Runs ICE, DTLS and the packet exchange until `done` (checked every few ms) or `limit`.
  void Run(std::chrono::milliseconds limit, const std::function<bool(const Report &)> &done);
  Report GetReport() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace extparty

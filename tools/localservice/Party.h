// The media parameters of one party of a call as the external party exchanges them with the
// service: one JSON object on one line, the same form both ways (docs/localservice.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace localservice {

struct PartyCandidate {
  std::string ip;  // IPv4, dotted
  uint16_t port = 0;
  std::string type = "host";  // host, srflx, prflx, relay
  uint32_t priority = 0;
};

struct PartyParams {
  std::string ufrag, pwd;
  bool controlling = false;
  std::vector<PartyCandidate> candidates;
  std::string fingerprint;  // sha-256, "AB:CD:..." (upper case once parsed)
  bool dtlsClient = false;
  std::string srtpProfile = "SRTP_AES128_CM_SHA1_80";
  uint32_t audioSsrc = 0;
  uint8_t audioPt = 0;
  uint32_t videoSsrc = 0;
  uint8_t videoPt = 0;
  uint32_t videoRtxSsrc = 0;
  uint8_t rtxPt = 0;
  // The screen share's stream and its retransmission stream; 0: the party does not share.
  uint32_t shareSsrc = 0;
  uint8_t sharePt = 0;
  uint32_t shareRtxSsrc = 0;
  uint16_t sctpPort = 5000;
};

// Limits of what is read: the client's fields are 32 bytes wide.
constexpr size_t kPartyLineMax = 65536;
constexpr size_t kPartyCandidatesMax = 8;

std::string PartyToJson(const PartyParams &p);
// False with a reason for anything that is not a complete, well-formed set: missing or
// mistyped members, credentials outside the ICE character set or the widths, a candidate
// that is not IPv4, a fingerprint that is not sha-256 of 32 bytes, a zero SSRC.
bool PartyFromJson(const std::string &text, PartyParams *out, std::string *error);

// The other lines of the exchange: {"event":"ended","reason":N} from the service,
// {"event":"hangup"} from the external party.
std::string EndedJson(int reason, const std::string &error = {});
// The event name of a line that carries one ("" for parameters); false when not JSON.
bool PartyEvent(const std::string &text, std::string *event);

// Candidate type names and the client's codes (1 host, 4 peer-reflexive, 8 relay).
int CandidateTypeCode(const std::string &type);  // -1 when unknown
uint32_t CandidatePriority(int typeCode);

}  // namespace localservice

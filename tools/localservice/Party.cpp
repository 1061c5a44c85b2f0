/*
 * Turns the parameters of one call side into a JSON line and back, and builds or reads the small
 * event objects that share the format. Reading goes from outer structure to inner values: the
 * helpers fetch one typed member each, write a reason into `error` and return false, so the first
 * failure ends the parse with its own message. Values are collected in a local PartyParams and
 * handed over only when the whole text has passed. Writing does no checking and trusts the struct
 * it is given.
 */
#include "localservice/Party.h"

#include <arpa/inet.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace localservice {
namespace {

using nlohmann::json;

// RFC 8445 ice-char: ALPHA / DIGIT / "+" / "/".
bool IceChars(const std::string &s) {
  // An empty string passes this loop, so callers must check the length themselves, as
  // PartyFromJson does for both credentials.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  return true;
}

// 32 hexadecimal byte pairs joined by ':'; upper-cased into `out`.
bool Sha256Fingerprint(const std::string &s, std::string *out) {
  // 32 pairs of two digits plus 31 colons make 95 characters; the exact length lets the loop judge
  // each character by its position alone.
  if (s.size() != 32 * 3 - 1) return false;
  std::string up;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Positions 2, 5, 8 and so on hold the colons: in "AB:CD" index 2 is the separator and 3 and 4
    // are digits.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(c)) {
      return false;
    }
    up += char(std::toupper(c));
  }
  *out = up;
  return true;
}

// Member `key` of object `o` as an unsigned number within [lo, hi].
bool Number(const json &o, const char *key, uint64_t lo, uint64_t hi, uint64_t *v, std::string *error) {
  auto it = o.find(key);
  // The type test comes first because get would throw on a text. A negative number or a fraction
  // such as 5.0 is not stored as unsigned and is refused even when its value would fit.
  if (it == o.end() || !it->is_number_unsigned() || it->get<uint64_t>() < lo || it->get<uint64_t>() > hi) {
    *error = std::string("\"") + key + "\" must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *v = it->get<uint64_t>();
  return true;
}

bool Text(const json &o, const char *key, std::string *v, std::string *error) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) {
    *error = std::string("\"") + key + "\" must be a text";
    return false;
  }
  *v = it->get<std::string>();
  return true;
}

// `*v` points into `o` rather than at a copy, so it is valid only while the parsed document lives
// unchanged.
bool Object(const json &o, const char *key, const json **v, std::string *error) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) {
    *error = std::string("\"") + key + "\" must be an object";
    return false;
  }
  *v = &*it;
  return true;
}

// `*v` becomes true for `yes` and false for `no`; the match is exact, so "Client" is refused where
// "client" is expected.
bool Choice(const json &o, const char *key, const char *yes, const char *no, bool *v, std::string *error) {
  std::string s;
  if (!Text(o, key, &s, error)) return false;
  if (s != yes && s != no) {
    *error = std::string("\"") + key + "\" must be \"" + yes + "\" or \"" + no + "\"";
    return false;
  }
  *v = s == yes;
  return true;
}

// One line; bytes that are not UTF-8 (texts from a client's fixed fields) become U+FFFD
// instead of an exception.
std::string Dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Reflexive candidates of both kinds share code 4, so the code cannot be turned back into the type
// text; -1 marks an unknown type.
int CandidateTypeCode(const std::string &type) {
  if (type == "host") return 1;
  if (type == "srflx" || type == "prflx") return 4;
  if (type == "relay") return 8;
  return -1;
}

// The top byte is the ICE type preference: 0x7e is 126 for host, 0x6e is 110 for reflexive, and 0
// for relay, so direct paths rank first. Any code other than 1 or 4 gets the relay value.
uint32_t CandidatePriority(int typeCode) {
  switch (typeCode) {
    case 1: return 0x7effffff;
    case 4: return 0x6effffff;
    default: return 0x00ffffff;
  }
}

std::string PartyToJson(const PartyParams &p) {
  json candidates = json::array();
  for (const PartyCandidate &c : p.candidates)
    candidates.push_back({{"ip", c.ip}, {"port", c.port}, {"type", c.type}, {"priority", c.priority}});
  json j = {
      {"ice",
       {{"ufrag", p.ufrag},
        {"pwd", p.pwd},
        {"role", p.controlling ? "controlling" : "controlled"},
        {"candidates", candidates}}},
      {"dtls", {{"fingerprint", {{"algorithm", "sha-256"}, {"value", p.fingerprint}}}, {"role", p.dtlsClient ? "client" : "server"}}},
      {"srtp", {{"profile", p.srtpProfile}}},
      {"audio", {{"ssrc", p.audioSsrc}, {"payloadType", p.audioPt}}},
      {"video", {{"ssrc", p.videoSsrc}, {"payloadType", p.videoPt}, {"rtxSsrc", p.videoRtxSsrc}, {"rtxPayloadType", p.rtxPt}}},
      {"sctp", {{"port", p.sctpPort}}},
  };
  // An SSRC of 0 means there is no share. The member is then left out, since PartyFromJson would
  // refuse a share with SSRC 0.
  if (p.shareSsrc != 0)
    j["share"] = {{"ssrc", p.shareSsrc}, {"payloadType", p.sharePt}, {"rtxSsrc", p.shareRtxSsrc}, {"rtxPayloadType", p.rtxPt}};
  return Dump(j);
}

// On false `*out` is untouched and `*error` holds the reason.
bool PartyFromJson(const std::string &text, PartyParams *out, std::string *error) {
  if (text.size() > kPartyLineMax) {
    *error = "longer than " + std::to_string(kPartyLineMax) + " bytes";
    return false;
  }
  // With exceptions turned off, malformed text yields a discarded value, tested next.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  PartyParams p;
  const json *ice, *dtls, *fp, *srtp, *audio, *video;
  // Order matters: `dtls` must be set before the fingerprint is looked up inside it, which the
  // short-circuit guarantees.
  if (!Object(j, "ice", &ice, error) || !Object(j, "dtls", &dtls, error) || !Object(j, "srtp", &srtp, error) ||
      !Object(j, "audio", &audio, error) || !Object(j, "video", &video, error) ||
      !Object(*dtls, "fingerprint", &fp, error))
    return false;

  if (!Text(*ice, "ufrag", &p.ufrag, error) || !Text(*ice, "pwd", &p.pwd, error) ||
      !Choice(*ice, "role", "controlling", "controlled", &p.controlling, error))
    return false;
  // The client's credential fields are 32 bytes; RFC 8445 asks for 4 and 22 characters at least.
  if (p.ufrag.size() < 4 || p.ufrag.size() > 32 || !IceChars(p.ufrag)) {
    *error = "\"ufrag\" must be 4 to 32 ICE characters";
    return false;
  }
  if (p.pwd.size() < 22 || p.pwd.size() > 32 || !IceChars(p.pwd)) {
    *error = "\"pwd\" must be 22 to 32 ICE characters";
    return false;
  }
  auto cands = ice->find("candidates");
  if (cands == ice->end() || !cands->is_array() || cands->empty() || cands->size() > kPartyCandidatesMax) {
    *error = "\"candidates\" must be an array of 1 to " + std::to_string(kPartyCandidatesMax) + " candidates";
    return false;
  }
  for (const json &c : *cands) {
    if (!c.is_object()) {
      *error = "a candidate must be an object";
      return false;
    }
    PartyCandidate pc;
    uint64_t port = 0;
    in_addr addr{};
    if (!Text(c, "ip", &pc.ip, error) || !Number(c, "port", 1, 65535, &port, error) || !Text(c, "type", &pc.type, error))
      return false;
    if (inet_pton(AF_INET, pc.ip.c_str(), &addr) != 1 || addr.s_addr == 0 || addr.s_addr == 0xFFFFFFFFu) {
      *error = "candidate address \"" + pc.ip.substr(0, 64) + "\" is not a usable IPv4 address";
      return false;
    }
    const int code = CandidateTypeCode(pc.type);
    if (code < 0) {
      *error = "candidate type must be host, srflx, prflx or relay";
      return false;
    }
    pc.port = uint16_t(port);
    // The type's default stands only when no priority is given; one that is present but out of
    // range fails the parse instead of falling back.
    pc.priority = CandidatePriority(code);
    if (c.contains("priority")) {
      uint64_t prio = 0;
      if (!Number(c, "priority", 1, 0xFFFFFFFFu, &prio, error)) return false;
      pc.priority = uint32_t(prio);
    }
    p.candidates.push_back(pc);
  }

  std::string algorithm, value;
  if (!Text(*fp, "algorithm", &algorithm, error) || !Text(*fp, "value", &value, error)) return false;
  if (algorithm != "sha-256" || !Sha256Fingerprint(value, &p.fingerprint)) {
    *error = "the fingerprint must be sha-256: 32 hexadecimal byte pairs joined by ':'";
    return false;
  }
  if (!Choice(*dtls, "role", "client", "server", &p.dtlsClient, error)) return false;
  if (!Text(*srtp, "profile", &p.srtpProfile, error)) return false;

  // `v` is reused for each number below; the range given to Number makes every narrowing cast
  // lossless.
  uint64_t v = 0;
  if (!Number(*audio, "ssrc", 1, 0xFFFFFFFFu, &v, error)) return false;
  p.audioSsrc = uint32_t(v);
  if (!Number(*audio, "payloadType", 0, 127, &v, error)) return false;
  p.audioPt = uint8_t(v);
  if (!Number(*video, "ssrc", 1, 0xFFFFFFFFu, &v, error)) return false;
  p.videoSsrc = uint32_t(v);
  if (!Number(*video, "payloadType", 0, 127, &v, error)) return false;
  p.videoPt = uint8_t(v);
  if (!Number(*video, "rtxSsrc", 1, 0xFFFFFFFFu, &v, error)) return false;
  p.videoRtxSsrc = uint32_t(v);
  if (!Number(*video, "rtxPayloadType", 0, 127, &v, error)) return false;
  p.rtxPt = uint8_t(v);
  if (j.contains("share")) {
    const json *share;
    if (!Object(j, "share", &share, error) || !Number(*share, "ssrc", 1, 0xFFFFFFFFu, &v, error)) return false;
    p.shareSsrc = uint32_t(v);
    if (!Number(*share, "payloadType", 0, 127, &v, error)) return false;
    p.sharePt = uint8_t(v);
    if (!Number(*share, "rtxSsrc", 1, 0xFFFFFFFFu, &v, error)) return false;
    p.shareRtxSsrc = uint32_t(v);
    if (!Number(*share, "rtxPayloadType", 0, 127, &v, error)) return false;
    // PartyParams has one retransmission payload type for both streams, so a video value of 97
    // with a share value of 99 could not be represented.
    if (uint8_t(v) != p.rtxPt) {
      *error = "the share's \"rtxPayloadType\" must be the video's";
      return false;
    }
  }
  // Without this member the port keeps the value PartyParams starts with.
  if (j.contains("sctp")) {
    const json *sctp;
    if (!Object(j, "sctp", &sctp, error) || !Number(*sctp, "port", 1, 65535, &v, error)) return false;
    p.sctpPort = uint16_t(v);
  }
  *out = std::move(p);
  return true;
}

// The "error" member appears only when there is a text for it.
std::string EndedJson(int reason, const std::string &error) {
  json j = {{"event", "ended"}, {"reason", reason}};
  if (!error.empty()) j["error"] = error;
  return Dump(j);
}

// True means only that the text is a JSON object; `*event` is empty when "event" is absent or not
// a text. On false `*event` is left as it was.
bool PartyEvent(const std::string &text, std::string *event) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("event");
  *event = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  return true;
}

}  // namespace localservice

// The local stand-in of the service: TLS listeners for the speed-test echo and both
// signalling framings, the server list over HTTPS, the session side (hello and token
// check, warm boot, pings, parameters, statistics pieces) and call routing between
// registered clients. Loopback only. One acceptor thread plus one thread per
// connection; Stop() (or the destructor) joins them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "localservice/External.h"
#include "localservice/Media.h"
#include "localservice/Scrambler.h"
#include "localservice/Wire.h"

namespace localservice {

class ConferenceServer;

enum class ListenerRole { Main, Port2, Port3, Alternate, Https };
const char *ListenerRoleName(ListenerRole r);

struct PlatformConfig {
  std::string name = "lp1";  // at most 7 characters
  uint16_t port = 0;         // 0: any free port
  bool withPort2 = true;
  uint16_t port2 = 0;
  bool withPort3 = true;
  uint16_t port3 = 0;
};

// Media parameters the router hands to both sides of a new call. The relay fields are
// where the service's own relay will plug in; until then they name no listener.
struct CallMedia {
  uint32_t relayIpv4 = 0x7F000001;  // host order
  uint16_t relayPort = 0;
  uint8_t relayId[16] = {};
};

struct ServiceConfig {
  std::string certFolder;  // required: "ca.pem" is written here
  // Addresses every listener binds; an address that cannot be bound (no IPv6) is skipped,
  // but the first one must work.
  std::vector<std::string> bindAddresses{"127.0.0.1", "::1"};
  std::string advertisedHost = "localhost";    // "addr" of every server-list entry
  std::vector<std::string> certificateNames;   // added to localhost, 127.0.0.1, ::1 and the host
  std::vector<PlatformConfig> platforms{PlatformConfig{}};
  bool withAlternate = true;
  uint16_t alternatePort = 0;
  bool sorted = false;  // writes sorted="1" on the root
  std::string serverListKey = "local";
  bool withHttps = true;
  uint16_t httpsPort = 443;  // 0: any free port (tests without their own namespace)
  std::string jwtSecret;     // HS256 key of client tokens; empty refuses every token
  ScramblerSettings scrambler;
  // Media parameters of each new call; the default gives CallMedia{} with a random id.
  // With a relay address the relay's own allocation is sent instead.
  std::function<CallMedia(uint8_t callId)> callMedia;
  // IPv4 address the UDP relay binds for each side of a call; empty: no relay (the tunnel
  // and the candidate exchange still work). Not the clients' own address: a client takes a
  // relay on its own address for a peer in its own subnet and pairs nothing through it.
  std::string relayAddress = "127.0.0.2";
  // Calls to these user ids reach an external party through files or FIFOs (External.h);
  // they need the relay.
  std::vector<ExternalParty> externalParties;
  // IPv4 address the conference server's legs bind ("" disables it): calls to "998<room>"
  // (host) and "999<room>" (attendee) meet in that room (ConfServer.h). Needs the relay.
  std::string conferenceAddress = "127.0.0.1";
  // The transcript keeps at most this many entries and bytes of wire and body; past either
  // the oldest quarter is dropped.
  size_t transcriptEntries = 100000;
  size_t transcriptBytes = size_t(64) << 20;
};

// Behaviour of one listener's connections; changed at any time, applied to new events.
struct Knobs {
  bool refuse = false;              // listening sockets closed: connects are refused
  bool closeBeforeTls = false;      // accept, then close without a handshake
  bool closeAfterPreamble = false;  // close right after the 4-byte preamble
  bool silent = false;              // read and record, answer nothing (no echo either)
  bool corruptEcho = false;         // flip the low bit of the first byte of every echo
  int delayMs = 0;                  // wait before every echo or answer
};

// Behaviour of the session side.
struct SessionKnobs {
  bool refuseTokens = false;  // answer every cold-boot hello "refused"
  bool holdCalls = false;     // a dropped connection keeps its call for the warm boot
};

enum class ConnectionMode { Handshake, Echo, Tls, Plain, Https, Closed };
const char *ConnectionModeName(ConnectionMode m);

enum class Direction { In, Out };
enum class EventType { Accepted, Preamble, Echo, Record, BadFraming, HttpRequest, Note, Closed };

struct TranscriptEntry {
  uint64_t connection = 0;
  uint16_t port = 0;
  ListenerRole role = ListenerRole::Main;
  EventType type = EventType::Note;
  Direction direction = Direction::In;
  std::vector<uint8_t> wire;  // the bytes exactly as they travelled
  uint8_t kind = 0;           // records: kind byte
  uint16_t command = 0;       // command records: command word
  std::vector<uint8_t> body;  // records: bytes after the kind byte
  std::string text;           // preamble, request line, notes
};
using Transcript = std::vector<TranscriptEntry>;

struct ConnectionInfo {
  uint64_t id = 0;
  uint16_t port = 0;
  ListenerRole role = ListenerRole::Main;
  ConnectionMode mode = ConnectionMode::Handshake;
  std::string user;  // registered user, empty before
};

// A statistics piece as it arrived, unscrambled and gunzipped.
struct StatsPiece {
  std::string user;
  uint16_t command = 0;
  bool ok = false;  // false: it could not be unscrambled or inflated
  std::vector<uint8_t> data;
};

// An answer to an HTTPS GET from content served beside the server list (update files...).
struct HttpAnswer {
  std::string status = "200 OK";
  std::string type = "application/octet-stream";
  std::string body;
  std::string location;   // sent as "Location" when not empty (redirections)
  bool sayClose = true;   // false: the connection still ends, without "Connection: close"
};
// Asked for every GET the service itself does not serve; `path` is the request path without
// its leading "/". True when it answered.
using HttpHandler = std::function<bool(const std::string &path, HttpAnswer *answer)>;
// A POST as it arrived: header names in lower case, the body whole (Content-Length).
struct HttpPost {
  std::string path;  // without its leading "/"
  std::map<std::string, std::string> headers;
  std::string body;
};
// Asked for every POST; true when it answered.
using HttpPostHandler = std::function<bool(const HttpPost &post, HttpAnswer *answer)>;

class LocalService {
 public:
  static std::unique_ptr<LocalService> Start(ServiceConfig config, std::string *error);
  ~LocalService();
  LocalService(const LocalService &) = delete;
  LocalService &operator=(const LocalService &) = delete;

  // Closes everything and joins every thread; idempotent.
  void Stop();

  const ServiceConfig &Config() const;
  std::string CaFile() const;
  uint16_t Port(size_t platform, ListenerRole role) const;  // 0 when there is none
  uint16_t AlternatePort() const;
  uint16_t HttpsPort() const;

  // The server list served at "v4/<key>": generated for the listeners, unless replaced.
  std::string ServerListDocument() const;
  void SetServerListDocument(std::string document);  // empty: back to the generated one
  // Adds content served over HTTPS (see HttpHandler); handlers are asked in the order added.
  void AddHttpHandler(HttpHandler handler);
  void AddHttpPostHandler(HttpPostHandler handler);

  // Knobs of the listener on `port` (all listeners of that port); returns once refusal
  // changes are in effect.
  void SetKnobs(uint16_t port, const Knobs &knobs);
  void SetAllKnobs(const Knobs &knobs);
  void SetSessionKnobs(const SessionKnobs &knobs);

  // The entries kept (the oldest may have been dropped, see ServiceConfig).
  Transcript GetTranscript() const;
  // The entries added since `*next` (0 at first; entries are numbered from the start of the
  // service), and moves `*next` past them. Entries dropped meanwhile are skipped; their
  // number is added to `*skipped` when given.
  Transcript TranscriptSince(uint64_t *next, uint64_t *skipped = nullptr) const;
  void ClearTranscript();
  // Waits until `done` holds for the transcript, at most `timeout`. `done` runs under the
  // service's lock: it must not call the service.
  bool WaitFor(const std::function<bool(const Transcript &)> &done, std::chrono::milliseconds timeout) const;

  std::vector<ConnectionInfo> Connections() const;
  // Sends a record to a connection in its framing; false when it is not a record connection.
  bool Inject(uint64_t connection, uint8_t kind, const std::vector<uint8_t> &body);
  // Sends bytes as they are (one TLS write in TLS framing).
  bool InjectRaw(uint64_t connection, const std::vector<uint8_t> &bytes);
  bool Close(uint64_t connection);  // orderly close
  bool Drop(uint64_t connection);   // TCP reset, no close_notify

  // Session side.
  bool SendServerPing(uint64_t connection);  // kind 0x11
  // A parameter record, its value scrambled with the session's keys.
  bool SendParameter(uint64_t connection, uint16_t type, const std::vector<uint8_t> &value);
  std::vector<StatsPiece> GetStatsPieces() const;
  std::vector<std::string> RegisteredUsers() const;

  // Media side. Impairment of what goes to `uid` ("*": all) on the relay or the tunnel,
  // changed at any time while a call runs.
  void SetImpairment(MediaPath path, const std::string &uid, const Impairment &imp);
  ImpairStats GetImpairStats(MediaPath path, const std::string &uid) const;
  RelayStats GetRelayStats() const;
  // The conference server; null when disabled.
  ConferenceServer *Conference() const;
  void SetRelayOn(bool on);
  // The peer of `uid` gets `uid`'s ICE restart (0x0320, or 0x0321 when full).
  bool SendIceRestart(const std::string &uid, bool full);

 private:
  struct Impl;
  explicit LocalService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace localservice

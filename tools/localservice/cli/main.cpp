// plv_localservice_cli: runs the local stand-in service for the demo, or signs a test
// token. See docs/localservice.md.
#include <fcntl.h>
#include <poll.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "localservice/Jwt.h"
#include "localservice/Service.h"
#include "localservice/Update.h"

using namespace localservice;

namespace {

// Goes to standard error with exit status 2 when the verb is missing or unknown, when Parse
// refuses an argument, or when a required option is absent.
const char kUsage[] =
    "usage:\n"
    "  plv_localservice_cli serve --cert-folder DIR [options]\n"
    "      --secret-file FILE      HS256 key of client tokens (default: a new random key\n"
    "                              written to DIR/jwt-secret, mode 0600)\n"
    "      --key KEY               server-list key, served at v4/KEY (default local)\n"
    "      --https-port N          port of the server list (default 443; 0 = any)\n"
    "      --host NAME             addr of every server-list entry (default localhost)\n"
    "      --platforms N           number of server-list entries (default 1)\n"
    "      --base-port N           entry i listens on N+3i, N+3i+1, N+3i+2; the alternate\n"
    "                              port follows them (default 0 = any free ports)\n"
    "      --sorted                mark the list sorted\n"
    "      --no-alternate          no alternate-port listener\n"
    "      --scrambler-mix HEX     scrambler constants of the deployment\n"
    "      --scrambler-mask HEX,HEX,HEX,HEX\n"
    "      --scrambler-mask32 HEX\n"
    "      --update-folder DIR     serve DIR as an update (manifest and <name>.gz files)\n"
    "      --update-version TEXT   version line of its manifest (default 1)\n"
    "      --update-prefix PATH    request path it is served below (default update/)\n"
    "      --relay-address IPV4    address of the media relay's ports (default 127.0.0.2)\n"
    "      --external UID:TO:FROM  calls to UID reach an external party: the caller's media\n"
    "                              parameters are written to TO, the party's read from FROM\n"
    "                              (files or FIFOs; one JSON object a line)\n"
    "      --impair PATH:UID:KNOBS  impair media to UID (\"*\": all) on PATH (relay|tunnel);\n"
    "                              KNOBS: loss=%,delay=ms,jitter=ms,reorder=%,rate=bps,\n"
    "                              queue=bytes,blackout=ms or none; also read from standard\n"
    "                              input as \"impair PATH:UID:KNOBS\" lines while it runs\n"
    "      knobs: --refuse-tokens --hold-calls --delay-ms N --silent --corrupt-echo\n"
    "             --close-before-tls --close-after-preamble\n"
    "  plv_localservice_cli token --secret-file FILE --uid UID --out FILE\n"
    "      [--typ test|int|ext|acd] [--ttl SECONDS] [--cor N] [--acu TEXT]\n"
    "      writes a signed token to FILE (mode 0600); the token is never printed\n";

// Holds the options after the verb. Names keep their leading dashes in both containers, so lookups
// must spell them as "--key". A value option given twice keeps its last value.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  // True for a switch as well as for an option with a value, so callers need not know which
  // container holds the name.
  bool Has(const std::string &f) const {
    for (const auto &x : flags)
      if (x == f) return true;
    return values.count(f) > 0;
  }
  // The default applies only when the option is absent: an option given with an empty text returns
  // that empty text.
  std::string Get(const std::string &k, const std::string &def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
};

// The options that take no value. Parse treats each other "--" name as one that consumes the next
// argument, so a new switch has to be listed here or it would swallow whatever follows it.
const std::vector<std::string> kFlags = {"--sorted",      "--no-alternate", "--refuse-tokens",
                                         "--hold-calls",  "--silent",       "--corrupt-echo",
                                         "--close-before-tls", "--close-after-preamble"};

// Declared ahead because Serve calls both before their definitions.
bool ApplyImpairment(localservice::LocalService &service, const std::string &text);
void ReadImpairCommands(localservice::LocalService &service);

// Starts at index 2 because argv[0] is the program and argv[1] the verb, which main reads itself.
bool Parse(int argc, char **argv, Args *a) {
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    bool isFlag = false;
    for (const auto &f : kFlags) isFlag = isFlag || s == f;
    if (isFlag) {
      a->flags.push_back(s);
    } else if (s.rfind("--", 0) == 0 && i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "--". A value option that comes last has nothing to take and ends in the error branch
      // below.
      a->values[s] = argv[++i];
    } else {
      std::cerr << "unexpected argument: " << s << "\n";
      return false;
    }
  }
  return true;
}

// Accepts s only when the whole text is a number within min and max, both inclusive. "80x" fails
// because end stops at the 'x'. On failure *out is untouched, so a caller's default survives.
bool Number(const std::string &s, long min, long max, long *out, int base = 10) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// Parses base 16 with or without a leading 0x, up to 32 bits: "FFFFFFFF" fits, "100000000" is
// refused. *out changes only on success.
bool Hex32(const std::string &s, uint32_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (errno || *end || v > 0xFFFFFFFFul) return false;
  *out = uint32_t(v);
  return true;
}

// The secret is the first line without its newline. A file that cannot be opened and an empty
// first line both fail, so a missing --secret-file, which arrives here as an empty path, is
// refused too.
bool ReadSecret(const std::string &path, std::string *secret) {
  std::ifstream f(path);
  if (!f) return false;
  std::getline(f, *secret);
  return !secret->empty();
}

// Replaces the content of path. A short write counts as a failure, and the descriptor is closed in
// either case because close comes first in the return expression.
bool WritePrivate(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a file it creates. An existing file would keep its
  // wider permissions, so they are narrowed here before the text is written.
  fchmod(fd, 0600);
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

// The switch has no default, so that a compiler can warn about an enumerator without a name; a
// value outside the enumeration prints as "?".
const char *TypeName(EventType t) {
  switch (t) {
    case EventType::Accepted: return "accepted";
    case EventType::Preamble: return "preamble";
    case EventType::Echo: return "echo";
    case EventType::Record: return "record";
    case EventType::BadFraming: return "bad framing";
    case EventType::HttpRequest: return "http";
    case EventType::Note: return "note";
    case EventType::Closed: return "closed";
  }
  return "?";
}

// One line per event, without bodies: hellos carry tokens.
void Print(const TranscriptEntry &e) {
  std::printf("[%llu %s:%u] %s %s", static_cast<unsigned long long>(e.connection), ListenerRoleName(e.role), e.port,
              e.direction == Direction::In ? "<-" : "->", TypeName(e.type));
  if (e.type == EventType::Record) {
    std::printf(" kind 0x%02x", e.kind);
    // The command is shown only for kinds whose low four bits are zero: 0x20 prints one, 0x21 does
    // not.
    if ((e.kind & 0x0F) == 0) std::printf(" command 0x%04x", e.command);
    std::printf(" (%zu bytes)", e.wire.size());
  } else if (e.type == EventType::Echo) {
    std::printf(" %zu bytes", e.wire.size());
  } else if (e.type == EventType::Preamble || e.type == EventType::HttpRequest || e.type == EventType::Note ||
             e.type == EventType::BadFraming) {
    std::printf(" %s", PrintableText(e.text).c_str());
  }
  std::printf("\n");
  // Output to a pipe or a file is fully buffered, so without the flush a reader following the log
  // would see events late.
  std::fflush(stdout);
}

// Turns the options into a configuration, starts the service, applies the knobs to it, then prints
// events until SIGINT or SIGTERM. Returns 2 for an unusable option, 1 when the key file cannot be
// written or the service cannot start, and 0 after a normal stop.
int Serve(const Args &a) {
  ServiceConfig cfg;
  cfg.certFolder = a.Get("--cert-folder");
  if (cfg.certFolder.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  long n = 0;
  cfg.serverListKey = a.Get("--key", "local");
  cfg.advertisedHost = a.Get("--host", "localhost");
  if (a.Has("--https-port")) {
    // The comma operator binds more loosely than <<, so this prints the message and then returns
    // 2. The same form is used for the other option errors.
    if (!Number(a.Get("--https-port"), 0, 65535, &n)) return std::cerr << "bad --https-port\n", 2;
    cfg.httpsPort = uint16_t(n);
  }
  long platforms = 1;
  if (a.Has("--platforms") && !Number(a.Get("--platforms"), 1, 32, &platforms))
    return std::cerr << "bad --platforms\n", 2;
  long base = 0;
  // The limit depends on platforms, which must therefore be parsed first. The highest port used is
  // base + 3 * platforms; with 32 platforms base may reach 65438, which puts the alternate port at
  // 65534, still inside 16 bits.
  if (a.Has("--base-port") && !Number(a.Get("--base-port"), 1, 65535 - 3 * platforms - 1, &base))
    return std::cerr << "bad --base-port\n", 2;
  // Drops any entries the configuration starts with, so the list holds exactly the requested
  // number.
  cfg.platforms.clear();
  for (long i = 0; i < platforms; ++i) {
    PlatformConfig p;
    p.name = "lp" + std::to_string(i + 1);
    // A base of 0 means the option was not given, and the ports then keep their PlatformConfig
    // defaults. With base 5000 the second entry (i = 1) gets 5003, 5004 and 5005.
    if (base) {
      p.port = uint16_t(base + 3 * i);
      p.port2 = uint16_t(base + 3 * i + 1);
      p.port3 = uint16_t(base + 3 * i + 2);
    }
    cfg.platforms.push_back(p);
  }
  // The first port after the last entry's three: base 5000 with two platforms gives 5006.
  if (base) cfg.alternatePort = uint16_t(base + 3 * platforms);
  cfg.sorted = a.Has("--sorted");
  cfg.withAlternate = !a.Has("--no-alternate");
  if (a.Has("--scrambler-mix") && !Hex32(a.Get("--scrambler-mix"), &cfg.scrambler.mix))
    return std::cerr << "bad --scrambler-mix\n", 2;
  if (a.Has("--scrambler-mask32") && !Hex32(a.Get("--scrambler-mask32"), &cfg.scrambler.mask32))
    return std::cerr << "bad --scrambler-mask32\n", 2;
  if (a.Has("--scrambler-mask")) {
    std::stringstream ss(a.Get("--scrambler-mask"));
    std::string part;
    int i = 0;
    while (std::getline(ss, part, ',')) {
      // The index is tested before it is used, so a fifth part is refused without writing past the
      // four words. An empty part, as in "1,2,,4", fails in Hex32.
      if (i >= 4 || !Hex32(part, &cfg.scrambler.mask128[i])) return std::cerr << "bad --scrambler-mask\n", 2;
      ++i;
    }
    // Catches a list that is too short: "1,2,3" leaves i at 3.
    if (i != 4) return std::cerr << "bad --scrambler-mask\n", 2;
  }
  if (a.Has("--secret-file")) {
    if (!ReadSecret(a.Get("--secret-file"), &cfg.jwtSecret)) return std::cerr << "cannot read the secret file\n", 2;
  } else {
    unsigned char raw[32];
    RAND_bytes(raw, sizeof raw);
    // The encoded text itself is the key, not the raw bytes. The token verb reads that same text
    // back as the first line of the file, so both sides use one string; the newline added below is
    // not part of it.
    cfg.jwtSecret = Base64UrlEncode(raw, sizeof raw);
    const std::string path = cfg.certFolder + "/jwt-secret";
    if (!WritePrivate(path, cfg.jwtSecret + "\n")) return std::cerr << "cannot write " << path << "\n", 1;
    std::printf("token key written to %s\n", path.c_str());
  }

  // Threads inherit the signal mask of the thread that creates them. Blocking both signals before
  // the service starts leaves them pending for sigtimedwait in the loop below; in a thread that
  // did not block them, the default action would end the process without Stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  if (a.Has("--relay-address")) cfg.relayAddress = a.Get("--relay-address");
  if (a.Has("--external")) {
    const std::string e = a.Get("--external");
    // Only the first two colons separate, so FROM may contain more. For "bob:/tmp/to:/tmp/from" c1
    // is 3 and c2 is 11. Without a first colon c2 is npos as well, so testing c2 covers both; the
    // other tests refuse an empty UID, TO or FROM.
    const size_t c1 = e.find(':'), c2 = c1 == std::string::npos ? c1 : e.find(':', c1 + 1);
    if (c2 == std::string::npos || c1 == 0 || c2 == c1 + 1 || c2 + 1 == e.size())
      return std::cerr << "bad --external: UID:TO:FROM\n", 2;
    localservice::ExternalParty party;
    party.uid = e.substr(0, c1);
    party.toParty = e.substr(c1 + 1, c2 - c1 - 1);
    party.fromParty = e.substr(c2 + 1);
    cfg.externalParties.push_back(party);
  }
  std::string error;
  auto service = LocalService::Start(cfg, &error);
  if (!service) {
    std::cerr << "cannot start: " << error << "\n";
    return 1;
  }
  Knobs k;
  k.silent = a.Has("--silent");
  k.corruptEcho = a.Has("--corrupt-echo");
  k.closeBeforeTls = a.Has("--close-before-tls");
  k.closeAfterPreamble = a.Has("--close-after-preamble");
  if (a.Has("--delay-ms")) {
    if (!Number(a.Get("--delay-ms"), 0, 60000, &n)) return std::cerr << "bad --delay-ms\n", 2;
    k.delayMs = int(n);
  }
  service->SetAllKnobs(k);
  SessionKnobs sk;
  sk.refuseTokens = a.Has("--refuse-tokens");
  sk.holdCalls = a.Has("--hold-calls");
  service->SetSessionKnobs(sk);
  // ApplyImpairment has already printed the reason when it fails.
  if (a.Has("--impair") && !ApplyImpairment(*service, a.Get("--impair"))) return 2;
  // Declared outside the block so that this reference to the update site lasts through the event
  // loop.
  std::shared_ptr<UpdateSite> update;
  if (a.Has("--update-folder")) {
    UpdateSiteConfig u;
    u.folder = a.Get("--update-folder");
    u.version = a.Get("--update-version", "1");
    u.prefix = a.Get("--update-prefix", "update/");
    update = UpdateSite::ServeOn(*service, u);
    std::printf("update: https://%s:%u/%s\n", cfg.advertisedHost.c_str(), service->HttpsPort(), u.prefix.c_str());
  }

  // The port comes from the service rather than from cfg, where 0 stands for any port.
  std::printf("CA certificate: %s\nserver list: https://%s:%u/v4/%s\n%s", service->CaFile().c_str(),
              cfg.advertisedHost.c_str(), service->HttpsPort(), cfg.serverListKey.c_str(),
              service->ServerListDocument().c_str());
  if (service->AlternatePort()) std::printf("alternate port: %u\n", service->AlternatePort());
  // Comes after the addresses and is flushed, so a script reading through a pipe can wait for this
  // line and already have them.
  std::printf("ready\n");
  std::fflush(stdout);

  // The position in the transcript, carried from round to round by TranscriptSince.
  uint64_t next = 0;
  for (;;) {
    // Without a signal the wait ends after 200 ms, so standard input and the transcript are looked
    // at about five times a second.
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &tick);
    ReadImpairCommands(*service);
    // Only what is new since the last round is copied.
    uint64_t skipped = 0;
    for (const TranscriptEntry &e : service->TranscriptSince(&next, &skipped)) {
      if (skipped) std::printf("(%llu entries dropped from the transcript)\n", static_cast<unsigned long long>(skipped));
      // The count belongs to the whole batch, so it is cleared after the first entry to print the
      // notice once.
      skipped = 0;
      Print(e);
    }
    // Tested after the printing, so that the events gathered up to the signal still appear before
    // the service stops.
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  service->Stop();
  std::printf("stopped\n");
  return 0;
}

// "relay:bob:loss=10,delay=20"
bool ApplyImpairment(LocalService &service, const std::string &text) {
  const size_t a = text.find(':');
  // Splits at the first two colons: in the example above a is 5 and b is 9, which gives "relay",
  // "bob" and "loss=10,delay=20".
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  // Stays the message for a missing colon, an unknown path or an empty UID, since ParseImpairment,
  // which receives &error, is not reached in those cases.
  std::string error = "expected PATH:UID:KNOBS";
  Impairment imp;
  if (b != std::string::npos) {
    const std::string path = text.substr(0, a);
    const std::string uid = text.substr(a + 1, b - a - 1);
    if ((path == "relay" || path == "tunnel") && !uid.empty() && ParseImpairment(text.substr(b + 1), &imp, &error)) {
      service.SetImpairment(path == "relay" ? MediaPath::Relay : MediaPath::Tunnel, uid, imp);
      std::printf("impairment set on %s for %s\n", path.c_str(), uid.c_str());
      return true;
    }
  }
  // A failure ends the program when it comes from --impair at startup, but a bad line on standard
  // input is only reported and the service goes on.
  std::cerr << "bad impairment: " << error << "\n";
  return false;
}

// Standard-input commands while the service runs; nothing waits for input.
void ReadImpairCommands(LocalService &service) {
  // Keeps an unfinished line between calls, since a read may end in the middle of one.
  static std::string pending;
  pollfd p{0, POLLIN, 0};
  // The zero timeout returns at once. Testing POLLIN as well ends the loop on a hang-up with
  // nothing left to read, where poll would keep returning a positive count.
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    char buf[512];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, size_t(n));
    // Bounds the memory that input without newlines can take; beyond 65536 bytes everything
    // gathered is dropped.
    if (pending.size() > 65536) pending.clear();
  }
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    // Skips the seven characters of "impair " and passes on the rest. Lines that start otherwise
    // are ignored.
    if (line.rfind("impair ", 0) == 0) ApplyImpairment(service, line.substr(7));
  }
}

// Signs one token and writes it to --out. Returns 2 when the secret, --uid or --out is missing or
// unusable or a number is out of range, and 1 when the file cannot be written.
int Token(const Args &a) {
  std::string secret;
  if (!ReadSecret(a.Get("--secret-file"), &secret) || a.Get("--uid").empty() || a.Get("--out").empty()) {
    std::cerr << kUsage;
    return 2;
  }
  TokenClaims c;
  c.uid = a.Get("--uid");
  c.typ = a.Get("--typ", "test");
  long ttl = 300, cor = 0;
  // From one second to ten years of 365 days (315360000 s); the lower bound keeps the expiry after
  // the moment of signing.
  if (a.Has("--ttl") && !Number(a.Get("--ttl"), 1, 10L * 365 * 24 * 3600, &ttl)) return std::cerr << "bad --ttl\n", 2;
  if (a.Has("--cor")) {
    if (!Number(a.Get("--cor"), 0, 1000000, &cor)) return std::cerr << "bad --cor\n", 2;
    // Lets an explicit --cor 0 be told apart from no --cor at all.
    c.withCor = true;
    c.cor = int(cor);
  }
  c.acu = a.Get("--acu");
  // The expiry is an absolute time in Unix seconds: signed at 1700000000 with the default
  // lifetime, the token expires at 1700000300.
  c.exp = int64_t(std::time(nullptr)) + ttl;
  const std::string token = MakeToken(secret, c);
  // Written without a trailing newline, unlike the key file, so the file holds exactly the token.
  if (!WritePrivate(a.Get("--out"), token)) return std::cerr << "cannot write " << a.Get("--out") << "\n", 1;
  std::printf("token of %zu characters written to %s\n", token.size(), a.Get("--out").c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Args a;
  // The count is tested first, which also guarantees that argv[1] exists below. Parse names the
  // offending argument before the usage text follows.
  if (argc < 2 || !Parse(argc, argv, &a)) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string verb = argv[1];
  if (verb == "serve") return Serve(a);
  if (verb == "token") return Token(a);
  std::cerr << kUsage;
  return 2;
}

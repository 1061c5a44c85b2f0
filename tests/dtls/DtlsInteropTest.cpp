// Our DTLS client against OpenSSL's own s_server over loopback UDP: the SRTP key material
// we derive must be what the server prints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vuda/internal/oxce_dtls.h"

namespace {

// Starts the openssl command-line server as a child process, completes a handshake with it and
// compares the 60 bytes of key material both sides export. The test makes a throwaway certificate,
// waits until the server accepts, then pumps the socket and the server's output in one loop until
// both sides are done. One ten-second deadline covers the server's start and the handshake. Server
// collects the child's output in `text`, which the test searches for its progress and its keys.
int SendUdp(void *user, const uint8_t *data, int len, int) {
  return static_cast<int>(send(*static_cast<int *>(user), data, len, 0));
}

// Binding with port 0 lets the kernel choose; getsockname then tells the number. The socket is
// closed before returning so that the server process can bind the same port.
uint16_t FreeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Colon-separated uppercase SHA-256 of the certificate, or an empty string when the file can't be
// opened or parsed.
std::string Fingerprint(const std::string &pemPath) {
  FILE *f = fopen(pemPath.c_str(), "r");
  if (f == nullptr) return "";
  X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  uint8_t d[32];
  unsigned n = 0;
  std::string out;
  if (x && X509_digest(x, EVP_sha256(), d, &n) == 1) {
    char pair[4];
    for (unsigned i = 0; i < n; ++i) {
      // Two digits, a colon and the terminating NUL fill `pair`; the last byte goes without a
      // colon.
      snprintf(pair, sizeof pair, i + 1 < n ? "%02X:" : "%02X", d[i]);
      out += pair;
    }
  }
  X509_free(x);
  return out;
}

struct Server {
  pid_t pid = -1;
  int out = -1;  // its stdout and stderr
  int in = -1;   // kept open: s_server stops at the end of its input
  std::string text;
  bool Start(const std::string &dir, uint16_t port) {
    int o[2], i[2];
    if (pipe(o) != 0 || pipe(i) != 0) return false;
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = dir + "/c.pem", key = dir + "/k.pem";
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      execlp("openssl", "openssl", "s_server", "-dtls1_2", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
             key.c_str(), "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp",
             "-keymatexportlen", "60", static_cast<char *>(nullptr));
      // Reached only if exec fails; _exit ends the child without running the test program's own
      // exit handlers.
      _exit(127);
    }
    // The parent drops the child's pipe ends, so that reading `out` can reach end of file once the
    // child is gone.
    close(o[1]);
    close(i[0]);
    out = o[0];
    in = i[1];
    // Read drains whatever is there and must return when the pipe is empty, or the handshake loop
    // would stall on it.
    fcntl(out, F_SETFL, O_NONBLOCK);
    return pid > 0;
  }
  void Read() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, n);
  }
  // Also runs when an ASSERT leaves the test early, so the child is stopped and reaped on that
  // path too.
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
};

TEST(DtlsInteropTest, ClientDerivesTheKeysOpensslServerPrints) {
  char dirTemplate[] = "/tmp/plv_dtls_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer -days 1 "
                     "-keyout " + dir + "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1";
  ASSERT_EQ(system(make.c_str()), 0);
  std::string serverFingerprint = Fingerprint(dir + "/c.pem");
  // 32 digest bytes give 64 hex digits and 31 colons: 95 characters.
  ASSERT_EQ(serverFingerprint.size(), 95u);

  uint16_t port = FreeUdpPort();
  Server server;
  ASSERT_TRUE(server.Start(dir, port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.text.find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // With no descriptors, poll is just a 10 ms sleep.
    poll(nullptr, 0, 10);
    server.Read();
  }
  ASSERT_NE(server.text.find("ACCEPT"), std::string::npos) << server.text;

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting the UDP socket fixes the destination, so SendUdp can use plain send, and limits
  // what recv returns to datagrams from the server.
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

  DtlsContext context{};
  ASSERT_EQ(oxce_dtls_init(&context, nullptr), 0);
  uint8_t local[30]{}, remote[30]{};
  DtlsConnection cnx;
  DtlsIo io{SendUdp, nullptr, nullptr, nullptr, &sock};
  ASSERT_EQ(oxce_dtls_create_cnx(&context, &cnx, local, remote, &io), 0);
  ASSERT_EQ(oxce_dtls_set_remote_fingerprint(&cnx, serverFingerprint.c_str()), 0);
  // Role 2 is the client side; it is set before the handshake starts.
  cnx.role = 2;
  oxce_dtls_do_handshake(&cnx);

  const std::string mark = "Keying material: ";
  while (std::chrono::steady_clock::now() < deadline) {
    server.Read();
    // Our side may finish before the server has printed, and its output can arrive in pieces.
    // Waiting for the newline after the mark ensures the whole key line is there to cut out.
    if (cnx.state == 2 && server.text.find(mark) != std::string::npos &&
        server.text.find('\n', server.text.find(mark)) != std::string::npos)
      break;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      uint8_t d[4096];
      ssize_t n = recv(sock, d, sizeof d, 0);
      if (n > 0) oxce_dtls_handle_incoming_msg(d, static_cast<int>(n), &cnx);
    } else {
      // Runs when 20 ms pass without a datagram, so the handshake's timer is served while the wire
      // is quiet.
      oxce_dtls_handle_timeout(&cnx);
    }
  }
  ASSERT_EQ(cnx.state, 2) << server.text;
  size_t at = server.text.find(mark);
  ASSERT_NE(at, std::string::npos) << server.text;
  // 60 bytes printed as two hex digits each.
  std::string printed = server.text.substr(at + mark.size(), 120);

  // client key | server key | client salt | server salt; we are the client.
  uint8_t material[60];
  // `local` and `remote` each hold a 16-byte key followed by a 14-byte salt. The export groups
  // keys before salts, so the pieces land at offsets 0, 16, 32 and 46, ending at 60.
  memcpy(material, local, 16);
  memcpy(material + 16, remote, 16);
  memcpy(material + 32, local + 16, 14);
  memcpy(material + 46, remote + 16, 14);
  std::string ours;
  char hex[3];
  for (uint8_t b : material) {
    snprintf(hex, sizeof hex, "%02X", b);
    ours += hex;
  }
  EXPECT_EQ(ours, printed);

  // The connection goes before the context it was created from, and the socket last, since the
  // connection's send callback uses it.
  oxce_dtls_destroy_cnx(&cnx);
  oxce_dtls_deinit(&context);
  close(sock);
  std::string clean = "rm -rf " + dir;
  EXPECT_EQ(system(clean.c_str()), 0);
}

}  // namespace

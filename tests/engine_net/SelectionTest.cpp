// The server list and the server selection against loopback echo peers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TlsPeer.h"
#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/command_pool.h"
#include "plv_deployment.h"
#include "vuda/internal/network.h"

namespace {

// One loopback server of the list and how it behaves.
struct Server {
  enum Kind { Echo, NoTls, Refused, Mute };
  Kind kind = Echo;
  int delayMs = 0;
  bool corrupt = false;
  testpeer::EchoPeer echo;
  std::unique_ptr<testpeer::Listener> listener;
  int closedPort = 0;

  // The echo settings are in place before the listener is created, as a connection may be served
  // as soon as it listens. The Echo handler captures this, so the object must stay at one address:
  // copying is deleted below, and lists hold servers through unique_ptr.
  Server(Kind k, int delay = 0, bool bad = false) : kind(k), delayMs(delay), corrupt(bad) {
    echo.delayMs = delayMs;
    echo.corrupt = corrupt;
    if (kind == Echo) {
      listener = std::make_unique<testpeer::Listener>([this](int fd) { echo.Serve(fd); });
    } else if (kind == NoTls) {
      // Answers the handshake with bytes that are not TLS.
      listener = std::make_unique<testpeer::Listener>([](int fd) {
        ::send(fd, "HTTP/1.0 400\r\n\r\n", 16, MSG_NOSIGNAL);
        // Ends the reply but keeps reading until the client closes, because closing a TCP socket
        // with unread input can reset the connection and lose the reply before the client sees it.
        shutdown(fd, SHUT_WR);
        char b[64];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
      });
    } else if (kind == Mute) {
      // Takes the connection and never answers: the handshake waits out its timeout.
      listener = std::make_unique<testpeer::Listener>([](int fd) {
        char b[512];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
      });
    } else {
      // A port that is bound but not listening: connections are refused, and the port stays
      // ours, so a later server of the test cannot be given the same number.
      refusedFd = socket(AF_INET, SOCK_STREAM, 0);
      // sin_port is left at 0, so bind picks a free port and getsockname reads back which one.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (refusedFd >= 0 && bind(refusedFd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          getsockname(refusedFd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        closedPort = ntohs(a.sin_port);
    }
  }
  ~Server() {
    if (refusedFd >= 0) close(refusedFd);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  int refusedFd = -1;
  int port() const { return listener ? listener->port() : closedPort; }
  int connections() const { return listener ? listener->connections() : 0; }
};

// Entry i is named pf followed by i and carries the port of servers[i], so the index that a
// selection reports is also the index into the vector.
std::string ListXml(const std::vector<std::unique_ptr<Server>> &servers, int sorted) {
  std::string x = "<hap sorted=\"" + std::to_string(sorted) + "\">";
  for (size_t i = 0; i < servers.size(); i++)
    x += "<dize name=\"pf" + std::to_string(i) + "\" addr=\"localhost\" port=\"" +
         std::to_string(servers[i]->port()) + "\"/>";
  return x + "<local addr=\"10.0.0.1\"/></hap>";
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testpeer::TestCerts();
    CmdPool_ResetForTest();
    ASSERT_EQ(NET_Init(12), 0);
    NET_ClearLastModP();
  }
  // Runs after a failed assertion too, so the next test does not inherit this one's engine state.
  // The engine is stopped before it is closed and the pool is reset.
  void TearDown() override {
    NET_Stop();
    NET_Close();
    Network_ResetForTest();
    CmdPool_ResetForTest();
  }

  // Loads the list and runs one selection, returning the engine's result for the test to judge.
  // The checks are EXPECTs because ASSERT macros need a void function. Host and round trip time
  // are looked at only after a success.
  int Select(const std::vector<std::unique_ptr<Server>> &servers, int sorted) {
    EXPECT_EQ(NET_ParseHAP(ListXml(servers, sorted).c_str()), 0);
    int rtt = -1;
    char name[8] = {}, host[256] = {};
    int r = NET_SelectModP(&rtt, name, host);
    if (r == 0) {
      EXPECT_STREQ(host, "localhost");
      EXPECT_GE(rtt, 0);
    }
    return r;
  }
};

TEST_F(SelectionTest, FastestEchoWins) {
  std::vector<std::unique_ptr<Server>> s;
  s.push_back(std::make_unique<Server>(Server::Echo, 30));
  s.push_back(std::make_unique<Server>(Server::Echo, 0));
  s.push_back(std::make_unique<Server>(Server::Echo, 15));
  // The answers are delayed by 30, 0 and 15 ms, so index 1 must win although it is neither first
  // nor last in the list.
  ASSERT_EQ(Select(s, 0), 0);
  EXPECT_EQ(NET_GetSelectedModP(), 1);
  EXPECT_EQ(NET_GetAltPort(), 0);
  // The connection now goes to the winner.
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&g_Addr)->sin_port, htons(static_cast<uint16_t>(s[1]->port())));
  // The peer fills preambles while it serves connections, so the list is read under its mutex.
  std::lock_guard<std::mutex> lock(s[1]->echo.mu);
  ASSERT_FALSE(s[1]->echo.preambles.empty());
  EXPECT_EQ(s[1]->echo.preambles[0], "PRO1") << "core platform 12";
}

TEST_F(SelectionTest, ProbeFailuresGiveTheirResults) {
  struct Case {
    const char *name;
    Server::Kind kind;
    bool corrupt;
    const char *resultLine;
  };
  const Case cases[] = {
      {"wrong echo", Server::Echo, true, "OxMonitor_SpeedTestThread : result : 2,"},
      {"no TLS", Server::NoTls, false, "OxMonitor_SpeedTestThread : result : 6,"},
      {"refused", Server::Refused, false, "OxMonitor_SpeedTestThread : result : 1,"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Server>> s;
    s.push_back(std::make_unique<Server>(c.kind, 0, c.corrupt));
    // The log may already hold the same line from an earlier selection, so the test compares
    // counts. A rise of exactly one also shows that the failed probe was not repeated.
    int before = testpeer::CountLogLines(c.resultLine);
    EXPECT_EQ(Select(s, 0), -1);
    EXPECT_EQ(NET_GetSelectedModP(), -1);
    // Main ports, then (no port2/port3) nothing more.
    EXPECT_EQ(testpeer::CountLogLines(c.resultLine), before + 1);
  }
}

TEST_F(SelectionTest, SortedListStopsAtFirstGroupWithAWinner) {
  std::vector<std::unique_ptr<Server>> s;
  // Index 4 answers at once and the rest after 20 ms. Servers 0 to 5 form the first group and are
  // contacted once each; 4 wins there, so 6 to 9 must see no connection.
  for (int i = 0; i < 10; i++) s.push_back(std::make_unique<Server>(Server::Echo, i == 4 ? 0 : 20));
  ASSERT_EQ(Select(s, 1), 0);
  EXPECT_EQ(NET_GetSelectedModP(), 4);
  for (int i = 0; i < 6; i++) EXPECT_EQ(s[i]->connections(), 1) << i;
  for (int i = 6; i < 10; i++) EXPECT_EQ(s[i]->connections(), 0) << i;
}

TEST_F(SelectionTest, SortedListMovesToTheNextGroup) {
  std::vector<std::unique_ptr<Server>> s;
  // Six refusals use up the whole first group without a winner. The second group is the remaining
  // four, 6 to 9, where 8 has no delay and wins.
  for (int i = 0; i < 6; i++) s.push_back(std::make_unique<Server>(Server::Refused));
  for (int i = 6; i < 10; i++) s.push_back(std::make_unique<Server>(Server::Echo, i == 8 ? 0 : 20));
  ASSERT_EQ(Select(s, 1), 0);
  EXPECT_EQ(NET_GetSelectedModP(), 8);
  for (int i = 6; i < 10; i++) EXPECT_EQ(s[i]->connections(), 1) << i;
}

TEST_F(SelectionTest, AlternatePortIsTriedFirstThenDropped) {
  Server good(Server::Echo);
  Server refused(Server::Refused);
  std::string xml = "<hap><dize name=\"a\" addr=\"localhost\" port=\"" + std::to_string(good.port()) + "\"/></hap>";
  ASSERT_EQ(NET_ParseHAP(xml.c_str()), 0);
  // This port refuses connections, so the selection can succeed only through the entry's own port.
  // Afterwards both the parameter and the reported port must be 0, or a later connection could be
  // sent to the dead port.
  NET_SetAlternatePort(refused.port());
  int rtt;
  ASSERT_EQ(NET_SelectModP(&rtt, nullptr, nullptr), 0);
  EXPECT_EQ(g_NetworkParam.proxy.alternatePort, 0);
  EXPECT_EQ(NET_GetAltPort(), 0);
  EXPECT_EQ(good.connections(), 1);
}

TEST_F(SelectionTest, ExtraPortsAreTriedWhenMainPortsFail) {
  // The entry has no port2, so the search must pass over that gap to reach port3.
  Server refused(Server::Refused);
  Server good(Server::Echo);
  std::string xml = "<hap><dize name=\"a\" addr=\"localhost\" port=\"" + std::to_string(refused.port()) +
                    "\" port3=\"" + std::to_string(good.port()) + "\"/></hap>";
  ASSERT_EQ(NET_ParseHAP(xml.c_str()), 0);
  int rtt;
  ASSERT_EQ(NET_SelectModP(&rtt, nullptr, nullptr), 0);
  EXPECT_EQ(NET_GetAltPort(), good.port());
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&g_Addr)->sin_port, htons(static_cast<uint16_t>(good.port())));
}

TEST_F(SelectionTest, ListParsing) {
  struct Case {
    const char *name;
    const char *xml;
    int result;
    int count;
  };
  const Case cases[] = {
      {"two entries", "<hap sorted=\"1\"><dize name=\"a\" addr=\"h1\" port=\"1\" port2=\"2\"/><x/><dize name=\"b\"/></hap>", 0, 2},
      {"empty document", "<hap/>", -1, 0},
      {"not xml", "<hap", -1, 0},
      {"empty text", "", -1, 0},
      // The parser would keep the last of several top-level elements and lose the others.
      {"two documents", "<hap><dize name=\"a\" addr=\"h1\"/></hap><hap><dize name=\"b\" addr=\"h2\"/></hap>", -1, 0},
      {"a second empty element", "<hap><dize name=\"a\" addr=\"h1\"/></hap><x/>", -1, 0},
      {"text after the document", "<hap><dize name=\"a\" addr=\"h1\"/></hap>trailing", 0, 1},
  };
  // The cases share one engine state, in this order. The first leaves two entries, so the count of
  // 0 after the empty document shows that a failed parse also drops the list before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NET_ParseHAP(c.xml), c.result);
    EXPECT_EQ(NET_GetModPCount(), c.count);
  }
  EXPECT_EQ(NET_ParseHAP(nullptr), -1);
}

// The first list stores a host and port 7 in entry 0. The second reuses that index with neither
// attribute, so empty strings and port 0 show that the entry was cleared rather than partly
// overwritten.
TEST_F(SelectionTest, EntryWithoutAddressKeepsNothingOfAnEarlierList) {
  ASSERT_EQ(NET_ParseHAP("<hap><dize name=\"a\" addr=\"old.example\" port=\"7\"/></hap>"), 0);
  ASSERT_EQ(NET_ParseHAP("<hap><dize name=\"b\"/></hap>"), 0);
  const ServerEntry *e = NET_GetModPEntry(0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "b");
  EXPECT_STREQ(e->host, "");
  EXPECT_STREQ(e->probeHost, "");
  EXPECT_EQ(e->port, 0);
}

TEST_F(SelectionTest, ListGrowsBeyondItsFirstAllocation) {
  std::string xml = "<hap>";
  for (int i = 0; i < 30; i++) xml += "<dize name=\"n" + std::to_string(i) + "\" addr=\"h\" port=\"" + std::to_string(i) + "\"/>";
  xml += "</hap>";
  ASSERT_EQ(NET_ParseHAP(xml.c_str()), 0);
  ASSERT_EQ(NET_GetModPCount(), 30);
  EXPECT_EQ(NET_GetModPEntry(29)->port, 29);
}

TEST_F(SelectionTest, FramingStaysTlsUnlessTheDeploymentAllowsPlain) {
  NET_SetSSLMode(0);
  EXPECT_EQ(NET_GetSSLMode(), PLV_SIGNALLING_ALLOW_PLAIN ? 0 : 1);
  NET_SetSSLMode(1);
  EXPECT_EQ(NET_GetSSLMode(), 1);
}

}  // namespace

// The engine closing while the probes wait on servers that never answer: the selection
// returns at once instead of after the handshake timeouts of every phase.
TEST_F(SelectionTest, StopEndsASelectionWaitingOnMuteServers) {
  // Both entries share the main port, so two connections there mean that both probes have begun.
  // Only the first entry has extra ports, which would be contacted if the selection went on after
  // the stop.
  Server mainPort(Server::Mute), port2(Server::Mute), port3(Server::Mute);
  std::string xml = "<hap><dize name=\"a\" addr=\"localhost\" port=\"" + std::to_string(mainPort.port()) +
                    "\" port2=\"" + std::to_string(port2.port()) + "\" port3=\"" + std::to_string(port3.port()) +
                    "\"/><dize name=\"b\" addr=\"localhost\" port=\"" + std::to_string(mainPort.port()) + "\"/></hap>";
  ASSERT_EQ(NET_ParseHAP(xml.c_str()), 0);
  // The future is declared after the servers, so on an early return its destructor waits for the
  // selection before the servers are destroyed.
  auto selection = std::async(std::launch::async, [] {
    int rtt;
    return NET_SelectModP(&rtt, nullptr, nullptr);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Stopping before both probes are connected would not exercise the wait, so this polls for up to
  // 3 s.
  while (mainPort.connections() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(mainPort.connections(), 2) << "both probes are in their handshakes";
  auto stopped = std::chrono::steady_clock::now();
  NET_Stop();
  ASSERT_EQ(selection.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
  EXPECT_EQ(selection.get(), -1);
  EXPECT_EQ(NET_GetSelectedModP(), -1);
  // No further phase was started on the extra ports.
  EXPECT_EQ(port2.connections(), 0);
  EXPECT_EQ(port3.connections(), 0);
}

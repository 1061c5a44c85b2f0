// Fake neighbours for gSM, ConnectSM and the monitor: every call outside the machine is
// recorded as one line; posts are queued and delivered only when the test pumps them;
// machines other than the one under test are recording machines.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppLinks.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "app/SmKill.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"

namespace apptest {

// Stands in for the program around the code under test. Calls made through AppLinks become text
// lines in calls (getSM and getStats just answer), and posts are also kept in queue with a copy of
// their payload. Nothing reaches a machine until the test runs Pump(), which hands queued messages
// to the SM objects in machines. Constructing FakeLinks installs it with SetLinks and destroying
// it installs null, so it has to outlive whatever still posts through it. lock guards calls and
// queue, but not machines or retries.
struct Posted {
  bool smRing;
  int dest;
  int message;
  // Empty for a null pointer as well as for a length of zero or less.
  std::vector<unsigned char> payload;
};

// Remembers the messages it was given.
class RecordingSM : public SM {
 public:
  explicit RecordingSM(int state = 0) : SM(state) {}
  // The payload is ignored; in Pump() its buffer lives just as long as this call.
  int message(int message, void *) override {
    received.push_back(message);
    return 0;
  }
  std::vector<int> received;
};

// Turns a status payload into comparable text, "?" if its size isn't exactly that of msg_Lucl_t. A
// set of shareremotecaps to 6 with uniqId -1 reads "set shareremotecaps=6 id-1".
inline std::string StatusText(const std::vector<unsigned char> &p) {
  if (p.size() != sizeof(msg_Lucl_t)) return "?";
  msg_Lucl_t rec;
  std::memcpy(&rec, p.data(), sizeof rec);
  std::string s = lucl_TypeName(rec.type);
  if (rec.type == lucl_ConnectEvent) s += " " + std::to_string(rec.body.connectevent.id) + " " + rec.body.connectevent.text;
  if (rec.type == lucl_Set) s += std::string(" ") + lucl_AttributeName(rec.body.set.attribute) + "=" + rec.body.set.value;
  if (rec.type == lucl_SelectedRTP) s += " " + std::to_string(rec.body.selectedrtp.rtt) + " " + rec.body.selectedrtp.url;
  return s + " id" + std::to_string(rec.uniqId);
}

class FakeLinks : public AppLinks {
 public:
  FakeLinks() { SetLinks(this); }
  ~FakeLinks() override { SetLinks(nullptr); }

  // ---- what the machine did ----
  std::vector<std::string> calls;
  std::deque<Posted> queue;
  // Not owned: the test keeps the machines alive while they are registered.
  std::map<int, SM *> machines;
  std::vector<std::function<void()>> retries;  // scheduled, run by the test
  // Not recursive: a test holding it must not call TakeCalls, Note or a post, which lock it
  // themselves.
  std::mutex lock;                             // the monitor posts from its threads

  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> g(lock);
    auto out = std::move(calls);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    calls.clear();
    return out;
  }
  void Note(const std::string &s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  }

  // Delivers queued state-machine-ring and standard-ring messages (the former first) to the
  // registered machines until none is left; messages to absent machines are dropped.
  void Pump() {
    // The queue is looked at afresh in each round, so messages posted by a handler are delivered
    // too; handlers that keep posting to each other would never let this end.
    for (;;) {
      Posted p;
      {
        // Held just while taking a message out: message() may post, and Record() takes the same
        // lock.
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty()) return;
        // The oldest entry is the fallback if no state-machine-ring message waits. Standard A,
        // ring B, standard C go out as B, A, C.
        auto it = queue.begin();
        for (auto j = queue.begin(); j != queue.end(); ++j)
          if (j->smRing) {
            it = j;
            break;
          }
        // Copied before erase(), which invalidates the iterator.
        p = *it;
        queue.erase(it);
      }
      auto m = machines.find(p.dest);
      if (m == machines.end() || !m->second) continue;
      m->second->message(p.message, p.payload.empty() ? nullptr : p.payload.data());
    }
  }

  // ---- AppLinks ----
  int postSM(int dest, int message, const void *payload, int length) override { return Record(true, dest, message, payload, length); }
  int post(int dest, int message, const void *payload, int length) override { return Record(false, dest, message, payload, length); }
  SM *getSM(uint8_t id) override {
    auto it = machines.find(id);
    return it == machines.end() ? nullptr : it->second;
  }
  // A null sm removes the entry, so getSM() then answers null for that id.
  void registerSM(uint8_t id, SM *sm) override {
    Note("register " + std::to_string(id) + (sm ? "" : " null"));
    if (sm)
      machines[id] = sm;
    else
      machines.erase(id);
  }
  void watchdogReset() override { Note("watchdogReset"); }
  void watchdogSpeed(int ms, int n) override { Note("watchdogSpeed " + std::to_string(ms) + " " + std::to_string(n)); }
  void initMediaModules() override { Note("initMedia"); }
  // Reports success without making a machine; a test that needs one registers it.
  bool createLuclSM() override {
    Note("createLuclSM");
    return true;
  }
  void createConnectSM() override { Note("createConnectSM"); }
  int monitorInit() override {
    Note("monitorInit");
    return 0;
  }
  void quitEventLoop(int code) override { Note("quit " + std::to_string(code)); }
  // No time passes here: the delay is just recorded, and the post happens when the test calls the
  // stored function, which needs this object alive.
  void scheduleConnectRetry(int delayMs) override {
    Note("retry " + std::to_string(delayMs));
    retries.push_back([this] { postSM(SM_ID_CONNECTSM, MSG_MONITOR_STARTCONNECT, nullptr, 0); });
  }
  // Leaves a line but no queue entry, so Pump() never delivers it.
  void sendStatusDirect(msg_Lucl_t *status) override {
    std::vector<unsigned char> p(reinterpret_cast<unsigned char *>(status), reinterpret_cast<unsigned char *>(status) + sizeof *status);
    Note("direct " + StatusText(p));
  }
  int engineInit() override {
    Note("engineInit");
    return 0;
  }
  int engineInitConnection() override {
    Note("engineInitConnection");
    return 0;
  }
  int engineClose() override {
    Note("engineClose");
    return 0;
  }
  void engineDisconnect() override { Note("engineDisconnect"); }
  void logHAPEvent(int code, int value, const char *text) override {
    Note("hapEvent " + std::to_string(code) + " " + std::to_string(value) + (text ? std::string(" ") + text : ""));
  }
  void logProxyEvent(const char *, int port, int, int flags) override {
    char b[64];
    snprintf(b, sizeof b, "proxyEvent %d 0x%x", port, flags);
    Note(b);
  }
  void buildStartupLog() override { Note("buildStartupLog"); }
  // Fixed answers. The caller's buffers need room for 4 bytes in mode and 16 in text, terminators
  // included.
  void getStats(int *rtt, char *mode, char *text) override {
    *rtt = 1234;
    strcpy(mode, "tls");
    strcpy(text, "vuda.local:4433");
  }
  void fetchServerList() override { Note("fetchServerList"); }
  void engineSetProxy(const char *host, int port) override {
    Note("engineSetProxy " + std::string(host) + ":" + std::to_string(port));
  }
  void engineSetAlternatePort(int port) override { Note("engineSetAlternatePort " + std::to_string(port)); }
  void engineSetSSLMode(int mode) override { Note("engineSetSSLMode " + std::to_string(mode)); }
  void startUpdate(updater &, const char *url) override { Note(std::string("startUpdate ") + url); }

 private:
  // Both kinds of post end here; the ring is told apart by the line's first word and by smRing.
  int Record(bool smRing, int dest, int message, const void *payload, int length) {
    Posted p{smRing, dest, message, {}};
    if (payload && length > 0)
      p.payload.assign(static_cast<const unsigned char *>(payload), static_cast<const unsigned char *>(payload) + length);
    std::string line = std::string(smRing ? "postSM " : "post ") + std::to_string(dest) + " " + boMessageTypeName(message);
    if (message == MSG_LUCL_SENDSTATUS) line += " " + StatusText(p.payload);
    if (message == MSG_SM_KILLSM && p.payload.size() == sizeof(SmKillMsg)) {
      SmKillMsg k;
      std::memcpy(&k, p.payload.data(), sizeof k);
      line += " " + std::to_string(k.id);
    }
    if ((message == MSG_CLOSE_REZUZUZ) && p.payload.size() == 4) {
      int code;
      std::memcpy(&code, p.payload.data(), 4);
      line += " " + std::to_string(code);
    }
    // One lock covers both pushes, so lines and queue entries keep the same order when several
    // threads post.
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(line);
    queue.push_back(std::move(p));
    return 0;
  }
};

}  // namespace apptest

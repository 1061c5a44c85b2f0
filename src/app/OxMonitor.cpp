/*
 * Turns power notices into ConnectSM messages and keeps the server-list document for the engine. A
 * fetch request is counted and given to a detached thread, which drops the old document, downloads
 * a new one, stores it under g_lock and posts the outcome; the engine later collects its own copy.
 * OxMonitor_Init must come first, because fetches and the posts of power notices and fetch results
 * pass only while g_accepting is set. OxMonitor_Close clears that flag and then waits for the
 * fetch count to reach zero.
 */
#include "app/OxMonitor.h"

#include <openssl/x509.h>
#include <pthread.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/AppLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "app/Startup.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "oxtools/httpGet.h"
#include "platform/PowerEvents.h"
#include "plv_deployment.h"

OxMonitor_HAPConf_t hapcfg = {PLV_SERVERLIST_HOST, PLV_SERVERLIST_PORT};
static_assert(sizeof(PLV_SERVERLIST_HOST) <= sizeof(OxMonitor_HAPConf_t::hostName),
              "the server-list host name must fit in 31 bytes");

const char EmptyHAPFILE[] = "<?xml version=\"1.0\"?><hap></hap>";

namespace {

// How long OxMonitor_Close waits for a fetch that is still running; past it the fetch ends
// on its own without posting.
constexpr auto kFetchJoinWait = std::chrono::seconds(2);

std::mutex g_lock;  // everything below
std::condition_variable g_fetchEnded;
OxMonitor_HAPConf_t *OxMonitorHAPConfig = nullptr;
char *hapconfig = nullptr;
int hapconfigsize = 0;
ServerDetails_t ProxyDetails;
bool g_accepting = false;  // posts allowed: between Init and Close
int g_fetchesRunning = 0;
int GonetoSleep = 0;  // power source's thread only
std::string g_lastCause;  // why the last fetch failed, when it was named
platform::PowerEventSource *g_testSource = nullptr;
std::unique_ptr<platform::PowerEventSource> g_systemSource;
// Not owning: it points at the test source or at the object in g_systemSource, and is cleared
// before that object is destroyed.
platform::PowerEventSource *g_source = nullptr;

// Posts to ConnectSM unless the monitor was closed.
int PostToConnect(int message) {
  // The lock is held across the post, so once OxMonitor_Close has cleared the flag under it, no
  // post from here can still be under way.
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_accepting) return -1;
  return Links().post(SM_ID_CONNECTSM, message, nullptr, 0);
}

// The caller holds g_lock. Pointer and size are reset together so that they never disagree.
void FreeDocumentLocked() {
  free(hapconfig);
  hapconfig = nullptr;
  hapconfigsize = 0;
}

void *FetchThread(void *) {
  // One byte longer than hostName and zero-filled, so a name that uses all 32 bytes still ends in
  // a zero.
  char host[sizeof(OxMonitor_HAPConf_t::hostName) + 1] = {};
  int port = 443;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // The old list goes before the request starts: during the fetch, and after a failed one, the
    // engine gets the empty document.
    FreeDocumentLocked();
    std::memset(&ProxyDetails, 0, sizeof ProxyDetails);
    if (OxMonitorHAPConfig) {
      std::memcpy(host, OxMonitorHAPConfig->hostName, sizeof OxMonitorHAPConfig->hostName);
      port = OxMonitorHAPConfig->port;
    }
  }
  // One local copy, so that the check, the request and the log lines all use the same text.
  char key[sizeof GlobalParams.hapPath];
  GlobalParams_CopyText(key, GlobalParams.hapPath);

  bool ok = false;
  std::string cause;  // why the fetch failed, when the client can tell
  if (!OxMonitor_HapKeyIsSafe(key)) {
    LogWrite("WARNING_OXMONITOR : OxMonitor_GetConfigFromHAP : refused key (%d bytes)\n", static_cast<int>(strlen(key)));
  } else {
    auto client = std::make_unique<httpGet>();
    // The list decides where the client connects and sends its token: always over TLS,
    // whatever the port.
    client->setServer(QString::fromUtf8(host), port, nullptr, true);
    client->enable();
    unsigned char *data = nullptr;
    unsigned size = 0;
    const QString path = QStringLiteral("v4/") + QString::fromUtf8(key);
    if (client->getFile(path, &data, &size) == 0 && data) {
      // Widened before the addition, so the largest unsigned size cannot wrap to a zero-byte
      // request.
      char *doc = static_cast<char *>(malloc(size_t(size) + 1));
      if (doc) {
        std::memcpy(doc, data, size);
        doc[size] = '\0';
        std::lock_guard<std::mutex> lock(g_lock);
        // Needed a second time, because another fetch may have stored its document since this one
        // started.
        FreeDocumentLocked();
        hapconfig = doc;
        hapconfigsize = static_cast<int>(size);
        ok = true;
      }
    }
    free(data);
    const int status = client->lastStatus();
    const long verifyError = client->lastVerifyError();
    // A certificate error is named ahead of an HTTP status. With neither, or with status 0, 200 or
    // 201, the cause stays empty and only the general warning is logged.
    if (!ok && verifyError != X509_V_OK)
      cause = std::string("certificate check: ") + X509_verify_cert_error_string(verifyError);
    else if (!ok && status != 0 && status != 200 && status != 201)
      cause = "HTTP status " + std::to_string(status);
  }
  if (!ok) {
    LogWriteText("WARNING_OXMONITOR : OxMonitor_GetConfigFromHAP : no answer from HAP !\n");
    if (!cause.empty()) LogWrite("WARNING_OXMONITOR : OxMonitor_GetConfigFromHAP : %s\n", cause.c_str());
  }
  {
    // The fetch is retried every 5 s for as long as it fails: Starter.log gets a cause when it
    // first appears and when it changes, not once a retry.
    std::lock_guard<std::mutex> lock(g_lock);
    if (!cause.empty() && cause != g_lastCause)
      Startup_LogShown("WARNING_OXMONITOR : no server list from https://%s:%d/v4/%.100s (%s): retrying\n", host,
                       port, key, cause.c_str());
    // Stored even when empty, so a success in between lets the same cause be shown again: for
    // failures A, A, a success and then A, the first and the last are shown.
    g_lastCause = cause;
  }
  // Must run before the lock below is taken, since it locks g_lock itself and the mutex is not
  // recursive. It also precedes the decrement, so a count of zero means that no fetch has a post
  // left to make.
  PostToConnect(ok ? MSG_MONITOR_GETCONFIGHAP_OK : MSG_MONITOR_GETCONFIGHAP_NOANSWER);
  std::lock_guard<std::mutex> lock(g_lock);
  --g_fetchesRunning;
  g_fetchEnded.notify_all();
  return nullptr;
}

}  // namespace

bool OxMonitor_HapKeyIsSafe(const char *key) {
  if (!key) return false;
  const char *segment = key;
  for (const char *p = key;; ++p) {
    const char c = *p;
    if (c == '/' || c == '\0') {
      // Only a whole segment of two dots is refused: "a/../b" fails at its second slash, while
      // "a..b" and "..." pass. An empty key passes too.
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
      if (c == '\0') return true;
      segment = p + 1;
      continue;
    }
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!safe) return false;
  }
}

void OxMonitor_PowerCallback(uint32_t messageType, uintptr_t argument) {
  LogWrite("INFO_OXMONITOR : SleepCallBack : messageType %08lx, arg %08lx\n", static_cast<unsigned long>(messageType),
           static_cast<unsigned long>(argument));
  switch (static_cast<platform::PowerNotice>(messageType)) {
    case platform::PowerNotice::CanSleep:
      break;  // allowed: the source acknowledges
    case platform::PowerNotice::WillSleep:
      // GonetoSleep pairs the notices: repeated sleep notices post one standby, and a power-on
      // without a preceding sleep notice posts nothing.
      if (GonetoSleep == 0) {
        LogWriteText("INFO_OXMONITOR : \n\n\n\n\n\n\n\n Go to sleep \n\n\n\n\n\n\n");
        GonetoSleep = 1;
        PostToConnect(MSG_MONITOR_STANDBY);
      }
      break;
    case platform::PowerNotice::HasPoweredOn:
      if (GonetoSleep == 1) {
        LogWriteText("INFO_OXMONITOR : \n\n\n\n\n\n\n\n wake up \n\n\n\n\n\n\n");
        GonetoSleep = 0;
        PostToConnect(MSG_MONITOR_WAKEUP);
      }
      break;
  }
}

void OxMonitor_SetPowerSource(platform::PowerEventSource *source) { g_testSource = source; }

int OxMonitor_Init(OxMonitor_HAPConf_t *conf) {
  LogWriteText("INFO_OXMONITOR : OxMonitor : OxMonitor_Init\n");
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Only the pointer is kept, and each fetch reads through it, so the configuration must outlive
    // the monitor's use.
    OxMonitorHAPConfig = conf;
    std::memset(&ProxyDetails, 0, sizeof ProxyDetails);
    // Opened before the source starts, so that a notice arriving at once is not refused.
    g_accepting = true;
  }
  GonetoSleep = 0;
  if (g_testSource) {
    g_source = g_testSource;
  } else {
    g_systemSource = platform::MakeSystemPowerEventSource();
    g_source = g_systemSource.get();
  }
  LogWriteText("INFO_OXMONITOR : OxMonitor_Thread started\n");
  if (!g_source || !g_source->start([](platform::PowerNotice n, uintptr_t arg) {
        OxMonitor_PowerCallback(static_cast<uint32_t>(n), arg);
      })) {
    LogWriteText("ERROR_OXMONITOR : OxMonitor_Thread IORegisterForSystemPower failed\n");
  }
  LogWriteText("INFO_OXMONITOR : OxMonitor_Thread runloop\n");
  return 0;
}

void OxMonitor_Close() {
  if (g_source) {
    // Called without g_lock: the power callback takes that lock to post, so a stop that waits for
    // a running callback could not finish if it were held here.
    g_source->stop();
    LogWriteText("INFO_OXMONITOR : OxMonitor_Thread ended\n");
  }
  g_source = nullptr;
  g_systemSource.reset();
  std::unique_lock<std::mutex> lock(g_lock);
  g_accepting = false;
  // The wait releases g_lock, which the fetch needs in order to finish. If two seconds pass first,
  // the fetch later finds g_accepting clear and its post is refused.
  g_fetchEnded.wait_for(lock, kFetchJoinWait, [] { return g_fetchesRunning == 0; });
}

void OxMonitor_GetConfigFromHAP(void *) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_accepting) {
      LogWriteText("ERROR_OXMONITOR : OxMonitor_GetConfigFromHAP : can't create thread\n");
      return;
    }
    // Counted before the thread exists, so a close that follows immediately already waits for it.
    ++g_fetchesRunning;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins this thread; the count and g_fetchEnded take the place of a join.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, FetchThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    LogWriteText("ERROR_OXMONITOR : OxMonitor_GetConfigFromHAP : can't create thread\n");
    std::lock_guard<std::mutex> lock(g_lock);
    // FetchThread never ran, so its decrement is made here; otherwise each later close would wait
    // its full two seconds.
    --g_fetchesRunning;
    g_fetchEnded.notify_all();
    return;
  }
  pthread_setname_np(thread, "OxMonitorFetch");
}

int OxMonitor_VudaGetHAP(char **out, int mode) {
  std::unique_lock<std::mutex> lock(g_lock);
  LogWrite("INFO_OXMONITOR : OxMonitor_VudaGetHAP : %p\n", static_cast<void *>(hapconfig));
  if (mode == -1) {
    LogWriteText("INFO_OXMONITOR : OxMonitor_VudaGetHAP : HAP refresh requested\n");
    FreeDocumentLocked();
    // Posts directly because g_lock is already held; PostToConnect would lock it again and
    // deadlock.
    if (g_accepting) Links().post(SM_ID_CONNECTSM, MSG_MONITOR_RECONNECT, nullptr, 0);
    if (out) *out = strdup(EmptyHAPFILE);
    return 0;
  }
  if (!hapconfig) {
    if (out) *out = strdup(EmptyHAPFILE);
    return -1;
  }
  // With a null out nothing is copied, but the settings below still go to the engine and the
  // result is 0.
  if (out) {
    *out = static_cast<char *>(malloc(size_t(hapconfigsize) + 1));
    if (*out) {
      std::memcpy(*out, hapconfig, size_t(hapconfigsize));
      (*out)[hapconfigsize] = '\0';
    }
  }
  // The engine's selection and connection follow the settings the list came with.
  if (ProxyDetails.port) Links().engineSetProxy(ProxyDetails.ipAddress, ProxyDetails.port);
  // Passed on even when it is 0, unlike the proxy and the SSL mode, which are sent only when set.
  Links().engineSetAlternatePort(GlobalParams.hapPortOverride);
  if (GlobalParams.sslMode) Links().engineSetSSLMode(1);
  return 0;
}

void OxMonitor_PostConnectionEvent(int code, const char *text) {
  LogWrite("INFO_OXMONITOR : OxMonitor_PostConnectionEvent : %d : %s\n", code, text ? text : "");
  static std::mutex recordLock;  // the record is large; callers are the engine and its callbacks
  static msg_Lucl_t status;
  // Held until the post returns, so a second caller cannot overwrite the static record while it is
  // being posted.
  std::lock_guard<std::mutex> lock(recordLock);
  std::memset(&status, 0, sizeof status);
  status.type = lucl_ConnectEvent;
  status.body.connectevent.id = code;
  // Copies at most one byte less than the field holds; the zero left by the memset ends the text.
  if (text) std::memcpy(status.body.connectevent.text, text, strnlen(text, sizeof status.body.connectevent.text - 1));
  status.uniqId = -1;
  Links().post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status);
}

// These two requests leave GonetoSleep alone, so a later power notice still posts its own message.
int OxMonitor_Standby() { return Links().post(SM_ID_CONNECTSM, MSG_MONITOR_STANDBY, nullptr, 0); }
int OxMonitor_Wakeup() { return Links().post(SM_ID_CONNECTSM, MSG_MONITOR_WAKEUP, nullptr, 0); }

bool OxMonitor_HasDocument() {
  std::lock_guard<std::mutex> lock(g_lock);
  return hapconfig != nullptr;
}

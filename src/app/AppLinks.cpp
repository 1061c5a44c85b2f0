/*
 * Forwards each virtual call of the machines and the monitor to the engine, media, bridge or Qt
 * function that does the work, mostly as a single call with its arguments unchanged. Callers reach
 * it through Links(), which reads one process-wide atomic pointer, so replacing that pointer
 * redirects them all. The two methods that need the Qt main thread queue a lambda to the
 * application object and return without waiting for it.
 */
#include "app/AppLinks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <cstring>

#include "app/ConnectSM.h"
#include "app/GlobalParams.h"
#include "app/OxMonitor.h"
#include "app/OxboEngine.h"
#include "app/VudaBridge.h"
#include "control/LuclChannel.h"
#include "control/LuclSM.h"
#include "gui/AnnotationStamps.h"
#include "media/OxMedia.h"
#include "media/OxShare.h"
#include "oxtools/updater.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/vuda.h"

namespace {
AppLinks g_realLinks;
std::atomic<AppLinks *> g_links{&g_realLinks};
}  // namespace

// Loads the pointer anew on each call. A reference kept across SetLinks still names the former
// object, so that object must outlive its users.
AppLinks &Links() { return *g_links.load(); }
void SetLinks(AppLinks *links) { g_links.store(links ? links : &g_realLinks); }

int AppLinks::postSM(int dest, int message, const void *payload, int length) {
  return Oxbo_SendMessageSM(dest, static_cast<boMessageType_t>(message), payload, length);
}
int AppLinks::post(int dest, int message, const void *payload, int length) {
  return Oxbo_SendMessage(dest, message, payload, length);
}
SM *AppLinks::getSM(uint8_t id) { return OxboEngine_getSMPtr(id); }
void AppLinks::registerSM(uint8_t id, SM *sm) { OxboEngine_RegisterSM(id, sm); }
void AppLinks::watchdogReset() { OxboEngineWatchDogReset(); }
void AppLinks::watchdogSpeed(int periodMs, int periods) { boEngineWatchDogSpeed(periodMs, periods); }

void AppLinks::initMediaModules() {
  // The share module's display buffers are the end of the media pool.
  OxShare_Init();
  // The order matters: the share module is initialised before it is asked for its size, and the
  // pool pointer is fetched only after the pool was set up with that size.
  OxMedia_Init(OxShare_GetNeededMemorySize());
  OxShare_SetFBPool(OxMedia_GetBufferPoolPtr());
  Bridge_SetShareOps(&Bridge_OxShareOps());
  Annotation_InitSrc();
}

bool AppLinks::createLuclSM() {
  new LuclSM(ST_LUCL_INIT);  // registers itself as machine 2 and lives for the process
  return true;
}

void AppLinks::createConnectSM() { new ConnectSM(1); }  // lives for the process

int AppLinks::monitorInit() { return OxMonitor_Init(&hapcfg); }

void AppLinks::quitEventLoop(int code) {
  // Without an application object the request is dropped. Being queued, the exit runs from the
  // event loop itself, even if the caller is already on the main thread.
  if (QCoreApplication *app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void AppLinks::scheduleConnectRetry(int delayMs) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [delayMs] {
        // The timer is started in the application's thread because it needs a running event loop
        // to fire; the delay counts from here, not from the caller's request. Links() is looked up
        // when it fires, so the message goes through the links in force then.
        QTimer::singleShot(delayMs, QCoreApplication::instance(),
                           [] { Links().postSM(SM_ID_CONNECTSM, MSG_MONITOR_STARTCONNECT, nullptr, 0); });
      },
      Qt::QueuedConnection);
}

void AppLinks::sendStatusDirect(msg_Lucl_t *status) { websocketSendStatus(status); }

int AppLinks::engineInit() { return vuda_init(); }
int AppLinks::engineInitConnection() { return vuda_initconnection(); }
int AppLinks::engineClose() { return vuda_close(); }
void AppLinks::engineDisconnect() { VUDA_Disconnect(); }
void AppLinks::logHAPEvent(int code, int value, const char *text) { VUDA_LogHAPEvent(code, value, text); }
void AppLinks::logProxyEvent(const char *host, int port, int value, int flags) {
  (void)value;
  VUDA_LogProxyEvent(host, port, nullptr, flags);
}
void AppLinks::buildStartupLog() { VUDA_BuildStartupLog(); }
void AppLinks::getStats(int *rtt, char *mode, char *text) {
  VudaStats stats;
  VUDA_GetStats(&stats);
  *rtt = stats.rttUs;
  // Both copies take the whole array, however short the text, so the caller's buffers must be at
  // least as large as these fields.
  std::memcpy(mode, stats.mode, sizeof stats.mode);
  std::memcpy(text, stats.host, sizeof stats.host);
}
void AppLinks::engineSetProxy(const char *host, int port) { VUDA_SetProxy(host, port); }
void AppLinks::engineSetAlternatePort(int port) { VUDA_SetAlternatePort(port); }
void AppLinks::engineSetSSLMode(int mode) { VUDA_SetSSLMode(mode); }
void AppLinks::fetchServerList() { OxMonitor_GetConfigFromHAP(nullptr); }
// The QString holds its own converted copy, so the caller may release url once this returns.
void AppLinks::startUpdate(updater &u, const char *url) { u.start(QString::fromUtf8(url)); }

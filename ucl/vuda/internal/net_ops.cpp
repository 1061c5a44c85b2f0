#include "vuda/internal/net_ops.h"

#include <netinet/in.h>

#include <atomic>
#include <mutex>

#include "platform_dependent/src/pluginmac/network_util.h"
#include "vuda/internal/network.h"
#include "vuda/internal/vuda_params.h"

namespace {

// ---- the engine's own network layer ----

int Connect() {
  if (Network_Connect() != 0) return -1;
  if (Network_TLSHandshake() != 0) return -1;
  return Network_Attach() == 0 ? 0 : -1;
}

uint32_t LocalIpv4() {
  struct sockaddr_storage local = {};
  if (Network_getLocalAddr(&local) != 0 || local.ss_family != AF_INET) return 0;
  return reinterpret_cast<const struct sockaddr_in *>(&local)->sin_addr.s_addr;
}

int SpeedTest() {
  NetworkStats_t *st = NET_GetStatsPtr();
  return NET_SelectModP(&st->rtt, st->platform, st->host);
}

int FastSelect() {
  NetworkStats_t *st = NET_GetStatsPtr();
  return NET_SelectModPFast(&st->rtt, st->platform, st->host);
}

int HasLastServer() { return VudaParams.fastMode && NET_IsModPSelected(); }

const char *ShortName() { return NET_GetStatsPtr()->platform; }

NetOps NetworkLayer() {
  NetOps o{};
  o.start = NET_Init;
  o.stop = NET_Stop;
  o.close = NET_Close;
  o.isConnected = NET_IsConnected;
  o.write = Network_Write;
  o.connect = Connect;
  o.disconnect = Network_Disconnect;
  o.updateConnectionStatus = NET_UpdateConnectionStatus;
  o.setTimeout = NET_SetTimeout;
  o.getTimeout = NET_GetTimeout;
  o.armReconnectTimer = NET_ArmReconnectTimer;
  o.postNetworkError = NET_PostNetworkError;
  o.showtimeNetwork = NET_UpdateShowtimeNetworkStatus;
  o.showtimeMedia = NET_UpdateShowtimeMediaStatus;
  o.mediaFlowing = NET_GetShowtimeMediaStatus;
  o.localIpv4 = LocalIpv4;
  o.serverSelected = NET_IsModPSelected;
  o.forgetServer = NET_ClearLastModP;
  o.fetchList = NET_GetModPList;
  o.speedTest = SpeedTest;
  o.fastSelect = FastSelect;
  o.hasLastServer = HasLastServer;
  o.serverShortName = ShortName;
  return o;
}

NetOps g_ops = NetworkLayer();
// Start, stop and close of the layer are serialised: the layer is started on the
// state-machine thread while VUDA_Destroy may stop it from another. A stop that comes before
// or during the start wins (the start is refused, or stopped as soon as it has finished),
// until the close ends the life cycle.
std::mutex g_lifeLock;
bool g_started = false;
bool g_stopRequested = false;
// Readers on several threads see either the old or the new table pointer, never a torn one.
std::atomic<const NetOps *> g_current{&g_ops};
NetOps g_installed[2];
int g_next = 0;

const NetOps &Ops() { return *g_current.load(std::memory_order_acquire); }

}  // namespace

void NetOps_Install(const NetOps *ops) {
  // Two buffers: a reader still holding the previous table is never overwritten by the next
  // install (installs happen only while the engine is stopped, or once at start).
  NetOps &slot = g_installed[g_next];
  g_next ^= 1;
  slot = ops ? *ops : NetworkLayer();
  g_current.store(&slot, std::memory_order_release);
}

int NetOp_Start(int corePlatform) {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  if (g_stopRequested) return -1;
  const int r = Ops().start ? Ops().start(corePlatform) : 0;
  g_started = r == 0;
  return r;
}
int NetOp_Stopping() {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  return g_stopRequested ? 1 : 0;
}
// Only a started network layer is stopped and closed.
int NetOp_Stop() {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  g_stopRequested = true;
  return g_started && Ops().stop ? Ops().stop() : 0;
}
int NetOp_Close() {
  std::lock_guard<std::mutex> lock(g_lifeLock);
  // Called once the state-machine thread is joined: nothing can start the layer any more.
  g_stopRequested = false;
  if (!g_started) return 0;
  g_started = false;
  return Ops().close ? Ops().close() : 0;
}
int NetOp_IsConnected() { return Ops().isConnected ? Ops().isConnected() : 0; }
int NetOp_Write(const uint8_t *record, int length) {
  return Ops().write ? Ops().write(record, length) : -1;
}
int NetOp_Connect() { return Ops().connect ? Ops().connect() : -1; }
int NetOp_Disconnect() { return Ops().disconnect ? Ops().disconnect() : -1; }
int NetOp_UpdateConnectionStatus(int up) {
  return Ops().updateConnectionStatus ? Ops().updateConnectionStatus(up) : 0;
}
int NetOp_SetTimeout(int ms) { return Ops().setTimeout ? Ops().setTimeout(ms) : 0; }
int NetOp_GetTimeout() { return Ops().getTimeout ? Ops().getTimeout() : 0; }
int NetOp_ArmReconnectTimer(int ms) { return Ops().armReconnectTimer ? Ops().armReconnectTimer(ms) : 0; }
int NetOp_PostNetworkError(CommandSlot *slot, uint32_t source) {
  if (Ops().postNetworkError) return Ops().postNetworkError(slot, source);
  if (slot) SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED);
  return 0;
}
int NetOp_ShowtimeNetwork(int on) { return Ops().showtimeNetwork ? Ops().showtimeNetwork(on) : 0; }
int NetOp_ShowtimeMedia(int on) { return Ops().showtimeMedia ? Ops().showtimeMedia(on) : 0; }
int NetOp_MediaFlowing() { return Ops().mediaFlowing ? Ops().mediaFlowing() : 0; }
uint32_t NetOp_LocalIpv4() { return Ops().localIpv4 ? Ops().localIpv4() : 0; }
int NetOp_ServerSelected() { return Ops().serverSelected ? Ops().serverSelected() : 0; }
void NetOp_ForgetServer() {
  if (Ops().forgetServer) Ops().forgetServer();
}
int NetOp_FetchList(VUDA_GetHAPCB_t getHAP, int refetch) {
  return Ops().fetchList ? Ops().fetchList(getHAP, refetch) : -1;
}
int NetOp_SpeedTest() { return Ops().speedTest ? Ops().speedTest() : -1; }
int NetOp_FastSelect() { return Ops().fastSelect ? Ops().fastSelect() : -1; }
int NetOp_HasLastServer() { return Ops().hasLastServer ? Ops().hasLastServer() : 0; }
const char *NetOp_ServerShortName() {
  const char *name = Ops().serverShortName ? Ops().serverShortName() : nullptr;
  return name ? name : "";
}

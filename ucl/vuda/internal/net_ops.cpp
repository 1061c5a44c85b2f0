#include "vuda/internal/net_ops.h"

#include <atomic>

namespace {

NetOps g_ops{};
// Readers on several threads see either the old or the new table pointer, never a torn one.
std::atomic<const NetOps *> g_current{&g_ops};
NetOps g_installed[2];
int g_next = 0;
std::atomic<int> g_isInstalled{0};

const NetOps &Ops() { return *g_current.load(std::memory_order_acquire); }

}  // namespace

void NetOps_Install(const NetOps *ops) {
  // Two buffers: a reader still holding the previous table is never overwritten by the next
  // install (installs happen only while the engine is stopped, or once at start).
  NetOps &slot = g_installed[g_next];
  g_next ^= 1;
  slot = ops ? *ops : NetOps{};
  g_current.store(&slot, std::memory_order_release);
  g_isInstalled.store(ops ? 1 : 0, std::memory_order_release);
}

int NetOps_Installed() { return g_isInstalled.load(std::memory_order_acquire); }

int NetOp_Start(int corePlatform) { return Ops().start ? Ops().start(corePlatform) : 0; }
int NetOp_Stop() { return Ops().stop ? Ops().stop() : 0; }
int NetOp_Close() { return Ops().close ? Ops().close() : 0; }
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
uint32_t NetOp_LocalIpv4() { return Ops().localIpv4 ? Ops().localIpv4() : 0; }
int NetOp_ServerSelected() { return Ops().serverSelected ? Ops().serverSelected() : 0; }
void NetOp_ForgetServer() {
  if (Ops().forgetServer) Ops().forgetServer();
}
int NetOp_FetchList(VUDA_GetHAPCB_t getHAP) { return Ops().fetchList ? Ops().fetchList(getHAP) : -1; }
int NetOp_SpeedTest() { return Ops().speedTest ? Ops().speedTest() : -1; }
int NetOp_FastSelect() { return Ops().fastSelect ? Ops().fastSelect() : -1; }
int NetOp_HasLastServer() { return Ops().hasLastServer ? Ops().hasLastServer() : 0; }
const char *NetOp_ServerShortName() {
  const char *name = Ops().serverShortName ? Ops().serverShortName() : nullptr;
  return name ? name : "";
}

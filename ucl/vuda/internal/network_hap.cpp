// The server list (the service's "hap" document) and the choice of the signalling server.
#include <iksemel.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "platform/Thread.h"
#include "platform_dependent/src/pluginmac/network_prim.h"
#include "vuda/internal/callback_threads.h"
#include "vuda/internal/network.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

constexpr int kListInitial = 16;
constexpr int kListGrowth = 8;
// Group size for a sorted list: 14 entries are tested as 6, then 6, then 2.
constexpr int kSortedGroup = 6;

// Heap array owned here: modplistnb counts the entries in use and maxmodpnb the entries allocated.
// Parsing reuses the memory, and NET_FreeModPList releases it.
ServerEntry *modplist = nullptr;
int modplistnb = 0;
int maxmodpnb = 0;
int modpsorted = 0;
// Index into modplist, or -1 when nothing is selected. It means nothing once the list is replaced,
// so fetching, emptying and freeing the list all reset it.
int selectedmodp = -1;
// Port that the speed test chose in place of the entry's own; 0 means the entry's port is used.
int altport = 0;
// A full copy of the last winner rather than an index, so fast mode can still use it after
// modplist is reparsed or freed. An empty host means there is none.
ServerEntry lastmodp;
// Read by the statistics call on the application's threads while a selection writes it.
std::atomic<int> lastmodprtt{0};

void SendConnectionStatus(int reason) {
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetEvent(slot, CONNECTION_STATUS, reason, 0, nullptr);
  CB_Post(VUDA_GetEventCB(), slot);
}

// Keeps the low 32 bits only; a millisecond count of this width wraps about every 49.7 days.
uint32_t WallMs() { return static_cast<uint32_t>(VUDA_TimeWallMs()); }

// Decimal attribute; absent or not a port number gives 0.
int PortAttr(iks *x, const char *name) {
  const char *v = iks_find_attrib(x, name);
  if (!v) return 0;
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  long n = std::strtol(v, &end, 10);
  // "443" gives 443, while "", "443x" and "70000" all give 0.
  if (errno || end == v || *end || n < 0 || n > 65535) return 0;
  return static_cast<int>(n);
}

// iks_tree keeps only the last top-level element of a text and loses the memory of the
// ones before it: a list is read only when the text has at most one.
struct RootCount {
  int depth = 0;
  int roots = 0;
};

int CountRoot(void *user, char *, char **, int type) {
  auto *c = static_cast<RootCount *>(user);
  if (type == IKS_OPEN || type == IKS_SINGLE) {
    // IKS_HOOK stops the parse at the second root: for <a/><b/> roots is 2 by then, which is all
    // the caller needs.
    if (c->depth == 0 && ++c->roots > 1) return IKS_HOOK;
    // A self-closed element gets no IKS_CLOSE, so only a real opening tag may raise the depth.
    if (type == IKS_OPEN) ++c->depth;
  } else if (type == IKS_CLOSE && c->depth > 0) {
    --c->depth;
  }
  return IKS_OK;
}

bool AtMostOneRoot(const char *text, size_t len) {
  RootCount count;
  iksparser *prs = iks_sax_new(&count, CountRoot, nullptr);
  if (!prs) return false;
  // The parse result is ignored on purpose of the count alone: malformed text with one root passes
  // here and is rejected by iks_tree.
  iks_parse(prs, text, len, 1);
  iks_parser_delete(prs);
  return count.roots <= 1;
}

void ReadEntry(iks *x, ServerEntry *e) {
  // Always start clean: the array is reused across lists, and an entry without an address
  // must never be probed at a previous list's address.
  std::memset(e, 0, sizeof *e);
  // A long name is cut; the memset above supplies the NUL that strncpy then leaves out.
  if (const char *name = iks_find_attrib(x, "name")) std::strncpy(e->name, name, sizeof e->name - 1);
  const char *addr = iks_find_attrib(x, "addr");
  // An address too long for the field is refused rather than cut into another name.
  if (!addr || std::strlen(addr) >= sizeof e->host) return;
  std::strcpy(e->host, addr);
  std::strcpy(e->probeHost, addr);
  // The ports are read only after the address is accepted, so an entry with an empty host also has
  // ports of 0.
  e->port = PortAttr(x, "port");
  e->probePort = e->port;
  e->port2 = PortAttr(x, "port2");
  e->port3 = PortAttr(x, "port3");
}

// Resolves the probe addresses of modplist[first] to modplist[first + count - 1] in parallel, one
// thread per entry, and returns after all of them have finished. An entry whose thread cannot be
// started is resolved on the calling thread instead.
void ResolveProbes(int first, int count) {
  auto *threads = static_cast<pthread_t *>(std::malloc(sizeof(pthread_t) * static_cast<size_t>(count)));
  if (!threads) {
    LogWriteText("E/NETWORK_VUDA : Network_ResolveProbes: error in malloc\n");
    return;
  }
  auto *started = static_cast<bool *>(std::calloc(static_cast<size_t>(count), sizeof(bool)));
  for (int i = 0; i < count; i++) {
    // The index travels inside the pointer value itself, so no argument storage has to outlive the
    // loop.
    void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(first + i));
    if (started && platform::StartNamedPthread(&threads[i], "VUDA_Resolve", ProbeResolverThread, arg) == 0)
      started[i] = true;
    else
      ProbeResolverThread(arg);
  }
  // Only started threads are joined, since the other slots of threads hold no valid handle. The
  // wait also keeps the list in place while the threads write to its entries.
  for (int i = 0; i < count; i++)
    if (started && started[i]) pthread_join(threads[i], nullptr);
  std::free(started);
  std::free(threads);
}

// Copies the whole fixed-size fields, not just the text, so a non-null name or host must point to
// a buffer at least as large as the matching ServerEntry field.
void CopyOut(const ServerEntry *e, char *name, char *host) {
  if (name) std::memcpy(name, e->name, sizeof e->name);
  if (host) std::memcpy(host, e->host, sizeof e->host);
}

void RecordSelection(const char *host, int port) {
  VUDA_SpeedTestEvent_t &st = VudaParams.speedTest;
  st.result = 1;
  st.port = static_cast<uint16_t>(port);
  std::strncpy(st.host, host, sizeof st.host - 1);
}

// Clears the speed test record before filling it, so its result stays 0 until RecordSelection
// reports a winner.
void StartSelection() {
  Network_SetSSLCtx(NET_GetSSLCtx(), NET_GetSSLMode());
  VUDA_SpeedTestEvent_t &st = VudaParams.speedTest;
  std::memset(&st, 0, sizeof st);
  st.startTime = WallMs();
  st.status1 = static_cast<uint8_t>(g_NetworkParam.proxy.proxyEnabled);
  st.status2 = static_cast<uint8_t>(NET_GetSSLMode());
  SendConnectionStatus(STATUS_CONNECTION_SPEEDTEST);
}

// With a proxy the connection goes to the proxy's address and e->serverAddr is not used, which is
// why NET_SelectModP can skip resolving it. The null argument means the caller does not ask
// whether the address changed.
void UseServer(const ServerEntry *e) {
  Network_SetProxyParams(&g_NetworkParam.proxy, e);
  Network_UpdateServer(g_NetworkParam.proxy.proxyEnabled ? &g_NetworkParam.proxy.proxyAddress : &e->serverAddr,
                       nullptr);
}

}  // namespace

int NET_GetModPList(VUDA_GetHAPCB_t callback, int refetch) {
  // Dropped before the fetch, because the index refers to the list about to be replaced.
  selectedmodp = -1;
  SendConnectionStatus(STATUS_CONNECTION_HAP);
  if (!callback) return -1;
  char *text = nullptr;
  // The callback hands over a buffer that is released here with free, on failure too, so it must
  // come from malloc.
  int r = callback(&text, refetch ? -1 : 1);
  VudaParams.hap.lastTime = WallMs();
  if (r < 0) {
    std::free(text);
    return -1;
  }
  // Records that the fetch worked; the parse below can still fail and make this function return
  // -1.
  VudaParams.hap.result = 1;
  int parsed = NET_ParseHAP(text);
  std::free(text);
  return parsed == 0 ? 0 : -1;
}

// Fills modplist from the "dize" children of the root and returns 0 only if there was at least
// one. A null text leaves the old list alone; any later failure has already emptied it.
int NET_ParseHAP(const char *text) {
  if (!text) {
    LogWriteText("E/NETWORK_VUDA : NET_ParseHAP: hapconfig is NULL!\n");
    return -1;
  }
  modplistnb = 0;
  if (!modplist) {
    modplist = static_cast<ServerEntry *>(std::calloc(kListInitial, sizeof(ServerEntry)));
    if (!modplist) {
      LogWriteText("E/NETWORK_VUDA : NET_ParseHAP: error init modlist malloc\n");
      return -1;
    }
    maxmodpnb = kListInitial;
  }
  int err = 0;
  size_t len = std::strlen(text);
  // Empty text and text with several roots take the same error path as malformed text.
  iks *root = len && AtMostOneRoot(text, len) ? iks_tree(text, len, &err) : nullptr;
  if (!root) {
    LogWriteText("E/NETWORK_VUDA : NET_ParseHAP: error parsing input\n");
    // Logs the rejected text in pieces of at most 128 bytes: 300 bytes give 128, 128 and 44.
    for (size_t at = 0; at < len; at += 128)
      LogWrite("E/NETWORK_VUDA : NET_ParseHAP:%.*s\n", static_cast<int>(len - at < 128 ? len - at : 128), text + at);
    return -1;
  }
  const char *sorted = iks_find_attrib(root, "sorted");
  // Any nonzero number turns sorted mode on; a missing or non-numeric attribute gives 0.
  modpsorted = sorted ? std::atoi(sorted) : 0;
  LogWrite("I/NETWORK_VUDA : NET_ParseHAP: sorted mode : %d\n", modpsorted);
  for (iks *c = iks_first_tag(root); c; c = iks_next_tag(c)) {
    const char *name = iks_name(c);
    if (std::strcmp(name, "dize") == 0) {
      if (modplistnb == maxmodpnb) {
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // valid. The entries read so far are then kept and used. Capacity runs 16, 24, 32 and so
        // on.
        auto *grown = static_cast<ServerEntry *>(
            std::realloc(modplist, sizeof(ServerEntry) * static_cast<size_t>(maxmodpnb + kListGrowth)));
        if (!grown) {
          LogWriteText("E/NETWORK_VUDA : NET_ParseHAP: error init modlist realloc\n");
          break;
        }
        modplist = grown;
        maxmodpnb += kListGrowth;
      }
      // Memory added by realloc is not zeroed; ReadEntry clears the entry first.
      ReadEntry(c, &modplist[modplistnb]);
      modplistnb++;
    } else if (std::strcmp(name, "local") == 0) {
      if (const char *addr = iks_find_attrib(c, "addr"))
        LogWrite("I/NETWORK_VUDA : NET_ParseHAP: local address : %s\n", addr);
    }
  }
  iks_delete(root);
  return modplistnb > 0 ? 0 : -1;
}

// Runs on its own thread or directly from ResolveProbes. Each call writes only to its own entry,
// so calls for different indexes need no lock.
void *ProbeResolverThread(void *arg) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (index < 0 || index >= modplistnb) return nullptr;
  ServerEntry *e = &modplist[index];
  if (!e->probeHost[0]) {
    std::memset(&e->probeAddr, 0, sizeof e->probeAddr);
    return nullptr;
  }
  Network_ResolveIPAddr(e->probeHost, e->probePort, &e->probeAddr);
  return nullptr;
}

// Tests the list group by group until one gives a winner, then makes it the current server and
// remembers it in lastmodp. Returns 0 on success, or -1 if the test is aborted, no server answers
// or the winner's name cannot be resolved.
int NET_SelectModP(int *rtt, char *name, char *host) {
  StartSelection();
  bool proxy = g_NetworkParam.proxy.proxyEnabled != 0;
  int first = 0;
  // An unsorted list, or a sorted one of up to five entries, is tested in a single pass.
  int group = (modpsorted && modplistnb > 5) ? kSortedGroup : modplistnb;
  while (first < modplistnb && !Network_SpeedTestAborted()) {
    int count = modplistnb - first < group ? modplistnb - first : group;
    // With a proxy the server names are not resolved locally.
    if (!proxy) ResolveProbes(first, count);
    float best = 0;
    int res = Network_SpeedTest(modplist + first, count, &best, &g_NetworkParam.proxy);
    if (res != kSpeedTestNone) {
      // The low 16 bits are an index within the group and the high 16 bits a port, 0 for none.
      // With first = 6, a result of 0x01BB0002 selects entry 8 on port 443.
      int sel = first + (res & 0xFFFF);
      // Converted to unsigned before the shift, so that a port of 32768 or more does not come out
      // negative.
      int resPort = static_cast<int>(static_cast<uint32_t>(res) >> 16);
      ServerEntry *e = &modplist[sel];
      int port = resPort ? resPort : e->port;
      // The connection address is resolved before anything is reported: a winner that
      // cannot be resolved is no winner.
      if (!proxy && Network_ResolveIPAddr(e->host, port, &e->serverAddr) != 0) break;
      selectedmodp = sel;
      altport = resPort;
      LogWrite("I/NETWORK_VUDA : Platform selected:%s, server:%s port:%d\n", e->name, e->host, port);
      RecordSelection(e->host, port);
      CopyOut(e, name, host);
      // Scales by 1000 and rounds to nearest: 12600 becomes 13.
      int ms = static_cast<int>(std::lround(static_cast<double>(best) / 1000.0));
      if (rtt) *rtt = ms;
      SendConnectionStatus(STATUS_CONNECTION_SPEEDTESTOK);
      NET_CallIceInit();
      UseServer(e);
      // Copied after serverAddr has been resolved, so fast mode can reuse the address.
      lastmodp = *e;
      // Folds the alternative port into the copy, so users of lastmodp need not look at altport.
      if (altport) lastmodp.port = altport;
      lastmodprtt = ms;
      VudaParams.speedTest.endTime = WallMs();
      return 0;
    }
    // An unsorted list was tested whole, so there is no further group.
    if (!modpsorted) break;
    LogWriteText("E/NETWORK_VUDA : HAP sorted mode: moving to 6 next platforms to test\n");
    first += count;
    group = kSortedGroup;
  }
  // Common failure exit, also reached with an empty list. lastmodp keeps the winner of an earlier
  // selection.
  LogWriteText("E/NETWORK_VUDA : No Platform selected\n");
  selectedmodp = -1;
  if (rtt) *rtt = 0;
  VudaParams.speedTest.result = 0;
  VudaParams.speedTest.endTime = WallMs();
  return -1;
}

// Goes back to the last winner with no probing or name lookup, using the address stored in
// lastmodp. It does not check that there is one; NET_IsModPSelected makes that test. selectedmodp
// is left unchanged.
int NET_SelectModPFast(int *rtt, char *name, char *host) {
  SendConnectionStatus(STATUS_CONNECTION_SPEEDTEST);
  Network_SetSSLCtx(NET_GetSSLCtx(), NET_GetSSLMode());
  VudaParams.speedTest.startTime = WallMs();
  LogWrite("I/NETWORK_VUDA : NET_SelectModPFast Platform selected:%s, server:%s port:%d\n", lastmodp.name,
           lastmodp.host, lastmodp.port);
  RecordSelection(lastmodp.host, lastmodp.port);
  CopyOut(&lastmodp, name, host);
  if (rtt) *rtt = lastmodprtt;
  SendConnectionStatus(STATUS_CONNECTION_SPEEDTESTOK);
  NET_CallIceInit();
  UseServer(&lastmodp);
  VudaParams.speedTest.endTime = WallMs();
  return 0;
}

// In fast mode a remembered server counts as selected even when the list is empty.
int NET_IsModPSelected(void) {
  if (selectedmodp >= 0) return 1;
  return (VudaParams.fastMode && lastmodp.host[0]) ? 1 : 0;
}

// Looks up the current server's name again and moves the connection to the new address. Candidates
// are resolved again only if Network_UpdateServer reports a change, and that call's result is then
// returned.
int NET_ResolveMODP(void) {
  ServerEntry *e;
  int port;
  if (VudaParams.fastMode && lastmodp.host[0]) {
    e = &lastmodp;
    port = lastmodp.port;
  } else if (selectedmodp >= 0 && selectedmodp < modplistnb) {
    e = &modplist[selectedmodp];
    // Only a list entry needs altport; lastmodp.port already includes it.
    port = altport ? altport : e->port;
  } else {
    return -1;
  }
  if (Network_ResolveIPAddr(e->host, port, &e->serverAddr) != 0) return -1;
  int changed = 0;
  if (Network_UpdateServer(&e->serverAddr, &changed) != 0) return -1;
  if (changed) return NET_CallIceResolveCandidates();
  return 0;
}

int NET_GetModPCount(void) { return modplistnb; }
// The pointer leads into modplist: a later parse may overwrite the entry or move the array, and
// NET_FreeModPList invalidates it.
const ServerEntry *NET_GetModPEntry(int index) {
  return (index >= 0 && index < modplistnb) ? &modplist[index] : nullptr;
}
int NET_GetSelectedModP(void) { return selectedmodp; }
int NET_GetLastModPRtt(void) { return lastmodprtt; }
int NET_GetAltPort(void) { return altport; }
// The emptied host is what makes NET_IsModPSelected and NET_ResolveMODP stop using the remembered
// server.
void NET_ClearLastModP(void) {
  std::memset(&lastmodp, 0, sizeof lastmodp);
  lastmodprtt = 0;
}

// lastmodp is not touched, so fast mode can still use it afterwards.
void NET_FreeModPList(void) {
  std::free(modplist);
  modplist = nullptr;
  modplistnb = 0;
  maxmodpnb = 0;
  selectedmodp = -1;
}

// Keeps the allocation for the next parse, unlike NET_FreeModPList.
void NET_EmptyModPList(void) {
  modplistnb = 0;
  selectedmodp = -1;
}

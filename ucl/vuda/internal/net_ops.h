// The transport operations the session code (boots, keep-alive, command writers, session
// handlers) uses: the connection state, record writes, connect and disconnect, the keep-alive
// period and reconnect timer, showtime, network-error reports and the server selection.
//
// By default they are the engine's own network layer (network.h); unit tests install an
// in-memory transport instead. A function left NULL in an installed table gives the
// unreachable answer: not connected, writes fail, connects fail, no server list.
#pragma once

#include <cstdint>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/vuda.h"

struct NetOps {
  int (*start)(int corePlatform);  // NET_Init: starts the network thread
  int (*stop)(void);               // NET_Stop
  int (*close)(void);              // NET_Close: joins the network thread
  int (*isConnected)(void);        // 1 while ConnectionState is 1
  // One record in plain form; bytes accepted, or 0 / negative on failure (Network_Write).
  int (*write)(const uint8_t *record, int length);
  // TCP connect, TLS handshake and preamble; 0 when all three succeeded.
  int (*connect)(void);
  int (*disconnect)(void);  // Network_Disconnect: drop TCP without a close command
  int (*updateConnectionStatus)(int up);
  int (*setTimeout)(int ms);  // keep-alive period; 0 stops the count-down
  int (*getTimeout)(void);
  int (*armReconnectTimer)(int ms);
  // Connected -> error once per connection, then VUDA_NETWORKERROR(source) to the state
  // machine (in `slot` when given).
  int (*postNetworkError)(CommandSlot *slot, uint32_t source);
  int (*showtimeNetwork)(int on);
  int (*showtimeMedia)(int on);
  int (*mediaFlowing)(void);  // 1 while media showtime is on
  // Local IPv4 address of the signalling connection (network order), 0 when unknown.
  uint32_t (*localIpv4)(void);

  // Server selection.
  int (*serverSelected)(void);                 // 1 when a server is selected
  void (*forgetServer)(void);                  // forget the last selected server
  int (*fetchList)(VUDA_GetHAPCB_t getHAP, int refetch);  // fetch and parse the list; 0 when done
  int (*speedTest)(void);                      // select a server; 0 when one passed
  int (*fastSelect)(void);  // take the last selected server again without a test; -1 none
  int (*hasLastServer)(void);                  // 1 when a last selected server is known
  // Short name of the selected server ("" when none).
  const char *(*serverShortName)(void);
};

// Installs a transport (copied); NULL goes back to the network layer. Only while no engine
// thread runs.
void NetOps_Install(const NetOps *ops);

// Wrappers: each calls the installed function, or gives the unreachable answer.
int NetOp_Start(int corePlatform);
int NetOp_Stop();
// 1 from NetOp_Stop until NetOp_Close: the life cycle is ending, start nothing more.
int NetOp_Stopping();
int NetOp_Close();
int NetOp_IsConnected();
int NetOp_Write(const uint8_t *record, int length);
int NetOp_Connect();
int NetOp_Disconnect();
int NetOp_UpdateConnectionStatus(int up);
int NetOp_SetTimeout(int ms);
int NetOp_GetTimeout();
int NetOp_ArmReconnectTimer(int ms);
int NetOp_PostNetworkError(CommandSlot *slot, uint32_t source);
int NetOp_ShowtimeNetwork(int on);
int NetOp_ShowtimeMedia(int on);
int NetOp_MediaFlowing();
uint32_t NetOp_LocalIpv4();
int NetOp_ServerSelected();
void NetOp_ForgetServer();
int NetOp_FetchList(VUDA_GetHAPCB_t getHAP, int refetch);
int NetOp_SpeedTest();
int NetOp_FastSelect();
int NetOp_HasLastServer();
const char *NetOp_ServerShortName();

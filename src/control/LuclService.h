// LuclSM's service commands: meeting points, roster, presence, state, messages, the agent
// queue, emergency contacts and chat rooms, each mapped onto one or two engine calls.
//
// The engine calls go through a table so tests can record them; the default table calls
// the engine API (vuda/internal/vuda.h). An entry left null is skipped.
#pragma once

#include <cstdint>

#include "control/LuclRecord.h"

struct LuclService_Engine {
  int (*checkCloudConnection)();
  int (*meetingPointGet)(const char *id);
  int (*meetingPointConfigure)(const char *id, int a, int b);
  int (*meetingPointControl)(const char *id, int action, const char *text);
  int (*rosterAdd)(int count, const char *const *ids);
  int (*rosterRemove)(int count, const char *const *ids);
  int (*rosterClear)();
  int (*presenceWholeRoster)();
  int (*presenceSet)(int presence);
  int (*presenceGet)(int count, const char *const *ids);
  int (*sendDCMessageMulti)(int count, const char *const *ids, int code, const void *data, int size);
  int (*sendDCMessageMPI)(const char *mpi, int code, const void *data, int size);
  int (*stateSet)(const char *text);
  int (*stateGet)(const char *id);
  int (*sendDCAck)(const char *id, int code, int byte);
  int (*acdSetPresence)(uint64_t mask);
  int (*acdSetPriority)(int priority);
  int (*acdGetUser)(uint64_t mask, uint64_t value, int list);
  int (*acdCancelWait)();
  int (*acdGetWaitingList)();
  int (*acdAccept)(const char *id);
  int (*acdDecline)(const char *id);
  int (*emergencyContact)(const char *contact, int status);
  int (*swapFathers)();
  int (*chatGetAllMyChatRooms)();
  int (*chatGetChatRoomForMID)(const char *id);
  int (*chatGetChatRooms)(const char *const *ids, int count);
  int (*chatSendChat)(const char *room, const void *data, int size);
  int (*chatUpdateTS)(const char *room, uint32_t stamp);
  int (*chatUpdateMetadata)(const char *room, const void *data, int size);
  int (*chatGetHistory)(const char *room, int from, int nmsg);
  int (*setAudioPktLossParams)(int a, int b, int c, int d);
};

// The engine API's table.
const LuclService_Engine &LuclService_EngineApi();
// Replaces the table (tests); null puts the engine API back.
void LuclService_SetEngine(const LuclService_Engine *engine);

// Carries out one service command. `stateName` names LuclSM's state in the log. Returns
// true when the page must be answered "checkcloudconnection" / "ko" at once (the check
// could not be started). The command may be changed (a chat-room count cut to 16).
bool LuclService_Run(msg_Lucl_t *cmd, const char *stateName);

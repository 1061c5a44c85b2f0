// Handlers of the service commands the server sends: meeting-point answers and lists (sm_mp),
// roster, presence, state, data messages, acknowledgements, registration, agent queue and
// emergency contacts (sm_rpdc), chat rooms and messages (sm_chat). They run on the
// state-machine thread, read the command slot bounded (a length that runs past the slot's
// body drops the command), and report through the Event callback (meeting points) or the
// RPDC callback (the rest). Scrambled fields are read with the session keys.
//
// Variable parts too large for a slot reach sm_rpdc and sm_chat in a heap block that the
// network thread allocated; its pointer sits in the body's reserved 8 bytes, which the
// network thread zeroes for commands that fit the slot. The handler frees the block.
#pragma once

#include <cstdint>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/state_machine.h"

// ---- records handed to the application (freed by the callback thread) ----
// Ids of 32 bytes are copied as the server sent them: a full one has no NUL, read it with
// strnlen(id, 32). The 128-byte texts always end with a NUL.
struct MPErrorRecord {  // MP_CONFIG / MP_CONTROL with bit 7 of the action set
  char text[128];
  char mpid[32];
};
struct MPTextRecord {  // configuration (first, second text) and control (user id, display name)
  char mpid[32];
  char text1[128];
  char text2[128];
};
struct __attribute__((packed)) MPConfig5Record {  // configuration of action 5
  char mpid[32];
  uint8_t first;
  uint8_t action;
  uint32_t value1;
  uint32_t value2;
  char text2[128];
  char text1[128];
};
struct MPListRecord {  // MP_LIST
  char mpid[32];
  char uid[256];
};
static_assert(sizeof(MPConfig5Record) == 298, "action-5 record layout");

struct ChatRoomDetails {  // CHAT_DETAILS; metadata and members belong to the application
  uint32_t number;
  char roomId[17];
  char secondId[17];
  uint8_t memberCount;
  uint8_t flag1;
  uint8_t flag2;
  uint32_t value;
  char *metadata;  // NUL-ended; NULL when empty
  char *members;   // memberCount entries of 128 bytes, each NUL-ended; NULL without members
};
static_assert(sizeof(ChatRoomDetails) == 64, "the event's length argument is 64");

// Code of MP_CONTROL by control action (0-18); -1 for an action without one.
int MP_ControlCode(int action, int broadcast);

// Broadcast mode: set by the meeting-point control API and the conference server.
void SM_SetBroadcastMode(int on);
int SM_GetBroadcastMode();

// ---- handlers (dispatch table) ----
int SMSDK_MP_Config(SMParam *sm, CommandSlot *slot);
int SMSDK_MP_Control(SMParam *sm, CommandSlot *slot);
int SMSDK_MP_List(SMParam *sm, CommandSlot *slot);

int SMRPDC_registerStatus(SMParam *sm, CommandSlot *slot);
int SMRPDC_userDropped(SMParam *sm, CommandSlot *slot);
int SMRPDC_rosterUpdated(SMParam *sm, CommandSlot *slot);
int SMRPDC_presenceUpdated(SMParam *sm, CommandSlot *slot);
int SMRPDC_stateUpdated(SMParam *sm, CommandSlot *slot);
int SMRPDC_message(SMParam *sm, CommandSlot *slot);
int SMRPDC_messageAck(SMParam *sm, CommandSlot *slot);
int SMRPDC_ACDlist(SMParam *sm, CommandSlot *slot);
int SMRPDC_ACDrequest(SMParam *sm, CommandSlot *slot);
int SMRPDC_EmergencyContact(SMParam *sm, CommandSlot *slot);

int SMChat_Details(SMParam *sm, CommandSlot *slot);
int SMChat_Message(SMParam *sm, CommandSlot *slot);

// Body offsets of the network thread's heap pointer (commands with a variable part).
constexpr int kRpdcMessageHeapAt = 7;
constexpr int kChatDetailsHeapAt = 45;
constexpr int kChatMessageHeapAt = 25;

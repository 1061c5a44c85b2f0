// The control record msg_Lucl_t: one page command or one status for the page.
//
//   offset 0      int type     index of the element name in lucl_XmlTypeTable
//   offset 8      body         union of the per-type layouts below (8328 bytes)
//   offset 8336   int uniqId   1 = the page connection, -1 = unsolicited status
//   size   8344
//
// The record crosses the message engine by copy, and the call side fills status records
// by byte position, so the layouts are pinned below with static_asserts. Texts are
// NUL-terminated and bounded by their fields. Pointers in status bodies are malloc'ed by the
// poster and freed by the renderer once it has read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/LuclDeviceLists.h"

// ---- command bodies (filled by char2xml) ----

struct lucl_Get_t {
  int attribute;  // lucl_AttributeStringTable index
};

struct lucl_Connect_t {
  char hap[128];
  uint16_t port;
  uint8_t ssl;
  int core;
  char jwt[3072];
};

struct lucl_VerifyUser_t {
  char urlreferer[128];
  char token[128];
  char type[128];
  char suffix[128];
  char plugin[32];
  char updater[128];
};

struct lucl_RegisterUserJWT_t {
  char jwt[3072];
  char plugin[32];
  char updater[128];
};

struct lucl_LogErrorString_t {
  int dest;
  char message[256];
};

// "set" command and "set" status.
struct lucl_Set_t {
  int attribute;  // lucl_AttributeStringTable index
  char value[128];
};

struct lucl_CreateCall_t {
  char uid[128];
  char type[128];
  char displayname[128];
  int flag;  // always 1
};

struct lucl_ControlCall_t {
  int callId;
  int node;   // lucl_NodeStringTable index, 0 when none was found
  int value;  // lucl_ValueStringTable index
  int param;
  union {
    char text[2048];
    struct {
      char url[1024];
      char filename[1024];
    } saveurl;
    struct {
      int mode;
      int type;
      int colour;
      int scale;
    } pointer;
    struct {
      float area;
      float ratio;
    } collimator;
  } area;
  union {
    char *header;     // loadurl / saveurl: heap copy of "header", owned by the receiver
    uintptr_t appId;  // share_local start: window handle of the application to share
  } ptr;
};

struct lucl_SendInband_t {
  char message[2048];
};

struct lucl_GetMeetingPoint_t {
  char meetingpointid[128];
};

struct lucl_HostMeetingPoint_t {
  char meetingpointid[128];
  char mode[4];
};

struct lucl_AttendMeetingPoint_t {
  char meetingpointid[128];
  char host[128];
};

struct lucl_ControlMeetingPoint_t {
  char meetingpointid[128];
  char action[128];
  char uid[128];
};

// rosteradd, rosterremove, presenceget commands; roster, presenceupdate,
// presenceburstupdate statuses.
struct lucl_Roster_t {
  int len;    // status: the roster length; unwritten by the parser
  int count;  // entries in use (at most 10)
  char uid[10][128];
  int presence[10];
};

struct lucl_PresenceSet_t {
  int presence;
};

// presencemessage and mpimessage commands, presencemessage status ("to" is "from" there).
struct lucl_PresenceMessage_t {
  int id;
  char to[128];
  char message[8193];
};

// stateset command (first text unwritten) and stateupdate status.
struct lucl_State_t {
  char uid[128];
  char state[3074];
};

struct lucl_StateGet_t {
  char uid[128];
};

// messageack command and status.
struct lucl_MessageAck_t {
  int id;
  char to[128];
  int ack;
};

struct lucl_ACDPresenceSet_t {
  uint64_t mask;
};

struct lucl_ACDPrioritySet_t {
  int priority;
};

struct lucl_ACDGetUser_t {
  uint64_t value;
  uint64_t mask;
};

struct lucl_Uid_t {
  char uid[128];
};

// emergencycontact command and status.
struct lucl_EmergencyContact_t {
  char contact[128];
  int status;
};

// blob and getblobpart, both directions.
struct lucl_Blob_t {
  int subtype;
  int total;    // part count
  int current;  // part number
  char id[48];
  char data[4001];
};

struct lucl_OpenExplorer_t {
  char path[1025];
};

struct lucl_SetIcon_t {
  char url[1792];
  char header[256];
};

// setperipherals command (pointers unwritten) and peripherals status.
struct lucl_Peripherals_t {
  OxMediaAudio_Devices_t *audioCap;
  OxMediaAudio_Devices_t *audioPlay;
  OxMediaVideo_Devices_t *videoCap;
  int audioCapIndex;
  int audioPlayIndex;
  int videoCapIndex;
};

struct lucl_SetGeometry_t {
  int id;
  int v[4];
};

struct lucl_Localization_t {
  int id;
  char text[1024];
};

struct lucl_TranslatorUI_t {
  int font;
  int height;
  int timeout;
  int names;
  uint32_t colours[8];
};

// audiotest command (mode) and status (level).
struct lucl_AudioTest_t {
  int mode;
  int level;
};

struct lucl_ScreenShareParams_t {
  int rac;
  int brfactor;
  int fps;
  int mode;
  int overshoot;
};

struct lucl_VBParams_t {
  int blur;
  int beauty;
  int color;
  int zoom;
  int denoise;
  int speed;
};

struct lucl_CallWindowPosition_t {
  int height;
  int xoffset;
  int yoffset;
  int force;
};

struct lucl_LockOnWindow_t {
  int x;
  int y;
  int w;
  int h;
};

struct lucl_SetLockOnWindow_t {
  int h;
  char pattern[256];
};

struct lucl_StartProcess_t {
  int share;
  char command[3072];
};

struct lucl_AudioPktLossParams_t {
  int v[4];
};

// The chat layouts pack their byte-sized fields without alignment.
#pragma pack(push, 1)
struct lucl_GetChatRoom_t {
  uint8_t kind;
  uint8_t count;
  char ids[16][17];
};

// chatmessage command (timestamp and sender unwritten) and status.
struct lucl_ChatMessage_t {
  int ts;
  uint8_t sender;
  char cid[17];
  char message[8193];
};

struct lucl_ChatRoomUpdate_t {
  int ts;
  char cid[17];
  char metadata[2049];
};

struct lucl_GetChatRoomHistory_t {
  int from;
  int nmsg;
  char cid[17];
};

struct lucl_ChatRoomDetails_t {
  int ts;
  char cid[17];
  char mid[17];
  uint8_t participantCount;
  uint8_t current;
  uint8_t total;
  uint16_t unread;
  uint16_t totalmsg;
  char *metadata;              // heap text or null
  char (*participants)[128];   // heap array of participantCount texts, or null
};

struct lucl_ChatHistory_t {
  int ts;
  uint8_t sender;
  uint16_t current;
  uint16_t total;
  char cid[17];
  char message[8193];
};
#pragma pack(pop)

// ---- status bodies (rendered by xml2char) ----

struct lucl_Error_t {
  int code;
};

struct lucl_VerifiedUser_t {
  int value;  // lucl_ValueStringTable index: 1 ok, 2 ko
  int code;
  char details[256];
};

// checkcloudconnection status.
struct lucl_Value_t {
  int value;
};

struct lucl_Status_t {
  int node;
  int value;
};

struct lucl_CreatedCall_t {
  int callId;
  char remote[128];
  char displayname[128];
  int direction;  // 0 incoming, 1 outgoing
  char sipcallid[256];
  int callKind;  // not rendered: the kind reported when the call was created
};

// One conference participant of a "statuscall" conference node.
struct lucl_Participant_t {
  uint8_t reserved0;
  uint8_t deaf;
  uint8_t mute;
  uint8_t video;
  int id;
  uint8_t reserved1;
  uint8_t reserved2;
  uint8_t lockas;
  char name[128];
  char uid[128];
};

// One entry of the shareable-window list that the call side hands over with share_list.
struct lucl_ShareListEntry_t {
  uint64_t window;
  char title[256];
};

struct lucl_StatusCall_t {
  int callId;
  char uid[128];
  int node;    // lucl_NodeStringTable index
  int value;   // lucl_ValueStringTable index
  int detail;  // call-end reason, picture status detail
  char text[256];
  int count;  // participants, share-list position, picture length
  int pid;
  int host;
  lucl_Participant_t *participants;  // heap, freed by the renderer
  int ints[6];                       // floor list, or displayed/decoded sizes
  int itemCount;
  uintptr_t windowHandle;
};

struct lucl_InbandReceived_t {
  char message[8328];  // the whole body: 8,327 characters and the NUL
};

struct lucl_MeetingPointGot_t {
  char status[128];
  char meetingpointid[128];
  char error[256];
};

struct lucl_MeetingPointHosted_t {
  char status[128];
  char mode[128];
  char meetingpointid[256];
  char error[256];
};

struct lucl_MeetingPointAttended_t {
  char status[128];
  char meetingpointid[128];
  char uid[128];
  char displayname[128];
  char request[256];
  char error[256];
};

struct lucl_MeetingPointControlled_t {
  char status[128];
  char meetingpointid[128];
  char uid[256];
  char mode[128];
  char action[128];
  char error[256];
};

struct lucl_MeetingPointRequested_t {
  char status[128];
  char meetingpointid[128];
  char request[128];
  char uid[128];
  char timestamp[16];
  char displayname[128];
  char error[256];
};

constexpr int kLuclMeetingPointListMax = 64;
struct lucl_MeetingPointList_t {
  int count;
  char mpi[32];
  char uid[kLuclMeetingPointListMax][128];
};

struct lucl_UserRegistered_t {
  int count;
  int kind;
};

struct lucl_RosterUpdated_t {
  int count;
  int updated;
};

struct lucl_ACDUserList_t {
  int length;
  int queue;
  int entries;
  char uid[10][128];
  uint64_t presence[10];
};

struct lucl_ACDWaitingList_t {
  int length;
  int unused;
  int entries;
  char uid[10][128];
  uint64_t value[10];
  uint64_t mask[10];
};

// acdrequested and acdcanceled.
struct lucl_Text_t {
  char text[1024];
};

struct lucl_ConnectEvent_t {
  int id;
  char text[512];
};

struct lucl_NetEvent_t {
  int id;
  int from;  // -1 none
};

struct lucl_PluginMismatch_t {
  char required[64];
};

struct lucl_SelectedRTP_t {
  int rtt;  // microseconds
  char url[256];
};

struct lucl_ProcessWindowTitle_t {
  char title[1024];
};

struct msg_Lucl_t {
  int type;
  union {
    // commands
    lucl_Get_t get;
    lucl_Connect_t connect;
    lucl_VerifyUser_t verifyuser;
    lucl_RegisterUserJWT_t registeruserjwt;
    lucl_LogErrorString_t logerrorstring;
    lucl_Set_t set;
    lucl_CreateCall_t createcall;
    lucl_ControlCall_t controlcall;
    lucl_SendInband_t sendinband;
    lucl_GetMeetingPoint_t getmeetingpoint;
    lucl_HostMeetingPoint_t hostmeetingpoint;
    lucl_AttendMeetingPoint_t attendmeetingpoint;
    lucl_ControlMeetingPoint_t controlmeetingpoint;
    lucl_Roster_t roster;
    lucl_PresenceSet_t presenceset;
    lucl_PresenceMessage_t presencemessage;
    lucl_State_t state;
    lucl_StateGet_t stateget;
    lucl_MessageAck_t messageack;
    lucl_ACDPresenceSet_t acdpresenceset;
    lucl_ACDPrioritySet_t acdpriorityset;
    lucl_ACDGetUser_t acdgetuser;
    lucl_Uid_t acduid;
    lucl_EmergencyContact_t emergencycontact;
    lucl_Blob_t blob;
    lucl_OpenExplorer_t openexplorer;
    lucl_SetIcon_t seticon;
    lucl_Peripherals_t peripherals;
    lucl_SetGeometry_t setgeometry;
    lucl_Localization_t localization;
    lucl_TranslatorUI_t translatorui;
    lucl_AudioTest_t audiotest;
    lucl_ScreenShareParams_t screenshareparams;
    lucl_VBParams_t vbparams;
    lucl_CallWindowPosition_t callwindowposition;
    lucl_LockOnWindow_t lockonwindow;
    lucl_SetLockOnWindow_t setlockonwindow;
    lucl_StartProcess_t startprocess;
    lucl_AudioPktLossParams_t audiopktlossparams;
    lucl_GetChatRoom_t getchatroom;
    lucl_ChatMessage_t chatmessage;
    lucl_ChatRoomUpdate_t chatroomupdate;
    lucl_GetChatRoomHistory_t getchatroomhistory;
    lucl_ChatRoomDetails_t chatroomdetails;
    lucl_ChatHistory_t chathistory;
    // statuses
    lucl_Error_t error;
    lucl_VerifiedUser_t verifieduser;
    lucl_Value_t checkcloudconnection;
    lucl_Status_t status;
    lucl_CreatedCall_t createdcall;
    lucl_StatusCall_t statuscall;
    lucl_InbandReceived_t inbandreceived;
    lucl_MeetingPointGot_t meetingpointgot;
    lucl_MeetingPointHosted_t meetingpointhosted;
    lucl_MeetingPointAttended_t meetingpointattended;
    lucl_MeetingPointControlled_t meetingpointcontrolled;
    lucl_MeetingPointRequested_t meetingpointrequested;
    lucl_MeetingPointList_t meetingpointlist;
    lucl_UserRegistered_t userregistered;
    lucl_RosterUpdated_t rosterupdated;
    lucl_ACDUserList_t acduserlist;
    lucl_ACDWaitingList_t acdwaitinglist;
    lucl_Text_t acdtext;
    lucl_ConnectEvent_t connectevent;
    lucl_NetEvent_t netevent;
    lucl_PluginMismatch_t pluginmismatch;
    lucl_SelectedRTP_t selectedrtp;
    lucl_ProcessWindowTitle_t processwindowtitle;
    unsigned char bytes[8328];
    uint64_t align8;
  } body;
  int uniqId;
};

// The record's size and the byte positions that the call side writes.
static_assert(sizeof(msg_Lucl_t) == 8344);
static_assert(sizeof(msg_Lucl_t::body) == 8328);
static_assert(offsetof(msg_Lucl_t, body) == 8);
static_assert(offsetof(msg_Lucl_t, uniqId) == 8336);
static_assert(sizeof(lucl_PresenceMessage_t) <= 8328 && sizeof(lucl_PresenceMessage_t) > 8320,
              "the longest layout sets the record's size");

#define LUCL_AT(member) (offsetof(msg_Lucl_t, body) + offsetof(decltype(msg_Lucl_t::body), member))
// statuscall
static_assert(LUCL_AT(statuscall.callId) == 8);
static_assert(LUCL_AT(statuscall.uid) == 12);
static_assert(LUCL_AT(statuscall.node) == 140);
static_assert(LUCL_AT(statuscall.value) == 144);
static_assert(LUCL_AT(statuscall.detail) == 148);
static_assert(LUCL_AT(statuscall.text) == 152);
static_assert(LUCL_AT(statuscall.count) == 408);
static_assert(LUCL_AT(statuscall.pid) == 412);
static_assert(LUCL_AT(statuscall.host) == 416);
static_assert(LUCL_AT(statuscall.participants) == 424);
static_assert(LUCL_AT(statuscall.ints) == 432);
static_assert(LUCL_AT(statuscall.itemCount) == 456);
static_assert(LUCL_AT(statuscall.windowHandle) == 464);
static_assert(sizeof(lucl_ShareListEntry_t) == 264);
// status, checkcloudconnection, set
static_assert(LUCL_AT(status.node) == 8 && LUCL_AT(status.value) == 12);
static_assert(LUCL_AT(checkcloudconnection.value) == 8);
static_assert(LUCL_AT(set.attribute) == 8 && LUCL_AT(set.value) == 12);
// createdcall
static_assert(LUCL_AT(createdcall.callId) == 8);
static_assert(LUCL_AT(createdcall.remote) == 12);
static_assert(LUCL_AT(createdcall.displayname) == 140);
static_assert(LUCL_AT(createdcall.direction) == 268);
static_assert(LUCL_AT(createdcall.callKind) == 528);
// netevent, connectevent, selectedrtp
static_assert(LUCL_AT(netevent.id) == 8 && LUCL_AT(netevent.from) == 12);
static_assert(LUCL_AT(connectevent.id) == 8 && LUCL_AT(connectevent.text) == 12);
static_assert(LUCL_AT(selectedrtp.rtt) == 8 && LUCL_AT(selectedrtp.url) == 12);
// meeting points
static_assert(LUCL_AT(meetingpointgot.status) == 8 && LUCL_AT(meetingpointgot.meetingpointid) == 136);
static_assert(LUCL_AT(meetingpointgot.error) == 264);
static_assert(LUCL_AT(meetingpointhosted.meetingpointid) == 264 && LUCL_AT(meetingpointhosted.error) == 520);
static_assert(LUCL_AT(meetingpointattended.uid) == 264 && LUCL_AT(meetingpointattended.displayname) == 392);
static_assert(LUCL_AT(meetingpointattended.request) == 520 && LUCL_AT(meetingpointattended.error) == 776);
static_assert(LUCL_AT(meetingpointcontrolled.mode) == 520 && LUCL_AT(meetingpointcontrolled.action) == 648);
static_assert(LUCL_AT(meetingpointcontrolled.error) == 776);
static_assert(LUCL_AT(meetingpointrequested.timestamp) == 520 && LUCL_AT(meetingpointrequested.displayname) == 536);
static_assert(LUCL_AT(meetingpointlist.count) == 8 && LUCL_AT(meetingpointlist.mpi) == 12);
static_assert(LUCL_AT(meetingpointlist.uid) == 44);
// roster and presence
static_assert(LUCL_AT(roster.len) == 8 && LUCL_AT(roster.count) == 12);
static_assert(LUCL_AT(roster.uid) == 16 && LUCL_AT(roster.presence) == 1296);
static_assert(LUCL_AT(userregistered.kind) == 12 && LUCL_AT(rosterupdated.updated) == 12);
static_assert(LUCL_AT(presencemessage.to) == 12 && LUCL_AT(presencemessage.message) == 140);
static_assert(LUCL_AT(messageack.to) == 12 && LUCL_AT(messageack.ack) == 140);
static_assert(LUCL_AT(state.uid) == 8 && LUCL_AT(state.state) == 136);
static_assert(LUCL_AT(emergencycontact.contact) == 8 && LUCL_AT(emergencycontact.status) == 136);
// commands that the call side reads
static_assert(LUCL_AT(controlcall.area) == 24 && LUCL_AT(controlcall.ptr) == 2072);
static_assert(sizeof(lucl_ChatMessage_t) == 4 + 1 + 17 + 8193);
#undef LUCL_AT

// Codes the engine passes as the first argument of the application callbacks. The same
// values serve as connection, authentication and call-status reasons inside events, as
// media directions and as call types given to VUDA_CallCreate. The application's engine
// bridge switches on them; log lines print them through muclstr (src/app/muclstr.h).
//
// A code is a 32-bit int; its family is bits 8-15 (see VUDA_CodeFamily). Two codes carry
// extra bits above the low 16: CALLSTATUS_ENDED (end reason << 16) and SHARE_RAC (sender
// index in bits 20-27); URISIPSTATUS carries the SIP status byte in its low byte.
#pragma once

#include <cstdint>

enum VUDA_Code_t : int32_t {
  // Connection and session (EventCB)
  CONNECTION_STATUS = 0x1100,
  STATUS_DISCONNECTED = 0x1110,
  STATUS_CONNECTED = 0x1120,
  STATUS_SERVERUNREACHABLE = 0x1150,
  STATUS_AUTHENTICATED = 0x1160,
  STATUS_PROVISIONNED_SDK = 0x1171,
  STATUS_CONNECTION_OK = 0x1180,
  STATUS_CONNECTION_NOK = 0x1181,
  STATUS_RECONNECTED = 0x1182,
  STATUS_CONNECTION_HAP = 0x11A0,
  STATUS_CONNECTION_SPEEDTEST = 0x11A1,
  STATUS_CONNECTION_NETWORKSTART = 0x11A2,
  STATUS_CONNECTION_ERRORGETHAP = 0x11A3,
  STATUS_CONNECTION_ERRORSPEEDTEST = 0x11A4,
  STATUS_CONNECTION_PROXYNEEDED = 0x11A5,
  STATUS_CONNECTION_TUTODOWNLOADING = 0x11A6,
  STATUS_CONNECTION_SPEEDTESTOK = 0x11A7,
  STATUS_CONNECTION_BADPROXYSCHEME = 0x11B0,
  STATUS_CONNECTION_PROXYERROR = 0x11B2,
  STATUS_CONNECTION_REDIRECTERROR = 0x11B3,
  STATUS_SIP_OK = 0x11C0,
  STATUS_SIP_NOK = 0x11C1,
  AUTHENTICATION_NEEDED = 0x1200,
  AUTHNEEDED_FIRSTTIME = 0x1210,
  AUTHNEEDED_BADAUTH = 0x1220,
  AUTHFAILED_SUSPENDED = 0x1230,
  AUTHFAILED_PENDING = 0x1240,
  AUTHFAILED_DIE = 0x1250,
  CREDENTIALS = 0x1300,
  COREDUMPACK = 0x1400,
  URISIPSTATUS = 0x1500,
  MEDIALOGCHUNKAVAILABLE = 0x1700,

  // Data channel and meeting points (EventCB)
  INBAND_DC_MESSAGE = 0x2010,
  INBAND_PICTURE_COMPLETE = 0x202A,
  INBAND_PICTURE_AVAILABLE = 0x202B,
  INBAND_JPEG_AVAILABLE = 0x202C,
  INBAND_AVATAR_AVAILABLE = 0x202D,
  INBAND_PICTURE_PROGRESS = 0x202E,
  INBAND_PICTURE_ABORT = 0x202F,
  MP_CONFIG = 0x3000,
  MP_CONTROL = 0x3010,
  MP_LIST = 0x3020,

  // Roster, presence, messages, agent queue, chat and emergency (RPDCCB)
  DC_MESSAGE = 0x2000,
  DC_ACK = 0x2030,
  USER_REGISTRATION = 0x2040,
  USER_DROPPED = 0x2041,
  ROSTER_UPDATED = 0x2050,
  PRESENCE_UPDATED = 0x2060,
  PRESENCE_BURSTUPDATED = 0x2070,
  STATE_UPDATED = 0x2080,
  ACD_USERLIST = 0x2100,
  ACD_WAITINGLISTUPDATE = 0x2110,
  ACD_WAITINGLIST = 0x2120,
  ACD_REQUEST = 0x2130,
  CHAT_DETAILS = 0x2200,
  CHAT_MESSAGE = 0x2201,
  CHAT_HISTORY = 0x2202,
  EMERGENCY_CONTACT = 0x2300,

  // Call (CallCB); value 1 is the call id
  CALL_CREATED = 0x6100,
  CALL_STATUS = 0x7100,
  CALLSTATUS_INCOMING = 0x7110,
  CALLSTATUS_RINGING = 0x7120,
  CALLSTATUS_ACTIVE = 0x7130,
  CALLSTATUS_ACTIVE_WEBRTC = 0x7131,
  CALLSTATUS_ACTIVE_DRIVER = 0x7132,
  CALLSTATUS_ENDED = 0x7140,
  CALLSTATUS_LOCALENDED = 0x7141,
  CALLSTATUS_LOCALENDED_DEADPARTY = 0x7142,  // hung up here: the peer was silent
  CALLSTATUS_PROCEEDING = 0x7150,
  CALLSTATUS_PAUSED = 0x7160,
  CALLSTATUS_JOINMVS = 0x7170,
  CALLSTATUS_RECORD_STARTED = 0x71A0,
  CALLSTATUS_RECORD_PAUSED = 0x71A1,
  CALLSTATUS_RECORD_BOOKMARKED = 0x71A2,
  CALLSTATUS_RECORD_STOPPED = 0x71B0,
  CALLSTATUS_PEER_DISCONNECTED = 0x71C0,
  CALLSTATUS_PEER_RECONNECTED = 0x71C1,
  CONFERENCE_FLOORLIST = 0x7200,
  CONFERENCE_PARTICIPANTLIST = 0x7201,
  CONFERENCE_PARTICIPANTCHANGE = 0x7202,
  CALL_SIPID = 0x7300,
  CALL_REMOTECAPS = 0x7500,
  CALL_NETWORK_EVENTS = 0x7600,
  CALL_REMOTE_NETWORK_EVENTS = 0x7610,
  CALL_MEDIA_STATS = 0x7700,

  // Audio (AudioCB)
  AUDIO_FRAMELEN = 0x9101,
  AUDIO_FREQ = 0x9102,
  AUDIO_START = 0x9103,
  AUDIO_STOP = 0x9104,

  // Video (VideoCB) and the directions shared with share events
  SEND = 0x9201,
  RECV = 0x9202,
  BOTH = 0x9203,
  VIDEO_PROFILE = 0x9210,
  VIDEO_START = 0x9230,
  VIDEO_STOP = 0x9240,

  // Share (ShareCB)
  SHARE_START = 0x9303,
  SHARE_STOP = 0x9304,
  SHARE_SCREENCAST_KF = 0x9305,
  SHARE_SCREENCAST_RESEND = 0x9306,
  SHARE_SCREENCAST_RECONNECT = 0x9307,
  SHARE_REMOTECAPS = 0x9308,
  SHARE_SAVESHARERSTATE = 0x9309,
  SHARE_SHARERPID = 0x9310,
  SHARE_REMOTESTOPREQUEST = 0x9311,
  SHARE_RAC = 0x9400,  // 0x9400-0x94FF: low byte = kind; bits 20-27 = sender index

  // Video profiles and call types (values, not callback codes)
  VIDEOPROFILE_QVGA = 0xA101,
  VIDEOPROFILE_CIF = 0xA102,
  VIDEOPROFILE_VGA = 0xA103,
  CALLTYPE_MIRRORTEST = 0xFFF9,
  CALLTYPE_EXTERNAL = 0xFFFA,
  CALLTYPE_SIXDIGITS = 0xFFFB,
  CALLTYPE_DIRECT = 0xFFFC,
  CALLTYPE_ATTENDEE = 0xFFFD,
  CALLTYPE_HOST = 0xFFFE,
  CALLTYPE_PHONE = 0xFFFF,
};

// Families by bits 8-15 of a code.
enum VUDA_CodeFamily_t : int32_t {
  VUDA_FAMILY_CONNECTION = 0x11,
  VUDA_FAMILY_AUTHENTICATION = 0x12,
  VUDA_FAMILY_SESSION_FIRST = 0x13,  // 0x13-0x17: other session events
  VUDA_FAMILY_SESSION_LAST = 0x17,
  VUDA_FAMILY_INBAND_FIRST = 0x20,  // 0x20-0x23: data channel, roster, presence, queue, chat, emergency
  VUDA_FAMILY_INBAND_LAST = 0x23,
  VUDA_FAMILY_MEETINGPOINT = 0x30,
  VUDA_FAMILY_CALL_FIRST = 0x61,  // 0x61-0x77: call
  VUDA_FAMILY_CALL_LAST = 0x77,
  VUDA_FAMILY_AUDIO = 0x91,
  VUDA_FAMILY_VIDEO = 0x92,
  VUDA_FAMILY_SHARE_FIRST = 0x93,  // 0x93-0x94: share
  VUDA_FAMILY_SHARE_LAST = 0x94,
  VUDA_FAMILY_VIDEOPROFILE = 0xA1,
  VUDA_FAMILY_CALLTYPE = 0xFF,
};

inline int32_t VUDA_CodeFamily(int32_t code) { return (code >> 8) & 0xFF; }

// A call status arrives with extra bits above the low 16 (CALLSTATUS_ENDED carries the end
// reason there): compare only the low 16 bits.
inline int32_t VUDA_CallStatusBase(int32_t status) { return status & 0xFFFF; }
inline int32_t VUDA_CallEndReason(int32_t status) { return (status >> 16) & 0xFFFF; }

// URISIPSTATUS is posted ORed with the SIP status byte.
inline bool VUDA_IsUriSipStatus(int32_t code) { return (code & ~0xFF) == URISIPSTATUS; }

// SHARE_RAC: 0x94 in bits 8-15, kind in the low byte, sender index in bits 20-27. The data
// channel puts the frame's whole byte 1 in bits 16-23, whose low four bits a peer may set:
// the family is bits 8-15 alone.
inline bool VUDA_IsShareRAC(int32_t code) { return (code & 0xFF00) == SHARE_RAC; }
inline int32_t VUDA_ShareRACKind(int32_t code) { return code & 0xFF; }
inline int32_t VUDA_ShareRACSender(int32_t code) { return (code >> 20) & 0xFF; }
inline int32_t VUDA_MakeShareRAC(int32_t kind, int32_t sender) {
  return SHARE_RAC | (kind & 0xFF) | ((sender & 0xFF) << 20);
}

// xml2char: the exact XML of every status type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

namespace {

// Copies a test string, NUL included, into a fixed char field whose size N the compiler takes from
// the array itself, so passing a plain pointer does not compile. The fillers below use it to set
// the record's text fields.
template <size_t N>
void Put(char (&dst)[N], const std::string &s) {
  // Strictly less than N, which leaves one byte for the NUL: a char[128] field takes at most 127
  // characters. On failure the ASSERT returns from Put alone, so the field stays as it was and the
  // calling filler carries on.
  ASSERT_LT(s.size(), N);
  std::memcpy(dst, s.c_str(), s.size() + 1);
}

// One row of a table: the record type, how to fill the record, and the exact XML expected. The
// name is used only as a trace label when a row fails.
struct RenderCase {
  const char *name;
  int type;
  // May be null for types that need no body fields. Render checks for that, because calling an
  // empty std::function throws.
  std::function<void(msg_Lucl_t &)> fill;
  std::string xml;
};

// Builds one conference participant. The value-initialisation zeroes whatever is not set here,
// including the tails of the text fields.
lucl_Participant_t Participant(int id, const char *name, const char *uid, bool deaf, bool mute, bool video,
                               bool lockas) {
  lucl_Participant_t p{};
  p.id = id;
  std::strcpy(p.name, name);
  std::strcpy(p.uid, uid);
  p.deaf = deaf;
  p.mute = mute;
  p.video = video;
  p.lockas = lockas;
  return p;
}

// Copies the list into one malloc block, since the record holds a bare pointer. The length is not
// passed along, so a filler that wants several participants rendered must set the count field
// itself.
lucl_Participant_t *HeapParticipants(std::initializer_list<lucl_Participant_t> list) {
  auto *p = static_cast<lucl_Participant_t *>(std::malloc(sizeof(lucl_Participant_t) * list.size()));
  size_t i = 0;
  for (const auto &e : list) p[i++] = e;
  return p;
}

// The peripherals record stores pointers to these, and rendering happens after the filler has
// returned. They need static storage, as locals in the filler would be gone by then.
OxMediaAudio_Devices_t g_Cap, g_Play;
OxMediaVideo_Devices_t g_Cams;

// At least one example for every status type. EveryStatusType fails if a type flagged as a status
// has no row here, so a new status type needs a new row. Extra branches of a type that is already
// covered belong in kVariants.
const RenderCase kStatuses[] = {
    {"error 6", lucl_Error, [](msg_Lucl_t &r) { r.body.error.code = 6; }, "<error>6</error>"},
    {"poll", lucl_Poll, nullptr, "<poll/>"},
    {"reset", lucl_Reset, nullptr, "<reset/>"},
    {"verifieduser ok", lucl_VerifiedUser,
     [](msg_Lucl_t &r) {
       r.body.verifieduser.value = 1;
       // Set on purpose although the result is ok: the expected XML has no error element, so the
       // code must appear only with ko.
       r.body.verifieduser.code = 29;
     },
     "<verifieduser>ok</verifieduser>"},
    {"readyforconnection", lucl_ReadyForConnection, nullptr, "<readyforconnection/>"},
    {"readyforauthentication", lucl_ReadyForAuthentication, nullptr, "<readyforauthentication/>"},
    {"checkcloudconnection", lucl_CheckCloudConnection, [](msg_Lucl_t &r) { r.body.checkcloudconnection.value = 2; },
     "<checkcloudconnection>ko</checkcloudconnection>"},
    {"updating", lucl_Updating, nullptr, "<updating/>"},
    {"startupdating", lucl_StartUpdating, nullptr, "<startupdating/>"},
    {"set version", lucl_Set,
     [](msg_Lucl_t &r) {
       // An index into the attribute names; 2 comes out as "version".
       r.body.set.attribute = 2;
       Put(r.body.set.value, "9.6.4436");
     },
     "<set version='9.6.4436'/>"},
    {"status audio ok", lucl_Status,
     [](msg_Lucl_t &r) {
       // Both fields are indices turned into words: node 2 becomes the element "audio" and value 1
       // the text "ok".
       r.body.status.node = 2;
       r.body.status.value = 1;
     },
     "<status><audio>ok</audio></status>"},
    {"createdcall incoming", lucl_CreatedCall,
     [](msg_Lucl_t &r) {
       auto &c = r.body.createdcall;
       c.callId = 3;
       // The ref element is cut from this address: 20 characters starting at offset 20. "sip:"
       // takes offsets 0 to 3 and the two runs of digits 4 to 23, so the cut begins at the second
       // "6" and ends at "P", offset 39.
       Put(c.remote, "sip:01234567890123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
       // Holds both an ampersand and an apostrophe. The apostrophe must be escaped because
       // attributes are written in single quotes and it would end the value early.
       Put(c.displayname, "Tom & Jerry's");
       // 0 renders as "in", and the ref element is expected for this direction only; compare the
       // outgoing row in kVariants.
       c.direction = 0;
       Put(c.sipcallid, "sc1");
     },
     "<createdcall direction='in' id='3' displayname='Tom &amp; Jerry&apos;s'><ref>6789ABCDEFGHIJKLMNOP</ref>"
     "<sipcallid>sc1</sipcallid></createdcall>"},
    {"statuscall call terminated busy", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       auto &s = r.body.statuscall;
       s.callId = 1;
       // The node picks the child element and the value its text. Together they also decide what
       // the shared text field means: here it is the sipcallid, while rows in kVariants show it as
       // uid, ts, reason, filename or dn.
       s.node = lucl_Call;
       s.value = lucl_Terminated;
       // An index into the reason words, rendered for a terminated call; 3 gives "busy".
       s.detail = 3;
       Put(s.text, "sip-9");
     },
     "<statuscall id='1'><call>terminated</call><reason>busy</reason><sipcallid>sip-9</sipcallid></statuscall>"},
    {"inbandreceived", lucl_InbandReceived, [](msg_Lucl_t &r) { Put(r.body.inbandreceived.message, "a<b"); },
     "<inbandreceived>a&lt;b</inbandreceived>"},
    {"meetingpointgot", lucl_MeetingPointGot,
     [](msg_Lucl_t &r) {
       Put(r.body.meetingpointgot.status, "ok");
       Put(r.body.meetingpointgot.meetingpointid, "m1");
     },
     "<meetingpointgot status='ok'><meetingpointid>m1</meetingpointid></meetingpointgot>"},
    {"meetingpointhosted", lucl_MeetingPointHosted,
     [](msg_Lucl_t &r) {
       Put(r.body.meetingpointhosted.status, "ko");
       Put(r.body.meetingpointhosted.mode, "1");
       Put(r.body.meetingpointhosted.error, "e");
     },
     "<meetingpointhosted status='ko' mode='1'><error>e</error></meetingpointhosted>"},
    {"meetingpointattended", lucl_MeetingPointAttended,
     [](msg_Lucl_t &r) {
       auto &m = r.body.meetingpointattended;
       Put(m.status, "ok");
       Put(m.meetingpointid, "m");
       Put(m.uid, "u");
       Put(m.displayname, "d");
       Put(m.request, "q");
     },
     "<meetingpointattended status='ok'><meetingpointid>m</meetingpointid><uid>u</uid><displayname>d</displayname>"
     "<request>q</request></meetingpointattended>"},
    {"meetingpointcontrolled", lucl_MeetingPointControlled,
     [](msg_Lucl_t &r) {
       auto &m = r.body.meetingpointcontrolled;
       Put(m.status, "ok");
       Put(m.uid, "u");
       // The fill order does not matter. The renderer fixes the order of the elements, and action
       // comes before mode.
       Put(m.mode, "mo");
       Put(m.action, "ac");
     },
     "<meetingpointcontrolled status='ok'><uid>u</uid><action>ac</action><mode>mo</mode></meetingpointcontrolled>"},
    {"meetingpointrequested", lucl_MeetingPointRequested,
     [](msg_Lucl_t &r) {
       auto &m = r.body.meetingpointrequested;
       Put(m.status, "ok");
       Put(m.meetingpointid, "m");
       Put(m.request, "r");
       Put(m.uid, "u");
       Put(m.timestamp, "12");
       Put(m.displayname, "d");
       Put(m.error, "x");
     },
     "<meetingpointrequested status='ok'><meetingpointid>m</meetingpointid><request>r</request><uid>u</uid>"
     "<timestamp>12</timestamp><displayname>d</displayname><error>x</error></meetingpointrequested>"},
    {"meetingpointlist", lucl_MeetingPointList,
     [](msg_Lucl_t &r) {
       // Printed as len and also the number of uid entries to write, so it must match the slots
       // filled below.
       r.body.meetingpointlist.count = 2;
       Put(r.body.meetingpointlist.mpi, "mp");
       Put(r.body.meetingpointlist.uid[0], "a");
       Put(r.body.meetingpointlist.uid[1], "b");
     },
     "<meetingpointlist len='2' mpi='mp'><uid>a</uid><uid>b</uid></meetingpointlist>"},
    {"audioreceived", lucl_AudioReceived, nullptr, "<audioreceived/>"},
    {"videoreceived", lucl_VideoReceived, nullptr, "<videoreceived/>"},
    {"userregistered", lucl_UserRegistered,
     [](msg_Lucl_t &r) {
       r.body.userregistered.count = 4;
       // Selects the word used as the element text: 32 gives "alreadyregistered", and kVariants
       // shows 1 giving "dropped".
       r.body.userregistered.kind = 32;
     },
     "<userregistered len='4'>alreadyregistered</userregistered>"},
    {"rosterupdated", lucl_RosterUpdated,
     [](msg_Lucl_t &r) {
       r.body.rosterupdated.count = 5;
       r.body.rosterupdated.updated = 1;
     },
     "<rosterupdated len='5' updated='1'/>"},
    {"roster", lucl_Roster,
     [](msg_Lucl_t &r) {
       // Independent of count: len is printed as it stands, while count says how many uid slots
       // this record carries. Here 7 is printed beside a single entry.
       r.body.roster.len = 7;
       r.body.roster.count = 1;
       Put(r.body.roster.uid[0], "a");
       r.body.roster.presence[0] = 3;
     },
     "<roster len='7'><uid presence='3'>a</uid></roster>"},
    {"presenceupdate", lucl_PresenceUpdate,
     [](msg_Lucl_t &r) {
       // The presence updates reuse the roster body, but their XML has no len attribute.
       r.body.roster.count = 1;
       Put(r.body.roster.uid[0], "b");
       r.body.roster.presence[0] = 1;
     },
     "<presenceupdate><uid presence='1'>b</uid></presenceupdate>"},
    {"presenceburstupdate", lucl_PresenceBurstUpdate,
     [](msg_Lucl_t &r) {
       r.body.roster.count = 2;
       Put(r.body.roster.uid[0], "b");
       Put(r.body.roster.uid[1], "c");
       // Only the second presence is set. The first stays 0 from the zeroed record and is still
       // written out as presence='0'.
       r.body.roster.presence[1] = 2;
     },
     "<presenceburstupdate><uid presence='0'>b</uid><uid presence='2'>c</uid></presenceburstupdate>"},
    {"presencemessage", lucl_PresenceMessage,
     [](msg_Lucl_t &r) {
       r.body.presencemessage.id = 9;
       // The field is called "to" but comes out as the from attribute; messageack below does the
       // same.
       Put(r.body.presencemessage.to, "f");
       Put(r.body.presencemessage.message, "m");
     },
     "<presencemessage from='f' id='9'>m</presencemessage>"},
    {"stateupdate", lucl_StateUpdate,
     [](msg_Lucl_t &r) {
       Put(r.body.state.uid, "u");
       Put(r.body.state.state, "away");
     },
     "<stateupdate uid='u'>away</stateupdate>"},
    {"messageack", lucl_MessageAck,
     [](msg_Lucl_t &r) {
       r.body.messageack.id = 2;
       Put(r.body.messageack.to, "f");
       r.body.messageack.ack = 1;
     },
     "<messageack from='f' id='2'>1</messageack>"},
    {"acduserlist users", lucl_AcdUserList,
     [](msg_Lucl_t &r) {
       r.body.acduserlist.length = 1;
       r.body.acduserlist.entries = 1;
       Put(r.body.acduserlist.uid[0], "a");
       // Wider than 32 bits, so a renderer that narrowed the value would lose the leading digits.
       // The expected form is upper-case hex without a prefix.
       r.body.acduserlist.presence[0] = 0xABCDEF0123ull;
     },
     "<acduserlist len='1'><uid presence='ABCDEF0123'>a</uid></acduserlist>"},
    {"acdwaitinglist", lucl_AcdWaitingList,
     [](msg_Lucl_t &r) {
       r.body.acdwaitinglist.length = 1;
       r.body.acdwaitinglist.entries = 1;
       Put(r.body.acdwaitinglist.uid[0], "w");
       // Mask and value are rendered as upper-case hex too, so 0x1A becomes "1A" and not 26.
       r.body.acdwaitinglist.mask[0] = 0xF;
       r.body.acdwaitinglist.value[0] = 0x1A;
     },
     "<acdwaitinglist len='1'><uid mask='F' value='1A'>w</uid></acdwaitinglist>"},
    {"acdrequested", lucl_AcdRequested, [](msg_Lucl_t &r) { Put(r.body.acdtext.text, "t"); },
     "<acdrequested>t</acdrequested>"},
    {"acdcanceled", lucl_AcdCanceled, [](msg_Lucl_t &r) { Put(r.body.acdtext.text, "t"); },
     "<acdcanceled>t</acdcanceled>"},
    {"emergencycontact", lucl_EmergencyContact,
     [](msg_Lucl_t &r) {
       Put(r.body.emergencycontact.contact, "c");
       r.body.emergencycontact.status = 1;
     },
     "<emergencycontact status='1'>c</emergencycontact>"},
    {"blob part", lucl_Blob,
     [](msg_Lucl_t &r) {
       // Selects the type attribute, 4 giving "mediastats". Subtype 9 takes a different form
       // altogether; see "blob local" in kVariants.
       r.body.blob.subtype = 4;
       r.body.blob.total = 2;
       r.body.blob.current = 1;
       Put(r.body.blob.id, "id1");
       Put(r.body.blob.data, "QUJD");
     },
     "<blob total='2' current='1' type='mediastats' id='id1'>QUJD</blob>"},
    {"peripherals", lucl_Peripherals,
     [](msg_Lucl_t &r) {
       // The device lists are globals, so clear them first to keep the result independent of
       // anything written to them earlier.
       g_Cap = {};
       g_Play = {};
       g_Cams = {};
       g_Cap.count = 2;
       std::strcpy(g_Cap.entries[0].description, "Mic A");
       std::strcpy(g_Cap.entries[1].description, "Mic B");
       // An empty list still produces its element, as the self-closing audioplay.
       g_Play.count = 0;
       g_Cams.count = 1;
       std::strcpy(g_Cams.entries[0].name, "Cam");
       g_Cams.entries[0].maxWidth = 1280;
       g_Cams.entries[0].maxHeight = 720;
       // The last three numbers are the selected indices for capture, playback and camera. Capture
       // 1 marks "Mic B", camera 0 marks "Cam", and -1 means no selection.
       r.body.peripherals = {&g_Cap, &g_Play, &g_Cams, 1, -1, 0};
     },
     "<peripherals><audiocap><p id='0' selected='0'>Mic A</p><p id='1' selected='1'>Mic B</p></audiocap>"
     "<audioplay/><videocap><p id='0' selected='1' wmax='1280' hmax='720'>Cam</p></videocap></peripherals>"},
    {"getblobpart", lucl_GetBlobPart,
     [](msg_Lucl_t &r) {
       Put(r.body.blob.id, "b");
       // The same blob field that is printed as current in a blob status appears here as the part
       // attribute.
       r.body.blob.current = 3;
     },
     "<getblobpart id='b' part='3'/>"},
    {"connectevent", lucl_ConnectEvent,
     [](msg_Lucl_t &r) {
       r.body.connectevent.id = 4;
       Put(r.body.connectevent.text, "up");
     },
     "<connectevent id='4'>up</connectevent>"},
    {"netevent no sender", lucl_NetEvent,
     [](msg_Lucl_t &r) {
       r.body.netevent.id = 2;
       // -1 means no sender and drops the from attribute. It has to be set explicitly, because the
       // 0 left by zeroing is a real sender, as "netevent with sender" shows.
       r.body.netevent.from = -1;
     },
     "<netevent id='2'/>"},
    {"pluginmismatch", lucl_PluginMismatch, [](msg_Lucl_t &r) { Put(r.body.pluginmismatch.required, "9.7"); },
     "<pluginmismatch current='9.6.4436' required='9.7'/>"},
    {"audiotest", lucl_AudioTest, [](msg_Lucl_t &r) { r.body.audiotest.level = 42; }, "<audiotest>42</audiotest>"},
    {"selectedrtp", lucl_SelectedRTP,
     [](msg_Lucl_t &r) {
       // Divided by 1000 and cut off, not rounded: 25999 gives 25ms, where rounding would give 26.
       r.body.selectedrtp.rtt = 25999;
       Put(r.body.selectedrtp.url, "s1");
     },
     "<selectedrtp rtt='25ms' url='s1'/>"},
    {"vbpicloaded", lucl_VBPicLoaded, nullptr, "<vbpicloaded/>"},
    {"processwindowtitle", lucl_ProcessWindowTitle, [](msg_Lucl_t &r) { Put(r.body.processwindowtitle.title, "T"); },
     "<processwindowtitle>T</processwindowtitle>"},
    {"chatmessage", lucl_ChatMessage,
     [](msg_Lucl_t &r) {
       r.body.chatmessage.ts = 100;
       r.body.chatmessage.sender = 3;
       Put(r.body.chatmessage.cid, "c");
       Put(r.body.chatmessage.message, "hey");
     },
     "<chatmessage cid='c' from='3' ts='100'>hey</chatmessage>"},
    {"chatroomdetails", lucl_ChatRoomDetails,
     [](msg_Lucl_t &r) {
       auto &c = r.body.chatroomdetails;
       c.ts = 5;
       Put(c.cid, "c");
       Put(c.mid, "m");
       // Three slots, of which only the first and third are filled. The count is not printed; it
       // bounds the walk over the slots.
       c.participantCount = 3;
       c.current = 1;
       c.total = 2;
       c.unread = 7;
       c.totalmsg = 300;
       c.metadata = strdup("meta");
       // calloc leaves slot 1 as an empty string, and the expected XML skips it instead of writing
       // an empty p element. The 128 is the slot size in the field's type, so the two must agree.
       auto *parts = static_cast<char(*)[128]>(std::calloc(3, 128));
       std::strcpy(parts[0], "p0");
       std::strcpy(parts[2], "p2");
       c.participants = parts;
     },
     "<chatroomdetails cid='c' mid='m' ts='5' current='1' total='2' totalmsg='300' unread='7'>"
     "<metadata>meta</metadata><p>p0</p><p>p2</p></chatroomdetails>"},
    {"chathistory", lucl_ChatHistory,
     [](msg_Lucl_t &r) {
       auto &c = r.body.chathistory;
       c.ts = 1;
       c.sender = 2;
       c.current = 3;
       c.total = 4;
       Put(c.cid, "c");
       Put(c.message, "m");
     },
     "<chathistory cid='c' from='2' ts='1' current='3' total='4'>m</chathistory>"},
};

// Renders one row: zero the record, set the defaults, run the filler, then convert. The filler
// runs last, so it can override anything set before it, and fields it leaves alone are zero or
// empty.
std::string Render(const std::function<void(msg_Lucl_t &)> &fill, int type) {
  msg_Lucl_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = type;
  rec.uniqId = -1;
  if (fill) fill(rec);
  std::string out;
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
  // failure the caller still compares whatever text was produced.
  EXPECT_EQ(xml2string(out, &rec), 0);
  return out;
}

// Checks each row's XML, then checks that the table itself is complete by walking all types and
// requiring an example for each one flagged as a status.
TEST(Xml2Char, EveryStatusType) {
  std::set<int> seen;
  for (const auto &c : kStatuses) {
    // Adds the row's name to any failure raised inside Render, which would otherwise not say which
    // row was running.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.fill, c.type), c.xml);
    seen.insert(c.type);
  }
  for (int t = 0; t < lucl_XmlTypeCount; ++t) {
    // The kinds are bit flags, so test the bit and not equality: a type that also carries other
    // flags still needs an example.
    if (lucl_XmlTypeKind[t] & LUCL_STS) {
      EXPECT_TRUE(seen.count(t)) << "no example for " << lucl_XmlTypeTable[t];
    }
  }
}

// Further branches of types that already have a row in kStatuses: optional parts left out, other
// meanings of a shared field, and out-of-range indices. These rows do not count towards the
// coverage check.
const RenderCase kVariants[] = {
    {"verifieduser ko with details", lucl_VerifiedUser,
     [](msg_Lucl_t &r) {
       // 2 renders as "ko", which brings in the error element with the code. The next row shows
       // that empty details drop only that attribute.
       r.body.verifieduser.value = 2;
       r.body.verifieduser.code = 29;
       Put(r.body.verifieduser.details, "Invalid token");
     },
     "<verifieduser>ko<error code='29' details='Invalid token'/></verifieduser>"},
    {"verifieduser ko without details", lucl_VerifiedUser,
     [](msg_Lucl_t &r) {
       r.body.verifieduser.value = 2;
       r.body.verifieduser.code = 3;
     },
     "<verifieduser>ko<error code='3'/></verifieduser>"},
    {"createdcall outgoing has no ref", lucl_CreatedCall,
     [](msg_Lucl_t &r) {
       r.body.createdcall.callId = 1;
       Put(r.body.createdcall.remote, "sip:0123456789012345678901234");
       // 1 means outgoing. The address runs past offset 20, yet no ref is expected. The empty
       // sipcallid is dropped as well, while displayname stays as an empty attribute.
       r.body.createdcall.direction = 1;
     },
     "<createdcall direction='out' id='1' displayname=''/>"},
    {"blob local", lucl_Blob,
     [](msg_Lucl_t &r) {
       // The local form replaces the data with the word "local" and leaves out both type and id,
       // even though an id is set.
       r.body.blob.subtype = 9;
       Put(r.body.blob.id, "x");
     },
     "<blob total='0' current='0'>local</blob>"},
    {"acduserlist queue", lucl_AcdUserList,
     [](msg_Lucl_t &r) {
       // With a queue set, length moves to the queue element. The outer len comes from entries,
       // which is still 0 here.
       r.body.acduserlist.length = 3;
       r.body.acduserlist.queue = 2;
     },
     "<acduserlist len='0'><queue len='3'>2</queue></acduserlist>"},
    {"netevent with sender", lucl_NetEvent,
     [](msg_Lucl_t &r) {
       r.body.netevent.id = 2;
       r.body.netevent.from = 0;
     },
     "<netevent id='2' from='0'/>"},
    {"userregistered other kind", lucl_UserRegistered, [](msg_Lucl_t &r) { r.body.userregistered.kind = 1; },
     "<userregistered len='0'>dropped</userregistered>"},
    {"statuscall reason out of range", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Call;
       r.body.statuscall.value = lucl_Terminated;
       // Past the end of the reason words, so it must come out as "unknown" and not index beyond
       // them. The empty text also means no sipcallid element.
       r.body.statuscall.detail = 57;
     },
     "<statuscall id='0'><call>terminated</call><reason>unknown</reason></statuscall>"},
    {"statuscall peerdisconnected uid", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Call;
       r.body.statuscall.value = lucl_PeerDisconnected;
       // For this value the text is the uid of the peer, not a sipcallid.
       Put(r.body.statuscall.text, "u1");
     },
     "<statuscall id='0'><call>peerdisconnected</call><uid>u1</uid></statuscall>"},
    {"statuscall record bookmark", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Record;
       r.body.statuscall.value = lucl_Bookmark;
       // Record rows give the text three meanings by value: a ts for bookmark, a reason for stop
       // and a filename for start.
       Put(r.body.statuscall.text, "17");
     },
     "<statuscall id='0'><record>bookmark</record><ts>17</ts></statuscall>"},
    {"statuscall record stop", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Record;
       r.body.statuscall.value = lucl_Stop;
       Put(r.body.statuscall.text, "full");
     },
     "<statuscall id='0'><record>stop</record><reason>full</reason></statuscall>"},
    {"statuscall record start", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Record;
       r.body.statuscall.value = lucl_Start;
       Put(r.body.statuscall.text, "a.rec");
     },
     "<statuscall id='0'><record>start</record><filename>a.rec</filename></statuscall>"},
    {"statuscall share_remote start pid", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_ShareRemote;
       r.body.statuscall.value = lucl_Start;
       r.body.statuscall.pid = 2;
     },
     "<statuscall id='0'><share_remote>start</share_remote><pid>2</pid></statuscall>"},
    {"statuscall share_remote stop without pid", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_ShareRemote;
       r.body.statuscall.value = lucl_Stop;
       // -1 leaves the pid element out. 0 would not do, since it is a usable participant number,
       // as the conference list row shows.
       r.body.statuscall.pid = -1;
     },
     "<statuscall id='0'><share_remote>stop</share_remote></statuscall>"},
    {"statuscall share_remote startrac", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_ShareRemote;
       r.body.statuscall.value = lucl_StartRAC;
       // For startrac the text is written as dn and the uid comes from its own field. The pid
       // stays 0 but is not rendered for this value.
       Put(r.body.statuscall.text, "Ann");
       Put(r.body.statuscall.uid, "u2");
     },
     "<statuscall id='0'><share_remote>startrac</share_remote><dn>Ann</dn><uid>u2</uid></statuscall>"},
    {"statuscall share_list", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.callId = 2;
       r.body.statuscall.node = lucl_ShareList;
       // itemCount is the nitems total, while count is the index of the single app in this record.
       r.body.statuscall.itemCount = 3;
       r.body.statuscall.count = 1;
       // Rendered as lower-case hex with a 0x prefix, unlike the bare upper-case hex of the acd
       // lists.
       r.body.statuscall.windowHandle = 0x1f2e;
       Put(r.body.statuscall.text, "Editor");
     },
     "<statuscall id='2'><share_list nitems='3'><app id='0x1f2e' index='1'>Editor</app></share_list></statuscall>"},
    {"statuscall conference list", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       auto &s = r.body.statuscall;
       s.node = lucl_Conference;
       s.value = lucl_List;
       s.host = 1;
       s.pid = 0;
       s.count = 2;
       // The list value walks the participants twice: first for id, name and uid, then for the
       // flags in a status block. The second entry has an empty name and uid, so only its id
       // appears in the first block.
       s.participants = HeapParticipants({Participant(0, "Al", "u0", false, true, true, false),
                                          Participant(1, "", "", true, false, false, true)});
     },
     "<statuscall id='0'><conference><host>1</host><mypid>0</mypid><list><p><id>0</id><n>Al</n><uid>u0</uid></p>"
     "<p><id>1</id></p></list><status><p><id>0</id><deaf>false</deaf><mute>true</mute><video>true</video>"
     "<lockas>false</lockas></p><p><id>1</id><deaf>true</deaf><mute>false</mute><video>false</video>"
     "<lockas>true</lockas></p></status></conference></statuscall>"},
    {"statuscall conference status", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       auto &s = r.body.statuscall;
       s.node = lucl_Conference;
       s.value = lucl_ValueStatus;
       // count is left at 0 and one participant is still expected, so this value renders a single
       // entry without consulting count.
       s.participants = HeapParticipants({Participant(4, "x", "y", true, true, true, true)});
     },
     "<statuscall id='0'><conference><status><p><id>4</id><deaf>true</deaf><mute>true</mute><video>true</video>"
     "<lockas>true</lockas></p></status></conference></statuscall>"},
    {"statuscall conference floor", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       auto &s = r.body.statuscall;
       s.node = lucl_Conference;
       s.value = lucl_Floor;
       // Six fixed slots, with negative ones skipped and the order kept. Participant 0 is valid,
       // so the output is 2, 0, 5.
       int floor[6] = {2, -1, 0, -1, -1, 5};
       std::memcpy(s.ints, floor, sizeof floor);
     },
     "<statuscall id='0'><conference><floor><p>2</p><p>0</p><p>5</p></floor></conference></statuscall>"},
    {"statuscall conference other value", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_Conference;
       // A value with no conference form drops the whole conference element and leaves an empty
       // statuscall.
       r.body.statuscall.value = lucl_Mute;
     },
     "<statuscall id='0'/>"},
    {"statuscall windowsize", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       auto &s = r.body.statuscall;
       s.node = lucl_WindowSize;
       s.value = lucl_Wide;
       // Displayed width and height, then decoded width and height; the last two slots are not
       // printed. The size word comes from the value, not from these numbers.
       int v[6] = {640, 360, 1280, 720, 0, 0};
       std::memcpy(s.ints, v, sizeof v);
     },
     "<statuscall id='0'><displayedwidth>640</displayedwidth><displayedheight>360</displayedheight>"
     "<decodedwidth>1280</decodedwidth><decodedheight>720</decodedheight><size>wide</size></statuscall>"},
    {"statuscall datachannel", lucl_StatusCall, [](msg_Lucl_t &r) { r.body.statuscall.node = lucl_DataChannel; },
     "<statuscall id='0'><datachannel status='ok'/></statuscall>"},
    {"statuscall inbandpicstatus ok", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_InbandPicStatus;
       r.body.statuscall.value = lucl_OK;
       // For this node count is the length and detail the number received. With KO, as in the next
       // row, detail is an error index instead and received disappears.
       r.body.statuscall.count = 100;
       r.body.statuscall.detail = 100;
     },
     "<statuscall id='0'><inbandpicstatus length='100' received='100'/></statuscall>"},
    {"statuscall inbandpicstatus overflow", lucl_StatusCall,
     [](msg_Lucl_t &r) {
       r.body.statuscall.node = lucl_InbandPicStatus;
       r.body.statuscall.value = lucl_KO;
       r.body.statuscall.detail = 2;
     },
     "<statuscall id='0'><inbandpicstatus length='0' error='overflow'/></statuscall>"},
    {"status with out-of-range indices", lucl_Status,
     [](msg_Lucl_t &r) {
       // Indices too large or negative must produce the placeholder words and never reach outside
       // the tables.
       r.body.status.node = 999;
       r.body.status.value = -4;
     },
     "<status><unrecognized>undefined</unrecognized></status>"},
    {"control characters stay in the XML", lucl_InbandReceived,
     [](msg_Lucl_t &r) { Put(r.body.inbandreceived.message, "a\"b\\c\td\ne\x01"); },
     "<inbandreceived>a&quot;b\\c\td\ne\x01</inbandreceived>"},
};

// The same comparison as EveryStatusType, without the coverage check.
TEST(Xml2Char, Variants) {
  for (const auto &c : kVariants) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.fill, c.type), c.xml);
  }
}

TEST(Xml2Char, CommandsAndUnknownTypesHaveNoRendering) {
  // Besides named types with no status rendering, this tries one number far above the range and
  // one below zero. The int{} casts give the list a single element type.
  for (int type : {int{lucl_CloseDriver}, int{lucl_CreateCall}, int{lucl_XmlDefault}, 500, -1}) {
    SCOPED_TRACE(type);
    msg_Lucl_t rec{};
    rec.type = type;
    // A known text in the buffer shows that a refused type writes nothing, not even an empty
    // string.
    char out[16] = "untouched";
    EXPECT_EQ(xml2char(out, sizeof out, &rec), -1);
    EXPECT_STREQ(out, "untouched");
  }
}

// The largest statuses (peripherals, conference lists) run past the 8,200-byte buffer the
// status path was sized for: the bounded form refuses, the growing form renders it whole.
TEST(Xml2Char, OversizeRendering) {
  msg_Lucl_t rec{};
  rec.type = lucl_InbandReceived;
  // The raw text would fit the 8200-byte buffer below; only escaping takes it to 40,000 bytes. A
  // size check made before escaping would therefore miss it.
  std::string text(8000, '&');  // each one becomes "&amp;"
  Put(rec.body.inbandreceived.message, text);
  char small[8200];
  // Marks the buffer so the check after the call can tell that a refusal did not start writing at
  // its front.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(xml2char(small, sizeof small, &rec), -1);
  EXPECT_EQ(small[0], 'x');
  std::string out;
  ASSERT_EQ(xml2string(out, &rec), 0);
  EXPECT_EQ(out.size(), std::string("<inbandreceived></inbandreceived>").size() + 8000 * 5);

  msg_Lucl_t fits{};
  fits.type = lucl_Error;
  fits.body.error.code = 5;
  char buf[13];  // "<error>5</error>" needs 17
  EXPECT_EQ(xml2char(buf, sizeof buf, &fits), -1);
  // 16 characters plus the NUL, the smallest buffer that may succeed. It guards against a limit
  // that is off by one in the strict direction.
  char exact[17];
  EXPECT_EQ(xml2char(exact, sizeof exact, &fits), 0);
  EXPECT_STREQ(exact, "<error>5</error>");
}

// A field that a writer elsewhere cut in the middle of a character loses that half
// character: the page's JSON reader refuses invalid UTF-8. Names are escaped once.
TEST(Xml2Char, TextsLeaveWholeCharactersOnly) {
  msg_Lucl_t rec{};
  rec.type = lucl_Set;
  rec.body.set.attribute = lucl_Attribute_Displayname;
  std::string name;
  for (int i = 0; i < 63; ++i) name += "\xC3\xA9";
  name += "x\xC3";  // 128 bytes, no NUL, ending in a lead byte without its continuation
  // Copies the full field width without a NUL, so name must be at least as long as the field. Put
  // cannot be used here, as it insists on room for the terminator.
  std::memcpy(rec.body.set.value, name.data(), sizeof rec.body.set.value);
  std::string out;
  ASSERT_EQ(xml2string(out, &rec), 0);
  // 127 bytes remain: 63 two-byte characters and the "x". Only the lone lead byte is dropped.
  EXPECT_EQ(out, "<set displayname='" + name.substr(0, 127) + "'/>");
  msg_Lucl_t amp{};
  amp.type = lucl_Set;
  amp.body.set.attribute = lucl_Attribute_Displayname;
  std::strcpy(amp.body.set.value, "Tom & Jerry");
  // The string still holds the previous result, so the exact match below also shows that
  // xml2string replaces the contents and does not append.
  ASSERT_EQ(xml2string(out, &amp), 0);
  EXPECT_EQ(out, "<set displayname='Tom &amp; Jerry'/>");
}

// A field filled without its NUL never makes the renderer read past the field.
TEST(Xml2Char, UnterminatedFieldIsBounded) {
  msg_Lucl_t rec{};
  rec.type = lucl_Set;
  rec.body.set.attribute = lucl_Attribute_Displayname;
  // Fills every byte of the field, leaving no terminator inside it.
  std::memset(rec.body.set.value, 'v', sizeof rec.body.set.value);
  // Puts a different letter right after the set body, where zeroed bytes would otherwise stop an
  // overrun unnoticed. Any read past the field would then show up as "w". The record must extend
  // at least 64 bytes beyond this body.
  std::memset(reinterpret_cast<char *>(&rec.body.set) + sizeof(lucl_Set_t), 'w', 64);
  std::string out;
  ASSERT_EQ(xml2string(out, &rec), 0);
  EXPECT_EQ(out, "<set displayname='" + std::string(128, 'v') + "'/>");
}

}  // namespace

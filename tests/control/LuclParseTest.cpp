// char2xml: one example per command type, the failure rows, and the lookup rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "app/LogStore.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

namespace {

// Feeds command texts to char2xml and checks the record it fills. Two tables of ParseCase drive
// the successful parses: kCommands holds an example of each command type and is checked against
// the vocabulary's own table, while kMore holds rules about precedence, defaults and absent parts.
// Each text goes through Parsed, which fills the record with 0xAB first, so a field the parser did
// not write is recognised by kUnwritten. The remaining tests cover refused texts, the small string
// helpers, the masking of secrets, entities and the cutting of long texts.
struct ParseCase {
  const char *name;
  std::string xml;
  int type;
  // May be null only in kCommands, whose loop tests for it. The loop over kMore calls it directly,
  // and calling an empty std::function throws.
  std::function<void(const msg_Lucl_t &)> check;
};

// Parses into a record filled with 0xAB, so fields the parser leaves alone stay visible.
struct Parsed {
  msg_Lucl_t rec;
  int result;
  explicit Parsed(const std::string &xml) {
    std::memset(&rec, 0xAB, sizeof rec);
    // Set after the fill so that tests can see that the parser leaves uniqId alone, both when it
    // succeeds and when it fails.
    rec.uniqId = 1;
    result = char2xml(&rec, xml.c_str());
  }
  ~Parsed() {
    // The result is tested first, because after a failed parse the other fields may still hold the
    // fill pattern and the header pointer would be garbage. On success these two share commands
    // own an allocated header, or null if none was given.
    if (result == 0 && rec.type == lucl_ControlCall && rec.body.controlcall.node == lucl_ShareRemote &&
        (rec.body.controlcall.value == lucl_LoadURL || rec.body.controlcall.value == lucl_SaveURL)) {
      std::free(rec.body.controlcall.ptr.header);
    }
  }
};

// An int whose four bytes are all 0xAB, which is -1414812757. It fits fields of int size only;
// single bytes are compared with 0xAB.
constexpr int kUnwritten = static_cast<int>(0xABABABABu);

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A new command type needs a row here, since the test below looks for each type that is marked as
// a command. Rows with a null check are for commands where only the type is tested.
const ParseCase kCommands[] = {
    {"poll", "<poll/>", lucl_Poll, nullptr},
    {"reset", "<reset/>", lucl_Reset, nullptr},
    {"closedriver", "<closedriver/>", lucl_CloseDriver, nullptr},
    {"get", "<get type='sid'/>", lucl_Get, [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.get.attribute, 19); }},
    {"connect", "<connect hap='k1' port='8443' ssl='1' core='7' jwt='a.b.c'/>", lucl_Connect,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.connect.hap, "k1");
       EXPECT_EQ(r.body.connect.port, 8443);
       EXPECT_EQ(r.body.connect.ssl, 1);
       EXPECT_EQ(r.body.connect.core, 7);
       EXPECT_STREQ(r.body.connect.jwt, "a.b.c");
     }},
    {"verifyuser", "<verifyuser urlreferer='u' token='t' type='y' suffix='s' plugin='p' updater='d'/>",
     lucl_VerifyUser,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.verifyuser.urlreferer, "u");
       EXPECT_STREQ(r.body.verifyuser.token, "t");
       EXPECT_STREQ(r.body.verifyuser.type, "y");
       EXPECT_STREQ(r.body.verifyuser.suffix, "s");
       EXPECT_STREQ(r.body.verifyuser.plugin, "p");
       EXPECT_STREQ(r.body.verifyuser.updater, "d");
     }},
    {"registeruserjwt 40-char plugin keeps 31",
     "<registeruserjwt jwt='j' plugin='" + Repeat('p', 40) + "' updater='up'/>", lucl_RegisterUserJWT,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.registeruserjwt.jwt, "j");
       // Of the 40 characters 31 are kept, followed by the terminator. An overlong attribute is
       // cut and does not fail the command.
       EXPECT_EQ(std::string(r.body.registeruserjwt.plugin), Repeat('p', 31));
       EXPECT_STREQ(r.body.registeruserjwt.updater, "up");
     }},
    {"coredump", "<coredump/>", lucl_CoreDump, nullptr},
    {"coredumpjs", "<coredumpjs/>", lucl_CoreDumpJS, nullptr},
    {"coredumptext", "<coredumptext/>", lucl_CoreDumpText, nullptr},
    {"coredumpmedia", "<coredumpmedia/>", lucl_CoreDumpMedia, nullptr},
    {"coredumpmediatext", "<coredumpmediatext/>", lucl_CoreDumpMediaText, nullptr},
    {"checkcloudconnection", "<checkcloudconnection/>", lucl_CheckCloudConnection, nullptr},
    {"logerrorstring", "<logerrorstring dest='3'>boom</logerrorstring>", lucl_LogErrorString,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.logerrorstring.dest, 3);
       EXPECT_STREQ(r.body.logerrorstring.message, "boom");
     }},
    {"set icemode and ua reads ua", "<set icemode='1' ua='agent'/>", lucl_Set,
     [](const msg_Lucl_t &r) {
       // One command carries one attribute: ua is taken although icemode stands before it, so the
       // choice does not follow the order in the text.
       EXPECT_EQ(r.body.set.attribute, lucl_Attribute_UA);
       EXPECT_STREQ(r.body.set.value, "agent");
     }},
    {"createcall", "<createcall uid='bob' type='host' displayname='Bob'/>", lucl_CreateCall,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.createcall.uid, "bob");
       EXPECT_STREQ(r.body.createcall.type, "host");
       EXPECT_STREQ(r.body.createcall.displayname, "Bob");
       // The text has no flag attribute, so the 1 is put there by the parser.
       EXPECT_EQ(r.body.createcall.flag, 1);
     }},
    {"controlcall sound mute", "<controlcall id='4'><sound>mute</sound></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.controlcall.callId, 4);
       // The child element's name gives the node and its text gives the value, each as a number
       // from the vocabulary: sound is 10 and mute is 14.
       EXPECT_EQ(r.body.controlcall.node, 10);
       EXPECT_EQ(r.body.controlcall.value, 14);
       // Sound takes no parameter and the parser does not clear the field, so code that reads
       // param must look at the node first.
       EXPECT_EQ(r.body.controlcall.param, kUnwritten);
     }},
    {"sendinband", "<sendinband>hello peer</sendinband>", lucl_SendInband,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.sendinband.message, "hello peer"); }},
    {"getmeetingpoint", "<getmeetingpoint><meetingpointid>m1</meetingpointid></getmeetingpoint>",
     lucl_GetMeetingPoint, [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.getmeetingpoint.meetingpointid, "m1"); }},
    {"hostmeetingpoint mode cut to 3", "<hostmeetingpoint mode='abcdef'><meetingpointid>m2</meetingpointid></hostmeetingpoint>",
     lucl_HostMeetingPoint,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.hostmeetingpoint.meetingpointid, "m2");
       // The mode holds three characters; the rest of "abcdef" is dropped without an error.
       EXPECT_STREQ(r.body.hostmeetingpoint.mode, "abc");
     }},
    {"attendmeetingpoint", "<attendmeetingpoint><meetingpointid>m3</meetingpointid><host>h</host></attendmeetingpoint>",
     lucl_AttendMeetingPoint,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.attendmeetingpoint.meetingpointid, "m3");
       EXPECT_STREQ(r.body.attendmeetingpoint.host, "h");
     }},
    {"controlmeetingpoint",
     "<controlmeetingpoint><meetingpointid>m4</meetingpointid><action>accept</action><uid>u9</uid></controlmeetingpoint>",
     lucl_ControlMeetingPoint,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.controlmeetingpoint.meetingpointid, "m4");
       EXPECT_STREQ(r.body.controlmeetingpoint.action, "accept");
       EXPECT_STREQ(r.body.controlmeetingpoint.uid, "u9");
     }},
    {"rosteradd 12 children keeps 10, skips empty",
     "<rosteradd><u presence='2'>a</u><u/><u>b</u><u>c</u><u>d</u><u>e</u><u>f</u><u>g</u><u>h</u><u>i</u>"
     "<u>j</u><u>k</u><u>l</u></rosteradd>",
     lucl_RosterAdd,
     [](const msg_Lucl_t &r) {
       // The list has twelve filled children and one empty one. The empty one uses no slot, so b
       // lands in slot 1 and j in slot 9, and then k and l are dropped because ten is the limit.
       EXPECT_EQ(r.body.roster.count, 10);
       EXPECT_STREQ(r.body.roster.uid[0], "a");
       EXPECT_EQ(r.body.roster.presence[0], 2);
       EXPECT_STREQ(r.body.roster.uid[1], "b");
       // A child without a presence attribute leaves its slot unwritten, so a missing presence is
       // not the same as 0.
       EXPECT_EQ(r.body.roster.presence[1], kUnwritten);
       EXPECT_STREQ(r.body.roster.uid[9], "j");
       EXPECT_EQ(r.body.roster.len, kUnwritten);
     }},
    {"rosterremove", "<rosterremove><u>x</u></rosterremove>", lucl_RosterRemove,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.roster.count, 1);
       EXPECT_STREQ(r.body.roster.uid[0], "x");
     }},
    {"rosterclear", "<rosterclear/>", lucl_RosterClear, nullptr},
    {"rosterget", "<rosterget/>", lucl_RosterGet, nullptr},
    {"presenceset 300 cut to 8 bits", "<presenceset>300</presenceset>", lucl_PresenceSet,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.presenceset.presence, 44); }},
    {"presenceget", "<presenceget><u>p1</u><u>p2</u></presenceget>", lucl_PresenceGet,
     [](const msg_Lucl_t &r) {
       // The query fills the same roster body as rosteradd and rosterremove. The row above shows a
       // different rule: 300 is cut to eight bits, 300 - 256 = 44.
       EXPECT_EQ(r.body.roster.count, 2);
       EXPECT_STREQ(r.body.roster.uid[1], "p2");
     }},
    {"presencemessage", "<presencemessage id='5' to='ann'>hi</presencemessage>", lucl_PresenceMessage,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.presencemessage.id, 5);
       EXPECT_STREQ(r.body.presencemessage.to, "ann");
       EXPECT_STREQ(r.body.presencemessage.message, "hi");
     }},
    {"mpimessage 9000 chars keeps 8192", "<mpimessage to='mp'>" + Repeat('m', 9000) + "</mpimessage>", lucl_MPIMessage,
     [](const msg_Lucl_t &r) {
       // A missing id is written as 0 here, unlike fields that are left untouched when their
       // attribute is absent.
       EXPECT_EQ(r.body.presencemessage.id, 0);
       // The message is cut from 9000 to 8192 characters, and the command still succeeds.
       EXPECT_EQ(std::strlen(r.body.presencemessage.message), 8192u);
     }},
    {"stateset", "<stateset>busy</stateset>", lucl_StateSet,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.state.state, "busy"); }},
    {"stateget", "<stateget>u1</stateget>", lucl_StateGet,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.stateget.uid, "u1"); }},
    {"messageack", "<messageack id='8' to='z'>1</messageack>", lucl_MessageAck,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.messageack.id, 8);
       EXPECT_STREQ(r.body.messageack.to, "z");
       EXPECT_EQ(r.body.messageack.ack, 1);
     }},
    {"acdpresenceset", "<acdpresenceset>ff00000000</acdpresenceset>", lucl_AcdPresenceSet,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.acdpresenceset.mask, 0xff00000000ull); }},
    {"acdpriorityset", "<acdpriorityset>3</acdpriorityset>", lucl_AcdPrioritySet,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.acdpriorityset.priority, 3); }},
    {"acdgetsingleuser", "<acdgetsingleuser><value>10</value><mask>1f</mask></acdgetsingleuser>",
     lucl_AcdGetSingleUser,
     [](const msg_Lucl_t &r) {
       // Both numbers are read as hexadecimal without a prefix, so "10" means 16 and "1f" means
       // 31.
       EXPECT_EQ(r.body.acdgetuser.value, 0x10u);
       EXPECT_EQ(r.body.acdgetuser.mask, 0x1fu);
     }},
    {"acdgetuserlist mask with 0x", "<acdgetuserlist><mask>0x1F</mask></acdgetuserlist>", lucl_AcdGetUserList,
     [](const msg_Lucl_t &r) {
       // The missing value element gives 0, and the mask in this row shows that a leading 0x is
       // accepted too.
       EXPECT_EQ(r.body.acdgetuser.value, 0u);
       EXPECT_EQ(r.body.acdgetuser.mask, 0x1fu);
     }},
    {"acdcancel", "<acdcancel/>", lucl_AcdCancel, nullptr},
    {"acdgetwaitinglist", "<acdgetwaitinglist/>", lucl_AcdGetWaitingList, nullptr},
    {"acdaccept", "<acdaccept>w1</acdaccept>", lucl_AcdAccept,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.acduid.uid, "w1"); }},
    {"acddecline", "<acddecline>w2</acddecline>", lucl_AcdDecline,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.acduid.uid, "w2"); }},
    {"emergencycontact", "<emergencycontact status='2'>c1</emergencycontact>", lucl_EmergencyContact,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.emergencycontact.contact, "c1");
       EXPECT_EQ(r.body.emergencycontact.status, 2);
     }},
    {"toast", "<toast/>", lucl_Toast, nullptr},
    {"cleartoasts", "<cleartoasts/>", lucl_ClearToasts, nullptr},
    {"blob without current", "<blob type='avatar' total='3' id='b1'>AAAA</blob>", lucl_Blob,
     [](const msg_Lucl_t &r) {
       // The type word is turned into a number, 6 for avatar. An unknown word or a missing type
       // fails the command, as the failure rows show.
       EXPECT_EQ(r.body.blob.subtype, 6);
       EXPECT_EQ(r.body.blob.total, 3);
       // With no current attribute the field stays unwritten, although total and id next to it are
       // filled.
       EXPECT_EQ(r.body.blob.current, kUnwritten);
       EXPECT_STREQ(r.body.blob.id, "b1");
       EXPECT_STREQ(r.body.blob.data, "AAAA");
     }},
    {"getperipherals", "<getperipherals/>", lucl_GetPeripherals, nullptr},
    {"setperipherals", "<setperipherals><audiocap>2</audiocap><videocap>0</videocap></setperipherals>",
     lucl_SetPeripherals,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.peripherals.audioCapIndex, 2);
       // A device that is not named becomes -1, because 0 is a valid index, as videocap shows.
       EXPECT_EQ(r.body.peripherals.audioPlayIndex, -1);
       EXPECT_EQ(r.body.peripherals.videoCapIndex, 0);
     }},
    {"setgeometry five numbers", "<setgeometry id='2'>1,2,3,4,5</setgeometry>", lucl_SetGeometry,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.setgeometry.id, 2);
       EXPECT_EQ(r.body.setgeometry.v[0], 1);
       // Four numbers are needed and kept; the fifth is ignored. Three numbers would fail the
       // command.
       EXPECT_EQ(r.body.setgeometry.v[3], 4);
     }},
    {"getblobpart", "<getblobpart id='b2' part='7'/>", lucl_GetBlobPart,
     [](const msg_Lucl_t &r) {
       // The part number shares the field that a blob command uses for current, and subtype is not
       // written for this command.
       EXPECT_EQ(r.body.blob.current, 7);
       EXPECT_STREQ(r.body.blob.id, "b2");
       EXPECT_EQ(r.body.blob.subtype, kUnwritten);
     }},
    {"openexplorer", "<openexplorer>/tmp/x</openexplorer>", lucl_OpenExplorer,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.openexplorer.path, "/tmp/x"); }},
    {"seticon", "<seticon><url>https://h/i.png</url><header>Authorization: Bearer x</header></seticon>",
     lucl_SetIcon,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.seticon.url, "https://h/i.png");
       EXPECT_STREQ(r.body.seticon.header, "Authorization: Bearer x");
     }},
    {"editpicture", "<editpicture/>", lucl_EditPicture, nullptr},
    {"localization", "<localization id='6'>VIDEO OFF</localization>", lucl_Localization,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.localization.id, 6);
       EXPECT_STREQ(r.body.localization.text, "VIDEO OFF");
     }},
    {"translatorui", "<translatorui font='large' height='20' to='3000' dn='true'>#a,#b,c,d,e,f,#10,ffffff</translatorui>",
     lucl_TranslatorUI,
     [](const msg_Lucl_t &r) {
       // The word large becomes 18, and small becomes 12 in the second table.
       EXPECT_EQ(r.body.translatorui.font, 18);
       EXPECT_EQ(r.body.translatorui.height, 20);
       EXPECT_EQ(r.body.translatorui.timeout, 3000);
       EXPECT_EQ(r.body.translatorui.names, 1);
       // The eight colours are hexadecimal with or without '#', so "#a" is 10 and "#10" is 16.
       EXPECT_EQ(r.body.translatorui.colours[0], 0xAu);
       EXPECT_EQ(r.body.translatorui.colours[6], 0x10u);
       EXPECT_EQ(r.body.translatorui.colours[7], 0xFFFFFFu);
     }},
    {"audiotest startnoui", "<audiotest>startnoui</audiotest>", lucl_AudioTest,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.audiotest.mode, 2); }},
    {"wbparams", "<wbparams/>", lucl_WBParams, nullptr},
    {"screenshareparams", "<screenshareparams rac='1' fps='10'/>", lucl_ScreenShareParams,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.screenshareparams.rac, 1);
       // Attributes that are absent become -1, which keeps "not given" apart from a given 0.
       EXPECT_EQ(r.body.screenshareparams.brfactor, -1);
       EXPECT_EQ(r.body.screenshareparams.fps, 10);
       EXPECT_EQ(r.body.screenshareparams.overshoot, -1);
     }},
    {"vbparams", "<vbparams blur='50' speed='2'/>", lucl_VBParams,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.vbparams.blur, 50);
       EXPECT_EQ(r.body.vbparams.beauty, -1);
       EXPECT_EQ(r.body.vbparams.speed, 2);
     }},
    {"swapfathers", "<swapfathers/>", lucl_SwapFathers, nullptr},
    {"videopreview", "<videopreview/>", lucl_VideoPreview, nullptr},
    {"callwindowposition", "<callwindowposition height='300' xoffset='-5' force='1'/>", lucl_CallWindowPosition,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.callwindowposition.height, 300);
       EXPECT_EQ(r.body.callwindowposition.xoffset, -5);
       // Here an absent offset becomes 0 and not -1, since negative offsets such as the -5 above
       // are real values.
       EXPECT_EQ(r.body.callwindowposition.yoffset, 0);
       EXPECT_EQ(r.body.callwindowposition.force, 1);
     }},
    {"lockonwindow", "<lockonwindow x='1' y='2' w='3' h='4'/>", lucl_LockOnWindow,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.lockonwindow.x, 1);
       EXPECT_EQ(r.body.lockonwindow.h, 4);
     }},
    {"setlockonwindow", "<setlockonwindow h='9'>Browser*</setlockonwindow>", lucl_SetLockOnWindow,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.setlockonwindow.h, 9);
       EXPECT_STREQ(r.body.setlockonwindow.pattern, "Browser*");
     }},
    {"startprocess", "<startprocess share='1'>app</startprocess>", lucl_StartProcess,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.startprocess.share, 1);
       EXPECT_STREQ(r.body.startprocess.command, "app");
     }},
    {"stopprocess", "<stopprocess/>", lucl_StopProcess, nullptr},
    {"getchatroom mid", "<getchatroom><mid>" + Repeat('r', 20) + "</mid></getchatroom>", lucl_GetChatRoom,
     [](const msg_Lucl_t &r) {
       // A mid child gives kind 1 with a single id; a list of other elements gives kind 2, as the
       // second table shows.
       EXPECT_EQ(r.body.getchatroom.kind, 1);
       EXPECT_EQ(r.body.getchatroom.count, 1);
       // An id keeps 16 characters, so the last four of the twenty are lost.
       EXPECT_EQ(std::string(r.body.getchatroom.ids[0]), Repeat('r', 16));
     }},
    {"chatmessage", "<chatmessage cid='c1'>yo</chatmessage>", lucl_ChatMessage,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.chatmessage.cid, "c1");
       EXPECT_STREQ(r.body.chatmessage.message, "yo");
     }},
    {"chatroomupdate", "<chatroomupdate cid='c2'><ts>99</ts><metadata>md</metadata></chatroomupdate>",
     lucl_ChatRoomUpdate,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.chatroomupdate.ts, 99);
       EXPECT_STREQ(r.body.chatroomupdate.cid, "c2");
       EXPECT_STREQ(r.body.chatroomupdate.metadata, "md");
     }},
    {"getchatroomhistory", "<getchatroomhistory cid='c3' from='10' nmsg='20'/>", lucl_GetChatRoomHistory,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.getchatroomhistory.from, 10);
       EXPECT_EQ(r.body.getchatroomhistory.nmsg, 20);
       EXPECT_STREQ(r.body.getchatroomhistory.cid, "c3");
     }},
    {"audiopktlossparams", "<audiopktlossparams>5,10,2,4</audiopktlossparams>", lucl_AudioPktLossParams,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.audiopktlossparams.v[0], 5);
       EXPECT_EQ(r.body.audiopktlossparams.v[3], 4);
     }},
};

TEST(Char2Xml, OneExampleOfEveryCommand) {
  // Collects the types that had a row, for the check against the vocabulary after the loop.
  std::set<int> seen;
  for (const auto &c : kCommands) {
    SCOPED_TRACE(c.name);
    Parsed p(c.xml);
    // The checks below read the record's fields, which mean something only after a successful
    // parse, so the test stops here otherwise.
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.rec.type, c.type);
    EXPECT_EQ(p.rec.uniqId, 1);
    if (c.check) c.check(p.rec);
    seen.insert(c.type);
  }
  // Walks the vocabulary by type number and asks for a row for each entry with the command bit.
  // Entries without the bit, such as the status names, are passed over.
  for (int t = 0; t < lucl_XmlTypeCount; ++t) {
    if (lucl_XmlTypeKind[t] & LUCL_CMD) {
      EXPECT_TRUE(seen.count(t)) << "no example for " << lucl_XmlTypeTable[t];
    }
  }
}

// Unlike in kCommands, each row must have a check, and several rows may use the same command type.
const ParseCase kMore[] = {
    {"set ua and displayname reads displayname", "<set ua='x' displayname='Al'/>", lucl_Set,
     [](const msg_Lucl_t &r) {
       // displayname wins over ua, just as ua wins over icemode in the first table.
       EXPECT_EQ(r.body.set.attribute, lucl_Attribute_Displayname);
       EXPECT_STREQ(r.body.set.value, "Al");
     }},
    {"set sid only finds nothing", "<set sid='1'/>", lucl_Set,
     [](const msg_Lucl_t &r) {
       // A set with no attribute that can be set still parses with result 0. Attribute 0 is the
       // only sign of it, and the value is left unwritten, so a receiver has to look at attribute
       // first.
       EXPECT_EQ(r.body.set.attribute, 0);
       EXPECT_EQ(static_cast<unsigned char>(r.body.set.value[0]), 0xABu);
     }},
    {"jwt of 4000 chars cut to 3071", "<connect jwt='" + Repeat('j', 4000) + "'/>", lucl_Connect,
     [](const msg_Lucl_t &r) { EXPECT_EQ(std::strlen(r.body.connect.jwt), 3071u); }},
    {"get maps every type", "<get type='processwindowtitle'/>", lucl_Get,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.get.attribute, 33); }},
    {"pointer mode prefix text...", "<controlcall><callpointer mode='textual'><color>ff0000</color></callpointer></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       const auto &p = r.body.controlcall.area.pointer;
       EXPECT_EQ(r.body.controlcall.node, lucl_CallPointer);
       // The mode is matched by its beginning: "textual" starts with "text" and gives 4.
       EXPECT_EQ(p.mode, 4);
       // A pointer command writes -1 for the type and the scale that were not given.
       EXPECT_EQ(p.type, -1);
       EXPECT_EQ(p.colour, 0xff0000);
       EXPECT_EQ(p.scale, -1);
     }},
    {"pointer clear gives 15", "<controlcall><sharepointer mode='draw'>clear<type>3</type></sharepointer></controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) {
       // The word clear overrides the mode attribute, so the result is 15 and not the value for
       // draw. The type child is not read either, and type stays at -1 instead of 3.
       EXPECT_EQ(r.body.controlcall.area.pointer.mode, 15);
       EXPECT_EQ(r.body.controlcall.area.pointer.type, -1);
     }},
    {"record start without mode gives 13", "<controlcall url='https://r'><record>start</record></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.controlcall.value, lucl_Start);
       // With no mode attribute a record start gets 13. The url is read from the controlcall
       // element itself, not from the record element.
       EXPECT_EQ(r.body.controlcall.param, 13);
       EXPECT_STREQ(r.body.controlcall.area.text, "https://r");
     }},
    {"record bookmark", "<controlcall><record>bookmark<name>b</name></record></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.controlcall.area.text, "b"); }},
    {"video_local with ok finds no value", "<controlcall><video_local>ok</video_local></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.controlcall.node, lucl_VideoLocal);
       // The node is known but the word is not one it accepts, so value is written as 0 and the
       // command still succeeds.
       EXPECT_EQ(r.body.controlcall.value, 0);
     }},
    {"capitalised node not found", "<controlcall id='1'><Sound>mute</Sound></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       // Names are matched with their case. When no node is found, the parser stops before value,
       // which therefore keeps the fill pattern.
       EXPECT_EQ(r.body.controlcall.node, 0);
       EXPECT_EQ(r.body.controlcall.value, kUnwritten);
     }},
    {"text first child finds no node", "<controlcall>x<sound>mute</sound></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.controlcall.node, 0); }},
    {"pretty-printed controlcall finds no node", "<controlcall id='2'>\n  <sound>mute</sound>\n</controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.controlcall.node, 0); }},
    {"share save with noexplorer", "<controlcall><share_remote>save<filename>f.jpg</filename><noexplorer>1</noexplorer></share_remote></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       // The file name is placed in the shared text area, and noexplorer is passed on through
       // param.
       EXPECT_STREQ(r.body.controlcall.area.text, "f.jpg");
       EXPECT_EQ(r.body.controlcall.param, 1);
     }},
    {"share_remote saveurl", "<controlcall><share_remote>saveurl<url>https://u</url><filename>f</filename><header>H: v</header></share_remote></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       // saveurl has its own layout in the area because it carries two texts, while loadurl below
       // uses the plain text area.
       EXPECT_STREQ(r.body.controlcall.area.saveurl.url, "https://u");
       EXPECT_STREQ(r.body.controlcall.area.saveurl.filename, "f");
       // Checked with ASSERT so that a null header ends the check before the string comparison
       // reads it.
       ASSERT_NE(r.body.controlcall.ptr.header, nullptr);
       EXPECT_STREQ(r.body.controlcall.ptr.header, "H: v");
       EXPECT_EQ(r.body.controlcall.param, 0);
     }},
    {"share_remote loadurl without header", "<controlcall><share_remote>loadurl<url>https://l</url></share_remote></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       EXPECT_STREQ(r.body.controlcall.area.text, "https://l");
       // Null is written, not left to chance, because whoever receives the record releases this
       // pointer.
       EXPECT_EQ(r.body.controlcall.ptr.header, nullptr);
     }},
    {"share_remote startrac", "<controlcall><share_remote>startrac<uid>u7</uid></share_remote></controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.controlcall.area.text, "u7"); }},
    {"share_local start filter wins over appid",
     "<controlcall><share_local>start<appid>1a2b</appid><filter>Term*</filter></share_local></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       // A filter gives 2 and an appid alone gives 1. Both are stored when both are present, so
       // param tells which one counts.
       EXPECT_EQ(r.body.controlcall.param, 2);
       // The id is hexadecimal with or without 0x: "1a2b" here and "0x10" in the next row.
       EXPECT_EQ(r.body.controlcall.ptr.appId, 0x1a2bu);
       EXPECT_STREQ(r.body.controlcall.area.text, "Term*");
     }},
    {"share_local start appid", "<controlcall><share_local>start<appid>0x10</appid></share_local></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.controlcall.param, 1);
       EXPECT_EQ(r.body.controlcall.ptr.appId, 0x10u);
     }},
    {"conference participant missing gives -1", "<controlcall><conference>mute</conference></controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.controlcall.param, -1); }},
    {"collimator floats", "<controlcall><collimator area='0.5' ratio='1.25'>show</collimator></controlcall>",
     lucl_ControlCall,
     [](const msg_Lucl_t &r) {
       // These come from attributes of the node element and are read as fractions, not whole
       // numbers.
       EXPECT_FLOAT_EQ(r.body.controlcall.area.collimator.area, 0.5f);
       EXPECT_FLOAT_EQ(r.body.controlcall.area.collimator.ratio, 1.25f);
     }},
    {"localrecord start takes jwt", "<controlcall jwt='tok'><localrecord>start</localrecord></controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.controlcall.area.text, "tok"); }},
    {"annotationtext", "<controlcall><annotationtext>hello</annotationtext></controlcall>", lucl_ControlCall,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.controlcall.area.text, "hello"); }},
    {"sendinband without child is empty", "<sendinband/>", lucl_SendInband,
     [](const msg_Lucl_t &r) { EXPECT_STREQ(r.body.sendinband.message, ""); }},
    {"getchatroom list of elements, indentation skipped",
     "<getchatroom>\n <c>r1</c>\n <c/>\n <c>r3</c>\n</getchatroom>", lucl_GetChatRoom,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.getchatroom.kind, 2);
       // Blank text between the elements is skipped, but an empty element takes a slot with an
       // empty id. This differs from the rosters, where an empty child is left out.
       EXPECT_EQ(r.body.getchatroom.count, 3);
       EXPECT_STREQ(r.body.getchatroom.ids[0], "r1");
       EXPECT_STREQ(r.body.getchatroom.ids[1], "");
       EXPECT_STREQ(r.body.getchatroom.ids[2], "r3");
     }},
    {"getchatroom empty", "<getchatroom/>", lucl_GetChatRoom,
     [](const msg_Lucl_t &r) {
       EXPECT_EQ(r.body.getchatroom.kind, 0);
       // count is a single byte here and is not written when there are no children, so it means
       // nothing while kind is 0.
       EXPECT_EQ(r.body.getchatroom.count, 0xAB);
     }},
    {"blanks around the element", "\n <poll/>\n", lucl_Poll, [](const msg_Lucl_t &) {}},
    {"comment before the node is not a node", "<controlcall><!-- c --><sound>mute</sound></controlcall>",
     lucl_ControlCall, [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.controlcall.node, lucl_Sound); }},
    {"pretty-printed set", "<set\n   displayname='Al'\n/>", lucl_Set,
     [](const msg_Lucl_t &r) { EXPECT_EQ(r.body.set.attribute, lucl_Attribute_Displayname); }},
    {"translatorui small font, no dn", "<translatorui font='small'>1-2-3-4-5-6-7-8</translatorui>", lucl_TranslatorUI,
     [](const msg_Lucl_t &r) {
       // The colours in this row are separated by '-' where the first table uses commas, so the
       // reader is not tied to one separator.
       EXPECT_EQ(r.body.translatorui.font, 12);
       // Without a dn attribute names is written as 0, so a receiver can read it in either case.
       EXPECT_EQ(r.body.translatorui.names, 0);
       EXPECT_EQ(r.body.translatorui.colours[7], 8u);
     }},
};

// These rows state what happens when parts are missing, doubled or in an unexpected place. All of
// them succeed, which shows that an odd command is often accepted with default or unwritten
// fields.
TEST(Char2Xml, FieldRules) {
  for (const auto &c : kMore) {
    SCOPED_TRACE(c.name);
    Parsed p(c.xml);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.rec.type, c.type);
    c.check(p.rec);
  }
}

// A text fails if it is not one well-formed element, if its name is no command, or if a part that
// the command needs is missing or unknown. Status names such as verifieduser are in the vocabulary
// but are refused as input.
TEST(Char2Xml, FailureRows) {
  struct Case {
    const char *name;
    const char *xml;
  } cases[] = {
      {"not XML", "hello"},
      {"empty", ""},
      {"unbalanced", "<poll><x></poll>"},
      {"text before the element", "\"<poll/>"},
      {"text after the element", "<poll/>junk"},
      {"two elements", "<poll/><createcall uid='x'/>"},
      {"closing tag of another name", "<poll><x></y></poll>"},
      {"unclosed", "<poll>"},
      {"unknown element", "<frobnicate/>"},
      {"capitalised name", "<Poll/>"},
      {"default is never a command", "<default/>"},
      {"status name", "<verifieduser>ok</verifieduser>"},
      {"error status name", "<error>5</error>"},
      {"get without type", "<get/>"},
      {"get other type", "<get type='icemode'/>"},
      {"blob without type", "<blob total='1'>x</blob>"},
      {"blob unknown type", "<blob type='video'>x</blob>"},
      {"setgeometry three numbers", "<setgeometry id='1'>1,2,3</setgeometry>"},
      {"setgeometry without id", "<setgeometry>1,2,3,4</setgeometry>"},
      {"setgeometry without text", "<setgeometry id='1'/>"},
      {"audiopktlossparams without text", "<audiopktlossparams/>"},
      {"audiopktlossparams three", "<audiopktlossparams>1,2,3</audiopktlossparams>"},
      {"audiotest other word", "<audiotest>go</audiotest>"},
      {"audiotest no text", "<audiotest/>"},
      {"translatorui without text", "<translatorui font='l'/>"},
      {"translatorui seven colours", "<translatorui>1,2,3,4,5,6,7</translatorui>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.xml);
    EXPECT_EQ(p.result, -1);
    // The caller's id survives a failure, so it can still be used after a refused command.
    EXPECT_EQ(p.rec.uniqId, 1);
  }
  // A null text is refused like a malformed one.
  msg_Lucl_t rec{};
  EXPECT_EQ(char2xml(&rec, nullptr), -1);
}

TEST(Char2Xml, Helpers) {
  EXPECT_EQ(atoiNinja(nullptr), 0);
  // Leading blanks and the sign are accepted, and reading stops at the first character that is no
  // digit. Text without a number gives 0, so 0 and "no number" look the same.
  EXPECT_EQ(atoiNinja("  -12x"), -12);
  EXPECT_EQ(atoiNinja("abc"), 0);
  char buf[4] = "zzz";
  // The size includes the terminator: four bytes hold "abc" and a zero. The destination is
  // returned, which lets the call be compared directly.
  EXPECT_STREQ(strncpyNinja(buf, "abcdef", sizeof buf), "abc");
  // A null source empties the buffer, so old content never remains.
  EXPECT_STREQ(strncpyNinja(buf, nullptr, sizeof buf), "");
  // A null destination is returned as it is and nothing is written.
  EXPECT_EQ(strncpyNinja(nullptr, "x", 4), nullptr);
}

TEST(Char2Xml, SecretsNeverReachTheLog) {
  // The store is shared by the whole process, so it is emptied to keep lines from earlier tests
  // out of the search.
  LogStoreResetForTest();
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.secret-claims.signature";
  Parsed bad("<registeruserjwt jwt='" + jwt + "'");  // not well-formed: the text is logged
  EXPECT_EQ(bad.result, -1);
  // This one parses successfully, so both the failing and the succeeding way through the parser
  // are covered, and secrets in child elements as well as in attributes.
  Parsed icon("<seticon><url>https://i/a.png?k=iconkey</url><header>Cookie: session=topsecret</header></seticon>");
  EXPECT_EQ(icon.result, 0);
  char line[kLogLineSize];
  // Each slot is searched, so the check does not depend on where the lines were stored or how many
  // there are.
  for (unsigned slot = 0; slot < kLogTabLines; ++slot) {
    LogReadSlot(slot, line);
    // Only the middle part of the token is searched for, which also catches a token that was
    // logged cut or split at its ends.
    EXPECT_EQ(std::strstr(line, "secret-claims"), nullptr) << line;
    EXPECT_EQ(std::strstr(line, "topsecret"), nullptr) << line;
    EXPECT_EQ(std::strstr(line, "iconkey"), nullptr) << line;
  }
}

// One row per secret-bearing part of the mask table, and the texts it must leave alone.
TEST(MaskSecrets, EveryRowOfTheTable) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"<connect hap='k' jwt='abcd'/>", "<connect hap='k' jwt='[4]'/>"},
      {"<connect jwt=\"ab\"/>", "<connect jwt=\"[2]\"/>"},
      {"<registeruserjwt jwt = 'abc'/>", "<registeruserjwt jwt = '[3]'/>"},
      {"<verifyuser token='t0k3n' type='int'/>", "<verifyuser token='[5]' type='int'/>"},
      {"<verifyuser urlreferer='https://h/p?key=s3' token='x'/>", "<verifyuser urlreferer='[18]' token='[1]'/>"},
      {"<set urlreferer='https://h/?sid=1'/>", "<set urlreferer='[16]'/>"},
      {"<controlcall mode='13' url='https://r/?k=1'><record>start</record></controlcall>",
       "<controlcall mode='13' url='[14]'><record>start</record></controlcall>"},
      {"<c><header>Authorization: x</header></c>", "<c><header>[16]</header></c>"},
      {"<seticon><url>https://i/a.png?k=9</url><header>Cookie: c</header></seticon>",
       "<seticon><url>[19]</url><header>[9]</header></seticon>"},
      {"<c><header/></c>", "<c><header/></c>"},
      {"<c myjwt='keep' tokens='keep'/>", "<c myjwt='keep' tokens='keep'/>"},
      {"<c><urls>keep</urls></c>", "<c><urls>keep</urls></c>"},
      {"<c jwt='unterminated", "<c jwt='[12]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lucl_MaskSecrets(c.in), c.out);
  }
}

// The five entities and numeric references are undone in attribute values and in text,
// numeric ones into UTF-8; a reference to no XML character fails the command.
TEST(Char2Xml, EntitiesAreDecoded) {
  // All five named entities appear in a single attribute value, among them both kinds of quote,
  // which must not end the value early.
  Parsed set("<set displayname='Tom &amp; Jerry &lt;&gt;&quot;&apos;'/>");
  ASSERT_EQ(set.result, 0);
  EXPECT_STREQ(set.rec.body.set.value, "Tom & Jerry <>\"'");
  // The same letter is written once in decimal and once in hexadecimal; both become the bytes C3
  // A9. The last reference lies above U+FFFF and becomes four bytes.
  Parsed call("<createcall uid='a&#38;b' displayname='&#233;&#xE9;&#x1F600;'/>");
  ASSERT_EQ(call.result, 0);
  EXPECT_STREQ(call.rec.body.createcall.uid, "a&b");
  EXPECT_STREQ(call.rec.body.createcall.displayname, "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80");
  Parsed text("<logerrorstring>x &amp; &#60;y&#62; &#233;</logerrorstring>");
  ASSERT_EQ(text.result, 0);
  // Element text follows the same rules as attribute values, and a decoded '<' stays plain text
  // and does not open an element.
  EXPECT_STREQ(text.rec.body.logerrorstring.message, "x & <y> \xC3\xA9");
  Parsed url("<controlcall id='1'><share_remote>loadurl<url>https://h/p?a=1&amp;b=2</url></share_remote></controlcall>");
  ASSERT_EQ(url.result, 0);
  EXPECT_STREQ(url.rec.body.controlcall.area.text, "https://h/p?a=1&b=2");
  std::free(url.rec.body.controlcall.ptr.header);
  // In turn: the zero character, a surrogate, a number above U+10FFFF, a reference without its
  // semicolon and one without digits.
  for (const char *bad : {"<set displayname='&#0;'/>", "<set displayname='&#xD800;'/>", "<set displayname='&#x110000;'/>",
                          "<set displayname='&#12'/>", "<set displayname='&#;'/>"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Parsed(bad).result, -1);
  }
}

// Checks only that each lead byte is followed by the right number of continuation bytes. Overlong
// forms and surrogates are not looked for, which is enough to notice a character cut in two.
bool IsUtf8(const char *s) {
  for (size_t i = 0; s[i] != '\0';) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that must follow: 0 for ASCII, up to 3 for F0 to F7. The 9 marks a
    // byte that cannot start a character, such as a stray 0x80.
    const size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9) return false;
    // A text that ends inside a character meets its terminating zero here. That is no continuation
    // byte, so the function returns before reading past the end.
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// A text longer than its field is cut before the character that would not fit whole.
TEST(Char2Xml, CutsLandOnCharacterBoundaries) {
  std::string name;
  // Seventy characters of two bytes make 140 bytes, more than the field can hold. The odd limit of
  // 127 falls in the middle of a character, so a cut by bytes alone would be noticed.
  for (int i = 0; i < 70; ++i) name += "\xC3\xA9";
  Parsed call("<createcall uid='u' displayname='" + name + "'/>");
  ASSERT_EQ(call.result, 0);
  EXPECT_TRUE(IsUtf8(call.rec.body.createcall.displayname));
  EXPECT_EQ(std::strlen(call.rec.body.createcall.displayname), 126u);  // 63 whole characters of 127 bytes
  std::string euro;
  // Characters of three bytes can be cut in two wrong places. No length is expected here, only
  // that the last character is whole.
  for (int i = 0; i < 50; ++i) euro += "\xE2\x82\xAC";
  Parsed set("<set displayname='" + euro + "'/>");
  ASSERT_EQ(set.result, 0);
  EXPECT_TRUE(IsUtf8(set.rec.body.set.value));
  // The boundary is the longest cut, no longer than length, that splits no character. For an 'a'
  // followed by a two-byte letter, length 3 stays 3 and length 2 falls back to 1. Three of four
  // bytes give 0, as nothing whole fits. Two stray continuation bytes have no lead byte to fall
  // back to, so the length stays 2.
  struct Case {
    const char *text;
    size_t length;
    size_t boundary;
  } cases[] = {
      {"ab", 2, 2},           {"a\xC3\xA9", 3, 3},     {"a\xC3\xA9", 2, 1},  {"\xE2\x82\xAC", 2, 0},
      {"\xE2\x82\xAC", 3, 3}, {"\xF0\x9F\x98\x80", 3, 0}, {"", 0, 0},        {"\x80\x80", 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lucl_Utf8Boundary(c.text, c.length), c.boundary);
  }
}

}  // namespace

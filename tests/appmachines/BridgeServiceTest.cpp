// The bridge's service events as the page sees them: each event (or list of events) is fed
// to the callbacks and every status posted to LuclSM is rendered as the page's XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/OxMediaCamera.h"  // before Qt's headers, which take the word "slots"
#include "CallTestSupport.h"
#include "FakeLinks.h"
#include "app/VudaBridge.h"
#include "app/VudaBridgeService.h"
#include "control/LuclCodec.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "control/LuclBlob.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaAudioInternal.h"
#include "platform/AudioSynthetic.h"
#include "platform/Camera.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/sm_medialog.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/vuda_base64.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_codes.h"

namespace {

using apptest::FakeLinks;

// Tests feed EventCB, RPDCCB or CallCB, and the bridge's posts collect in links_.queue. Page turns
// the status records among them into XML, while tests of other messages read the queue directly.
// The bridge gathers some lists over several callbacks, so its state is reset on both sides of a
// test: a half-filled list must not run into the next one.
class BridgeService : public ::testing::Test {
 protected:
  void SetUp() override { BridgeServiceResetForTest(); }
  void TearDown() override { BridgeServiceResetForTest(); }

  // Rendered statuses posted since the last call.
  std::vector<std::string> Page() {
    std::vector<std::string> out;
    for (auto &p : links_.queue) {
      // Other messages, and records of the wrong size, are skipped here and then lost when the
      // queue is cleared. A test that wants them has to look at links_.queue before it calls Page.
      if (p.message != MSG_LUCL_SENDSTATUS || p.payload.size() != sizeof(msg_Lucl_t)) continue;
      msg_Lucl_t rec;
      std::memcpy(&rec, p.payload.data(), sizeof rec);
      std::string xml;
      // Rendering can free blocks the record points to, as it does for chat room details, so a
      // record is rendered once and its queue entry is then dropped.
      xml2string(xml, &rec);
      out.push_back(xml);
    }
    links_.queue.clear();
    return out;
  }

  FakeLinks links_;
};

MPTextRecord *Text(const char *mpid, const char *uid, const char *name) {
  // The zeroed block terminates both texts, which are copied to one byte less than their fields.
  // The id may fill its field completely and then has no NUL, which is a form the bridge has to
  // accept. The caller frees the block.
  auto *r = static_cast<MPTextRecord *>(std::calloc(1, sizeof(MPTextRecord)));
  std::memcpy(r->mpid, mpid, std::min(std::strlen(mpid), sizeof r->mpid));
  std::strncpy(r->text1, uid, sizeof r->text1 - 1);
  std::strncpy(r->text2, name, sizeof r->text2 - 1);
  return r;
}

MPErrorRecord *Error(const char *mpid, const char *text) {
  auto *r = static_cast<MPErrorRecord *>(std::calloc(1, sizeof(MPErrorRecord)));
  // The whole field is offered to the id, so a full-length one stays unterminated; the text below
  // keeps its last byte zero.
  std::strncpy(r->mpid, mpid, sizeof r->mpid);
  std::strncpy(r->text, text, sizeof r->text - 1);
  return r;
}

// One MP_CONTROL callback and the single status it must give. c and second are its two numbers;
// error chooses an MPErrorRecord, in which case uid is not used.
struct ControlRow {
  const char *name;
  int c;
  int second;
  bool error;
  const char *uid;
  std::string page;
};

// The service refused the call we asked for after the engine took the request: the page's
// "createcall" is answered with the refusal, as one refused at once is.
TEST_F(BridgeService, RefusedCallAnswersTheCreateCall) {
  // The id -1 is what tells a refusal from a created call, and it reaches the page unchanged as
  // id='-1'.
  ASSERT_EQ(CallCB(CALL_CREATED, -1, 0, nullptr), 0);
  EXPECT_EQ(Page(), std::vector<std::string>{"<createdcall direction='out' id='-1' displayname=''/>"});
  EXPECT_EQ(LogCall.load(), 0u) << "no call log window for a call that never was";
}

TEST_F(BridgeService, MeetingPointControlStatuses) {
  // The code alone does not settle the status. Code 4 with a uid is requestcancelled when second
  // is 1 and notificationcancelled when it is 0; without a uid it is cancelled, in a different
  // element. Code 6 splits in the same way into notification (-1), requesttoattend (0) and pending
  // (no uid). Refusals have 0x80 added to a plain code: 0x82 is 0x80 + 2, accept, and 0x90 is 0x80
  // + 16, host. A code the bridge does not know still answers, with an error element.
  const ControlRow rows[] = {
      {"hosted n", 1, 0, false, "", "<meetingpointhosted status='ok' mode='n'><meetingpointid>mp-0123</meetingpointid></meetingpointhosted>"},
      {"hosted 1", 16, 0, false, "", "<meetingpointhosted status='ok' mode='1'><meetingpointid>mp-0123</meetingpointid></meetingpointhosted>"},
      {"hosted b", 32, 0, false, "", "<meetingpointhosted status='ok' mode='b'><meetingpointid>mp-0123</meetingpointid></meetingpointhosted>"},
      {"accepted", 2, 0, false, "u1", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><uid>u1</uid><displayname>Ann</displayname><request>accepted</request></meetingpointattended>"},
      {"denied", 3, 0, false, "u1", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><uid>u1</uid><displayname>Ann</displayname><request>denied</request></meetingpointattended>"},
      {"acceptedonetoone", 8, 0, false, "u1", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><uid>u1</uid><displayname>Ann</displayname><request>acceptedonetoone</request></meetingpointattended>"},
      {"requestcancelled", 4, 1, false, "u1", "<meetingpointrequested status='ok'><meetingpointid>mp-0123</meetingpointid><request>requestcancelled</request><uid>u1</uid><displayname>Ann</displayname></meetingpointrequested>"},
      {"notificationcancelled", 4, 0, false, "u1", "<meetingpointrequested status='ok'><meetingpointid>mp-0123</meetingpointid><request>notificationcancelled</request><uid>u1</uid><displayname>Ann</displayname></meetingpointrequested>"},
      {"cancelled", 4, 0, false, "", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><request>cancelled</request></meetingpointattended>"},
      {"notification", 6, -1, false, "u1", "<meetingpointrequested status='ok'><meetingpointid>mp-0123</meetingpointid><request>notification</request><uid>u1</uid><displayname>Ann</displayname></meetingpointrequested>"},
      {"requesttoattend", 6, 0, false, "u1", "<meetingpointrequested status='ok'><meetingpointid>mp-0123</meetingpointid><request>requesttoattend</request><uid>u1</uid><displayname>Ann</displayname></meetingpointrequested>"},
      {"pending", 6, 0, false, "", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><displayname>Ann</displayname><request>pending</request></meetingpointattended>"},
      {"hosted by another", 48, 0, false, "u1", "<meetingpointattended status='ok'><meetingpointid>mp-0123</meetingpointid><uid>u1</uid><displayname>Ann</displayname><request>hosted</request></meetingpointattended>"},
      {"accept refused", 0x82, 0, true, "", "<meetingpointcontrolled status='pb'><meetingpointid>mp-0123</meetingpointid><action>accept</action><error>busy</error></meetingpointcontrolled>"},
      {"list refused", 0x8A, 0, true, "", "<meetingpointcontrolled status='pb'><meetingpointid>mp-0123</meetingpointid><action>list</action><error>busy</error></meetingpointcontrolled>"},
      {"host refused", 0x90, 0, true, "", "<meetingpointhosted status='pb' mode=''><meetingpointid>mp-0123</meetingpointid><error>busy</error></meetingpointhosted>"},
      {"attend refused", 0x81, 0, true, "", "<meetingpointattended status='pb'><meetingpointid>mp-0123</meetingpointid><request>denied</request></meetingpointattended>"},
      {"unknown code", 5, 0, false, "u1", "<error>0</error>"},
  };
  for (const ControlRow &row : rows) {
    SCOPED_TRACE(row.name);
    void *data = row.error ? static_cast<void *>(Error("mp-0123", "busy")) : Text("mp-0123", row.uid, "Ann");
    EventCB(MP_CONTROL, row.c, row.second, data);
    // The record goes before the status is rendered, so the status has to hold copies of its texts
    // and not pointers into the record.
    std::free(data);
    auto page = Page();
    EXPECT_EQ(page, std::vector<std::string>{row.page});
  }
}

// One or more callbacks and the statuses they must give together. feed is a function because a
// list takes several calls to complete.
struct EventRow {
  const char *name;
  std::function<void()> feed;
  std::vector<std::string> page;
};

// Engine-owned blocks: a fresh copy of `bytes` the callback may read `size` bytes of.
std::vector<char> Block(const std::string &bytes) { return std::vector<char>(bytes.begin(), bytes.end()); }

TEST_F(BridgeService, ServiceEventStatuses) {
  // Static storage lets the lambdas below use these without capturing them, and they are not const
  // because the callbacks are given writable pointers.
  static std::string uid = "bob";
  static std::string room = "room-0123456789a";
  static std::vector<char> state = Block("{\"k\":1}XYZ");  // only the first 7 bytes are the state
  // The rows pass a length of 5, so the two exclamation marks must not show up in the page.
  static std::vector<char> hello = Block("hello!!");
  // The explicit 8 keeps the zero bytes; built from the literal alone, the string would end after
  // the first byte.
  static std::vector<char> acd8 = Block(std::string("\x05\0\0\0\0\0\0\0", 8));
  // Several rows pack two values into one number. Chat message 0x102 gives from='2', its low byte.
  // Chat history 0x0302 gives current='2' from the low byte and total='3' from the next one. For
  // PRESENCE_UPDATED a null uid means an empty roster, and for ACD_REQUEST the last number before
  // the uid tells a request (1) from a cancellation (0).
  const EventRow rows[] = {
      {"message", [] { RPDCCB(DC_MESSAGE, 7, 0, 0, uid.data(), 5, hello.data()); }, {"<presencemessage from='bob' id='7'>hello</presencemessage>"}},
      {"ack", [] { RPDCCB(DC_ACK, 7, 65, 0, uid.data(), 0, nullptr); }, {"<messageack from='bob' id='7'>65</messageack>"}},
      {"one presence", [] { RPDCCB(PRESENCE_UPDATED, 0, 2, 0, uid.data(), 0, nullptr); }, {"<presenceupdate><uid presence='2'>bob</uid></presenceupdate>"}},
      {"empty roster", [] { RPDCCB(PRESENCE_UPDATED, 0, 0, 0, nullptr, 0, nullptr); }, {"<roster len='0'/>"}},
      {"burst of two", [] {
         // The first number is the position and the third the total. Position 0 of 2 posts nothing
         // yet; position 1 completes the list, and one status carries both users.
         RPDCCB(PRESENCE_BURSTUPDATED, 0, 1, 2, uid.data(), 0, nullptr);
         RPDCCB(PRESENCE_BURSTUPDATED, 1, 0, 2, room.data(), 0, nullptr);
       }, {"<presenceburstupdate><uid presence='1'>bob</uid><uid presence='0'>room-0123456789a</uid></presenceburstupdate>"}},
      {"state bounded by its length", [] { RPDCCB(STATE_UPDATED, 0, 0, 0, uid.data(), 7, state.data()); }, {"<stateupdate uid='bob'>{&quot;k&quot;:1}</stateupdate>"}},
      {"acd user list reads 8 bytes", [] { RPDCCB(ACD_USERLIST, 0, 0, 1, uid.data(), 8, acd8.data()); }, {"<acduserlist len='1'><uid presence='5'>bob</uid></acduserlist>"}},
      {"acd waiting list update", [] { RPDCCB(ACD_WAITINGLISTUPDATE, 3, 0, 5, uid.data(), 0, nullptr); }, {"<acduserlist len='0'><queue len='5'>3</queue></acduserlist>"}},
      {"acd requested", [] { RPDCCB(ACD_REQUEST, 0, 0, 1, uid.data(), 0, nullptr); }, {"<acdrequested>bob</acdrequested>"}},
      {"acd canceled", [] { RPDCCB(ACD_REQUEST, 0, 0, 0, uid.data(), 0, nullptr); }, {"<acdcanceled>bob</acdcanceled>"}},
      {"chat message", [] { RPDCCB(CHAT_MESSAGE, 0x102, 1700000000, 0, room.data(), 5, hello.data()); }, {"<chatmessage cid='room-0123456789a' from='2' ts='1700000000'>hello</chatmessage>"}},
      {"chat history", [] { RPDCCB(CHAT_HISTORY, 1, 5, 0x0302, room.data(), 5, hello.data()); }, {"<chathistory cid='room-0123456789a' from='1' ts='5' current='2' total='3'>hello</chathistory>"}},
      {"emergency", [] { RPDCCB(EMERGENCY_CONTACT, 0, 1, 0, uid.data(), 0, nullptr); }, {"<emergencycontact status='1'>bob</emergencycontact>"}},
  };
  for (const EventRow &row : rows) {
    SCOPED_TRACE(row.name);
    row.feed();
    // Page empties the queue, so a status too many fails its own row and does not spill into the
    // next.
    auto page = Page();
    EXPECT_EQ(page, row.page);
  }
}

TEST_F(BridgeService, WaitingListWithValueAndMask) {
  // The 16 bytes are two 64-bit words, the value first and then the mask, which the page shows in
  // hexadecimal: 0xF0 becomes F0.
  uint64_t words[2] = {7, 0xF0};
  std::string a = "ann", b = "bob";
  RPDCCB(ACD_WAITINGLIST, 0, 0, 2, a.data(), 16, words);
  RPDCCB(ACD_WAITINGLIST, 1, 0, 2, b.data(), 16, words);
  // Two callbacks, one status: the list is posted when entry 1 of 2 arrives.
  EXPECT_EQ(Page(), std::vector<std::string>{"<acdwaitinglist len='2'><uid mask='F0' value='7'>ann</uid>"
                                             "<uid mask='F0' value='7'>bob</uid></acdwaitinglist>"});
}

TEST_F(BridgeService, ChatRoomDetailsHandOnTheirBlocks) {
  ChatRoomDetails d{};
  d.number = 42;
  // 17 bytes are the 16 characters of the id and its NUL.
  std::memcpy(d.roomId, "room-0123456789a", 17);
  std::memcpy(d.secondId, "mid", 4);
  d.memberCount = 2;
  d.flag1 = 1;
  d.flag2 = 3;
  // Two counts share the number: the upper 16 bits are the total of messages (9) and the lower 16
  // the unread ones (4).
  d.value = (9u << 16) | 4u;
  // This block and the members block must come from malloc or calloc, since rendering frees them;
  // the test must not free them again.
  d.metadata = static_cast<char *>(std::malloc(5));
  std::memcpy(d.metadata, "meta", 5);
  // Members lie in fixed slots of 128 bytes, memberCount of them, so the second name starts at
  // offset 128. calloc leaves both terminated.
  d.members = static_cast<char *>(std::calloc(2, 128));
  std::strcpy(d.members, "ann");
  std::strcpy(d.members + 128, "bob");
  RPDCCB(CHAT_DETAILS, 0, 0, 0, nullptr, 64, &d);
  // Rendering frees the metadata and member blocks (the leak checker sees any left).
  EXPECT_EQ(Page(), std::vector<std::string>{"<chatroomdetails cid='room-0123456789a' mid='mid' ts='42' current='1' "
                                             "total='3' totalmsg='9' unread='4'><metadata>meta</metadata>"
                                             "<p>ann</p><p>bob</p></chatroomdetails>"});
}

TEST_F(BridgeService, MeetingPointGotAndList) {
  // A full 32-byte id has no NUL of its own.
  MPTextRecord *config = Text("mp-0123456789abcdef0123456789abc", "", "");
  EventCB(MP_CONFIG, 3, 0, config);
  std::free(config);
  // A null record posts nothing, so the one status expected below is that of the first call.
  EventCB(MP_CONFIG, 5, 0, nullptr);
  EXPECT_EQ(Page(), std::vector<std::string>{"<meetingpointgot status='ok'><meetingpointid>"
                                             "mp-0123456789abcdef0123456789abc</meetingpointid></meetingpointgot>"});
  // A list goes out when the entry with index number - 1 arrives: 2 for the list of three, 69 for
  // the list of 70. The last two entries lie past the 64 slots, so their uids are dropped, yet the
  // final one still completes the list. The page then gets len='70' with 64 empty slots, which
  // also shows that u0 to u2 were cleared after the first list.
  struct { int number, index; const char *uid; } list[] = {{3, 0, "u0"}, {3, 1, "u1"}, {3, 2, "u2"}, {0, 0, ""},
                                                           {70, 68, "late"}, {70, 69, "last"}};
  for (auto &e : list) {
    auto *r = static_cast<MPListRecord *>(std::calloc(1, sizeof(MPListRecord)));
    std::strcpy(r->mpid, "mp1");
    std::strcpy(r->uid, e.uid);
    EventCB(MP_LIST, e.number, e.index, r);
    // Freed straight after the callback, well before Page renders, so the bridge must have copied
    // the uid by then.
    std::free(r);
  }
  // An empty list is sent at once; entries past the 64 that fit are dropped.
  std::string unfilled;
  // Entries 0 to 67 of the long list are never fed, so all 64 slots render empty.
  for (int i = 0; i < 64; ++i) unfilled += "<uid/>";
  EXPECT_EQ(Page(), (std::vector<std::string>{
                        "<meetingpointlist len='3' mpi='mp1'><uid>u0</uid><uid>u1</uid><uid>u2</uid></meetingpointlist>",
                        "<meetingpointlist len='0' mpi='mp1'/>",
                        "<meetingpointlist len='70' mpi='mp1'>" + unfilled + "</meetingpointlist>"}));
}

// A media-log chunk the engine announces reaches LuclSM as a blob of its base64 text: kind 5
// for the header chunk, 4 for the others.
TEST_F(BridgeService, MediaLogChunksGoToThePage) {
  // Parameters, hooks and log are all process-wide. They are cleared first so that the chunk
  // closed below holds what this test wrote and no hook left by another test is called.
  VUDA_ParamsResetForTest();
  SM_SetMediaLogHooks(nullptr);
  MediaLog_Reset();
  MediaLog_WriteText(0x22, "abc");
  const MediaLog_Closed_t closed = MediaLog_CloseChunk(0);
  // Built with its length because a chunk is binary and may contain zero bytes.
  const std::string chunk(reinterpret_cast<const char *>(closed.chunk), closed.len);
  // The result is read as a C string below, so this size has to include room for the NUL.
  std::vector<char> expected(VUDA_base64_encoded_size(chunk.size()));
  VUDA_base64_encode(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size(), expected.data());
  // Both passes announce the same closed chunk and expect the same text, so sending it must not
  // use it up; the header number changes nothing but the kind.
  for (int header : {1, 0}) {
    SCOPED_TRACE(header);
    links_.queue.clear();
    EventCB(MEDIALOGCHUNKAVAILABLE, header, 0, nullptr);
    ASSERT_EQ(links_.queue.size(), 1u);
    const auto &p = links_.queue.front();
    EXPECT_EQ(p.dest, SM_ID_LUCLSM);
    EXPECT_EQ(p.message, MSG_OXGUI_SAVEDATATOJS);
    ASSERT_EQ(p.payload.size(), sizeof(msg_SaveDataToJS_t));
    // The record holds a pointer to the text, and copying the record out of the payload makes this
    // test its owner.
    msg_SaveDataToJS_t msg;
    std::memcpy(&msg, p.payload.data(), sizeof msg);
    EXPECT_EQ(msg.kind, header ? 5 : 4);
    EXPECT_EQ(std::strlen(msg.id), 16u);
    EXPECT_EQ(std::string(msg.data), std::string(expected.data()));
    // The length is that of the base64 text without its NUL, not that of the binary chunk.
    EXPECT_EQ(msg.length, static_cast<int>(std::strlen(expected.data())));
    std::free(msg.data);  // LuclSM's to free
  }
  links_.queue.clear();
}

// The engine's connection check ends in a status, not in its API's result: the status
// answers the page's "checkcloudconnection".
TEST_F(BridgeService, ConnectionCheckOutcomeAnswersThePage) {
  const struct {
    int status;
    const char *page;
  } cases[] = {{STATUS_CONNECTION_OK, "<checkcloudconnection>ok</checkcloudconnection>"},
               {STATUS_CONNECTION_NOK, "<checkcloudconnection>ko</checkcloudconnection>"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.page);
    // The callback returns 0 for the failed check too; the outcome shows in the posted status and
    // nowhere else.
    EXPECT_EQ(EventCB(CONNECTION_STATUS, c.status, 0, nullptr), 0);
    EXPECT_EQ(Page(), std::vector<std::string>{c.page});
  }
}

// A fresh connection record carries what the application knows about itself.
TEST_F(BridgeService, ConnectionRecordGetsTheApplicationsDetails) {
  // Starting from reset parameters shows that the values checked below were put there by
  // vuda_initconnection.
  VUDA_ParamsResetForTest();
  std::strcpy(GlobalParams.bundleId, "com.example.bundle");
  std::strcpy(GlobalParams.hapPath, "v4/override");
  std::strcpy(GlobalParams.jsDetails1, "page agent");
  std::strcpy(GlobalParams.jsDetails2, "page referer");
  GlobalParams.registrationToken[0] = 0;
  EXPECT_EQ(vuda_initconnection(), 0);
  EXPECT_STREQ(VudaParams.bundleId, "com.example.bundle");
  EXPECT_STREQ(VudaParams.hapOverride, "v4/override");
  EXPECT_STREQ(VudaParams.jsDetails[0], "page agent");
  EXPECT_STREQ(VudaParams.jsDetails[1], "page referer");
  // This pins the application's version text, so the two have to change together.
  EXPECT_STREQ(VudaParams.startupDetails[2], "9.6.4436");
  // The text depends on the machine that runs the test, so it is checked for being there and not
  // for its content.
  EXPECT_NE(VudaParams.startupDetails[0][0], 0) << "the operating system";
  VUDA_ParamsResetForTest();
}

// Text record `tag` of a media-log chunk holds `text`: tag, two time bytes, length, text.
bool HasTextRecord(const std::vector<uint8_t> &chunk, uint8_t tag, const std::string &text) {
  // at is where the text would start, four bytes after its tag, so the search begins at 4. It
  // tries every offset instead of walking from record to record, and ignores the two time bytes.
  // "Mic" under tag 0x10 is found as 10, two bytes of anything, 03, then the three letters. The
  // length is one byte, so a text above 255 bytes can never match.
  for (size_t at = 4; at + text.size() <= chunk.size(); ++at) {
    if (chunk[at - 4] == tag && chunk[at - 1] == text.size() &&
        std::memcmp(chunk.data() + at, text.data(), text.size()) == 0)
      return true;
  }
  return false;
}

// The hook is a plain function with no context argument, so what it keeps has to live at file
// scope.
std::vector<uint8_t> g_headerChunk;
void KeepHeaderChunk(int) {
  const uint8_t *chunk = nullptr;
  const int n = VUDA_GetMediaStatsChunk(&chunk);
  // The bytes are copied, so the test does not depend on how long the engine's chunk stays valid.
  // A zero or negative count gives an empty vector, which the test reports as a missing header.
  g_headerChunk.assign(chunk, chunk + (n > 0 ? n : 0));
}

platform::CameraDevice Camera(const char *id, const char *name, bool busy = false) {
  platform::CameraDevice d;
  d.uniqueId = id;
  d.name = name;
  d.inUseByOther = busy;  // not listed
  d.formats = {{640, 480}};
  return d;
}

// Each new connection record names the devices selected at that moment (the media-log
// header carries them), whether or not the page chose them since; nothing selected gives
// empty names.
TEST_F(BridgeService, ConnectionRecordNamesTheSelectedDevices) {
  using platform::SyntheticDevice;
  OxMediaAudio_ResetForTest();
  auto audio = std::make_shared<platform::SyntheticAudioBackend>();
  // The backend has to be registered before it can be selected by name, and selected before
  // detection starts.
  platform::AudioBackends::add(audio);
  ASSERT_TRUE(platform::AudioBackends::select("synthetic"));
  ASSERT_EQ(OxMediaAudio_InitAudioDetection(), 0);
  platform::SyntheticCamera cameras;
  OxMediaVideo_SetCameraBackend(&cameras);
  OxMediaVideo_InitVideoDetection();
  // The struct is a local handed over by address. It must outlive its registration, which ends
  // with the null call after the loop.
  const SM_MediaLogHooks_t hooks{nullptr, nullptr, KeepHeaderChunk};
  SM_SetMediaLogHooks(&hooks);

  struct Case {
    const char *name;
    std::vector<SyntheticDevice> audio;  // system defaults: playback 3, capture 2
    std::vector<platform::CameraDevice> cameras;
    const char *camera;  // the page's camera choice (null: the first one)
    const char *want[3];  // capture, playback, camera
  };
  // The first row gives both kinds of choice something to get wrong: the default playback device
  // is number 3 although number 1 is listed first, and the page picks the second camera. In the
  // last row the defaults still say 3 and 2 but no such devices exist, and the one camera is in
  // use elsewhere, so all three names must be empty.
  const Case cases[] = {
      {"named devices selected",
       {SyntheticDevice::Playback(1, "Desk speakers"), SyntheticDevice::Playback(3, "HDMI out"),
        SyntheticDevice::Capture(2, "USB microphone")},
       {Camera("cam-a", "Front camera"), Camera("cam-b", "Document camera")},
       "cam-b",
       {"USB microphone", "HDMI out", "Document camera"}},
      {"first camera by default", {SyntheticDevice::Playback(3, "HDMI out"), SyntheticDevice::Capture(2, "Mic")},
       {Camera("cam-a", "Front camera")}, nullptr, {"Mic", "HDMI out", "Front camera"}},
      {"nothing selected (index -1)", {}, {Camera("cam-busy", "Busy camera", true)}, nullptr, {"", "", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    audio->syntheticDevices().setDevices(c.audio);
    audio->syntheticDevices().setDefaults(3, 2);
    // Detection runs after the devices and defaults are in place, since it is what makes the new
    // set known.
    OxMediaAudio_TestAudioDevices();
    platform::SyntheticCameraScript script;
    script.devices = c.cameras;
    cameras.setScript(script);
    OxMediaVideo_TestWebcam();
    // The choice comes after the cameras were detected, so that the id names a camera already in
    // the list.
    if (c.camera) OxMediaVideo_SetWebcam(c.camera);

    VUDA_ParamsResetForTest();
    // A stale name is planted to prove that the field is rewritten, even when nothing is selected
    // and the new name is empty.
    std::strcpy(VudaParams.peripheralDetails[0], "left from before");
    EXPECT_EQ(vuda_initconnection(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(VudaParams.peripheralDetails[i], c.want[i]) << i;
    // Emptied so that the header kept from the previous case cannot pass for this one.
    g_headerChunk.clear();
    VUDA_BuildStartupLog();
    ASSERT_FALSE(g_headerChunk.empty());
    for (int i = 0; i < 3; ++i) {
      if (c.want[i][0] != '\0') {
        // Tags 0x10, 0x11 and 0x12 follow the order of want: capture, playback, camera. Empty
        // names are left out, as the test does not settle whether they get a record.
        EXPECT_TRUE(HasTextRecord(g_headerChunk, uint8_t(0x10 + i), c.want[i])) << i;
      }
    }
    EXPECT_FALSE(HasTextRecord(g_headerChunk, 0x10, "left from before"));
  }
  // The hooks and the camera backend point at locals of this test, so both are withdrawn before it
  // returns.
  SM_SetMediaLogHooks(nullptr);
  OxMediaVideo_SetCameraBackend(nullptr);
  OxMediaAudio_ResetForTest();
  VUDA_ParamsResetForTest();
}

// The GUI manager's avatar calls, recorded.
struct AvatarBuild {
  int index;
  std::string picture;  // "null" for no picture
  std::string name;     // "null" for no name
  int red, green, blue;
  bool operator==(const AvatarBuild &) const = default;
};

// Stands in for the GUI manager and copies the picture and name as it records them, because the
// pointers lead into a block that is gone by the time the builds are compared.
class AvatarGui : public calltest::FakeGui {
 public:
  void buildAvatar(int index, const unsigned char *bytes, int length, const char *name, uint8_t red, uint8_t green,
                   uint8_t blue) override {
    builds.push_back({index, bytes ? std::string(reinterpret_cast<const char *>(bytes), size_t(length)) : "null",
                      name ? name : "null", red, green, blue});
  }
  std::vector<AvatarBuild> builds;
};

std::vector<uint8_t> AvatarBlock(uint8_t n, const std::string &name, const std::string &picture) {
  // Three colour bytes (200, 50, 10), the name's length, the name, and then the picture, which has
  // no length and runs to the end of the block. n is passed apart from the name so that a case can
  // announce more than it holds.
  std::vector<uint8_t> b = {0xC8, 0x32, 0x0A, n};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), picture.begin(), picture.end());
  return b;
}

// A peer's avatar from the data channel: the GUI manager builds it from the block's colour,
// name and picture, and callSM hears the name (cut to 127 characters) with the index.
// Blocks that do not hold what they announce build and post nothing.
TEST_F(BridgeService, PeerAvatarIsBuiltThenNamedToTheCall) {
  AvatarGui gui;
  SetCallGui(&gui);
  const std::string jpeg = "\xFF\xD8\xFF\xE0 picture";
  const std::string longName(200, 'n');
  struct Case {
    const char *name;
    std::vector<uint8_t> block;
    int index;
    std::vector<AvatarBuild> built;
    std::string posted;  // the name callSM is given; "-" nothing posted
  };
  // With "Ann" and no picture the block is 7 bytes. An announced length of 3 ends at 4 + 3 = 7 and
  // is accepted, 4 would need 8 bytes and is refused, and a block of 3 bytes lacks the length
  // itself. Indexes 0 to 31 are accepted, -1 and 32 are not.
  const Case cases[] = {
      {"picture and name", AvatarBlock(3, "Ann", jpeg), 0, {{0, jpeg, "Ann", 200, 50, 10}}, "Ann"},
      {"name only", AvatarBlock(3, "Ann", ""), 2, {{2, "null", "Ann", 200, 50, 10}}, "Ann"},
      {"picture without a name", AvatarBlock(0, "", jpeg), 5, {{5, jpeg, "null", 200, 50, 10}}, ""},
      {"neither", AvatarBlock(0, "", ""), 1, {{1, "null", "null", 200, 50, 10}}, ""},
      {"participant without an avatar slot", AvatarBlock(3, "Bob", jpeg), 20, {{20, jpeg, "Bob", 200, 50, 10}},
       "Bob"},
      {"last participant index", AvatarBlock(3, "Bob", ""), 31, {{31, "null", "Bob", 200, 50, 10}}, "Bob"},
      {"index past the participants", AvatarBlock(3, "Bob", jpeg), 32, {}, "-"},
      {"negative index", AvatarBlock(3, "Bob", jpeg), -1, {}, "-"},
      {"long name: whole to the GUI, cut for the call", AvatarBlock(200, longName, jpeg), 0,
       {{0, jpeg, longName, 200, 50, 10}}, std::string(127, 'n')},
      {"name that runs past the block", AvatarBlock(10, "Ann", ""), 0, {}, "-"},
      {"name that runs past the block by one byte", AvatarBlock(4, "Ann", ""), 0, {}, "-"},
      {"name that ends the block exactly", AvatarBlock(3, "Ann", ""), 0, {{0, "null", "Ann", 200, 50, 10}}, "Ann"},
      {"block shorter than its colour and length", {0xC8, 0x32, 0x0A}, 0, {}, "-"},
      {"picture that does not decode: the GUI manager's to refuse", AvatarBlock(3, "Ann", "not a JPEG"), 0,
       {{0, "not a JPEG", "Ann", 200, 50, 10}}, "Ann"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gui.builds.clear();
    links_.queue.clear();
    std::vector<uint8_t> block = c.block;  // the engine's block, freed when the callback returns
    // The first number is the size of the block, the second the participant's index.
    EXPECT_EQ(EventCB(INBAND_AVATAR_AVAILABLE, int(block.size()), c.index, block.data()), 0);
    EXPECT_EQ(gui.builds, c.built);
    // "-" stands for no message at all, since an empty name is a valid post for an avatar without
    // one.
    std::string posted = "-";
    int postedIndex = -1;
    for (const auto &p : links_.queue) {
      if (p.message != MSG_REMOTE_AVATAR) continue;
      EXPECT_EQ(p.dest, SM_ID_CALLSM);
      ASSERT_EQ(p.payload.size(), sizeof(RemoteAvatar_t));
      RemoteAvatar_t rec;
      std::memcpy(&rec, p.payload.data(), sizeof rec);
      EXPECT_EQ(rec.name[127], '\0');
      // strnlen keeps the read inside the field even if the terminator checked above is missing.
      posted = std::string(rec.name, strnlen(rec.name, sizeof rec.name));
      postedIndex = rec.index;
    }
    EXPECT_EQ(posted, c.posted);
    if (c.posted != "-") {
      EXPECT_EQ(postedIndex, c.index);
    }
  }
  gui.builds.clear();
  links_.queue.clear();
  // The size of 8 would pass for a block with its four leading bytes, so the null pointer itself
  // has to be what stops the bridge.
  EXPECT_EQ(EventCB(INBAND_AVATAR_AVAILABLE, 8, 0, nullptr), 0);  // no block at all
  EXPECT_TRUE(links_.queue.empty());
  EXPECT_TRUE(gui.builds.empty());
  // gui is a local, so the bridge must let go of it before the test ends.
  SetCallGui(nullptr);
  links_.queue.clear();
}

}  // namespace

// xml2char: one status record into the XML text the page receives.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/LogStore.h"
#include "control/LuclCodec.h"
#include "control/LuclVocabulary.h"

// Turns one status record into XML text in three steps. Build picks the element by the record's
// type and fills it through the small Add helpers. ReleaseHeapParts then frees the heap lists the
// record carried, and iks_string prints the tree. Both entry points return 0 on success and -1 on
// failure; xml2char is xml2string plus a copy into a caller's buffer of fixed size. Texts from
// fixed-size fields go through Field, and counts that index fixed arrays are limited before the
// loops.
iks *lucl_iks_insert(iks *parent, const char *name, const char *text) {
  // Tested before iks_insert runs, so a missing or empty text leaves no empty element in the
  // parent.
  if (text == nullptr || text[0] == '\0') return nullptr;
  return iks_insert_cdata(iks_insert(parent, name), text, 0);
}

// Unlike the text variant this one inserts an element for 0 too. The longest int, -2147483648,
// needs 11 characters and a NUL, which fits the 16 bytes.
iks *lucl_iks_insertnum(iks *parent, const char *name, int number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", number);
  return iks_insert_cdata(iks_insert(parent, name), buf, 0);
}

namespace {

struct TreeDeleter {
  // iks_delete frees the memory of the whole tree, so a Tree may own a root but not a child, and
  // child pointers die with it.
  void operator()(iks *x) const { iks_delete(x); }
};
using Tree = std::unique_ptr<iks, TreeDeleter>;

// Fixed-size texts of records filled elsewhere may lack their NUL, or end in half a
// character where a writer cut them: never read past the field, never send half a character.
template <size_t N>
std::string Field(const char (&f)[N]) {
  const size_t n = strnlen(f, N);
  // The array size comes from the argument's type, so this takes char arrays and not pointers. A
  // full 4-byte field holding "abc" and the first byte of a two-byte character has n = 4 and
  // yields "abc".
  return std::string(f, lucl_Utf8Boundary(f, n));
}

void AddAttr(iks *x, const char *name, const std::string &value) { iks_insert_attrib(x, name, value.c_str()); }
void AddAttr(iks *x, const char *name, const char *value) { iks_insert_attrib(x, name, value); }
void AddAttrNum(iks *x, const char *name, long long value) { AddAttr(x, name, std::to_string(value)); }
void AddText(iks *x, const std::string &text) {
  // iksemel takes a length of 0 to mean "measure the string", so empty text is dropped here
  // instead of being passed on.
  if (!text.empty()) iks_insert_cdata(x, text.c_str(), text.size());
}
// The element is created even when the text is empty, so the page sees an empty tag. Use
// AddChildIf where an empty value should leave the tag out.
void AddChild(iks *x, const char *name, const std::string &text) {
  iks *c = iks_insert(x, name);
  AddText(c, text);
}
void AddChildIf(iks *x, const char *name, const std::string &text) {
  if (!text.empty()) AddChild(x, name, text);
}
void AddChildNum(iks *x, const char *name, long long value) { AddChild(x, name, std::to_string(value)); }
const char *Flag(int v) { return v != 0 ? "true" : "false"; }
// Upper-case hex without prefix or leading zeros: 0x1f becomes "1F" and 0 becomes "0". A 64-bit
// value has at most 16 digits, so 24 bytes are enough.
std::string Hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIX64, v);
  return buf;
}

// Writes the flags of one participant under its id. The id lets the page match this entry with the
// name and uid that the conference list gives separately.
void AddParticipantStatus(iks *parent, const lucl_Participant_t &p) {
  iks *e = iks_insert(parent, "p");
  AddChildNum(e, "id", p.id);
  AddChild(e, "deaf", Flag(p.deaf));
  AddChild(e, "mute", Flag(p.mute));
  AddChild(e, "video", Flag(p.video));
  AddChild(e, "lockas", Flag(p.lockas));
}

// The extra children of a "statuscall" are children of "statuscall" itself, next to the
// node element (which holds only the value keyword).
void RenderStatusCall(iks *x, const lucl_StatusCall_t &s) {
  // The cases that return inside the switch build their whole content themselves. Nodes that break
  // out of it share the code below, which writes the value keyword and then the extras.
  AddAttrNum(x, "id", s.callId);
  const char *node = lucl_NodeName(s.node);
  switch (s.node) {
    case lucl_ShareList: {
      iks *list = iks_insert(x, "share_list");
      AddAttrNum(list, "nitems", s.itemCount);
      iks *app = iks_insert(list, "app");
      char handle[32];
      // The handle is printed with %p, whose exact form depends on the C library, so it is best
      // treated as an opaque id.
      std::snprintf(handle, sizeof handle, "%p", reinterpret_cast<void *>(s.windowHandle));
      AddAttr(app, "id", handle);
      AddAttrNum(app, "index", s.count);
      AddText(app, Field(s.text));
      return;
    }
    case lucl_Conference: {
      if (s.value == lucl_List) {
        iks *conf = iks_insert(x, "conference");
        AddChildNum(conf, "host", s.host);
        AddChildNum(conf, "mypid", s.pid);
        iks *list = iks_insert(conf, "list");
        // Without an array the count is taken as 0, so both loops are skipped and the page gets
        // empty "list" and "status" elements. A negative count has the same effect.
        int n = s.participants != nullptr ? s.count : 0;
        for (int i = 0; i < n; ++i) {
          const lucl_Participant_t &p = s.participants[i];
          iks *e = iks_insert(list, "p");
          AddChildNum(e, "id", p.id);
          AddChildIf(e, "n", Field(p.name));
          AddChildIf(e, "uid", Field(p.uid));
        }
        iks *status = iks_insert(conf, "status");
        // A second pass over the same participants: "list" says who they are, "status" holds their
        // flags.
        for (int i = 0; i < n; ++i) AddParticipantStatus(status, s.participants[i]);
      } else if (s.value == lucl_ValueStatus) {
        iks *conf = iks_insert(x, "conference");
        iks *status = iks_insert(conf, "status");
        // A status change concerns one participant, so the first array entry is used and the count
        // is not looked at.
        if (s.participants != nullptr) AddParticipantStatus(status, s.participants[0]);
      } else if (s.value == lucl_Floor) {
        iks *conf = iks_insert(x, "conference");
        iks *floor = iks_insert(conf, "floor");
        for (int v : s.ints) {
          // -1 marks an unused slot. The loop skips it and goes on, so used slots may follow
          // unused ones: 4, -1, 7 gives two "p" children, 4 and 7.
          if (v != -1) AddChildNum(floor, "p", v);
        }
      }
      return;
    }
    case lucl_WindowSize:
      AddChildNum(x, "displayedwidth", s.ints[0]);
      AddChildNum(x, "displayedheight", s.ints[1]);
      AddChildNum(x, "decodedwidth", s.ints[2]);
      AddChildNum(x, "decodedheight", s.ints[3]);
      // The value keyword goes into "size" here, and the return keeps the shared code below from
      // adding it a second time under the node's name.
      AddChild(x, "size", lucl_ValueName(s.value));
      return;
    case lucl_DataChannel:
      AddAttr(iks_insert(x, "datachannel"), "status", "ok");
      return;
    case lucl_InbandPicStatus: {
      iks *e = iks_insert(x, "inbandpicstatus");
      AddAttrNum(e, "length", s.count);
      if (s.value == lucl_OK) {
        // The meaning of detail depends on value: with lucl_OK it is the received amount,
        // otherwise an error code from 1 to 3, with anything else reported as "generic".
        AddAttrNum(e, "received", s.detail);
      } else {
        AddAttr(e, "error", s.detail == 3 ? "corruption" : s.detail == 2 ? "overflow" : s.detail == 1 ? "oversized" : "generic");
      }
      return;
    }
    default:
      break;
  }
  // Shared part for the remaining nodes: a child named after the node, holding the value keyword.
  // The single text field is then published under a tag chosen by node and value, for instance
  // "ts" for a bookmark and "filename" for a started recording.
  AddChild(x, node, lucl_ValueName(s.value));
  const std::string text = Field(s.text);
  if (s.node == lucl_Record) {
    if (s.value == lucl_Bookmark) AddChildIf(x, "ts", text);
    if (s.value == lucl_Stop) AddChildIf(x, "reason", text);
    if (s.value == lucl_Start) AddChildIf(x, "filename", text);
  } else if (s.node == lucl_ShareRemote) {
    // A pid of -1 means that no participant is known, and the tag is then left out.
    if ((s.value == lucl_Start || s.value == lucl_Stop) && s.pid != -1) AddChildNum(x, "pid", s.pid);
    if (s.value == lucl_StartRAC) {
      AddChildIf(x, "dn", text);
      AddChildIf(x, "uid", Field(s.uid));
    }
  } else if (s.node == lucl_Call) {
    if (s.value == lucl_Terminated) AddChild(x, "reason", lucl_ReasonName(s.detail));
    // For these two values the text field holds the peer's uid; for other call values it holds the
    // SIP call id. Writing it under the wrong tag would mislead the page.
    if (s.value == lucl_PeerDisconnected || s.value == lucl_PeerReconnected) {
      AddChildIf(x, "uid", text);
    } else {
      AddChildIf(x, "sipcallid", text);
    }
  }
}

void AddDeviceList(iks *x, const char *name, const OxMediaAudio_Devices_t *list, int selected) {
  iks *e = iks_insert(x, name);
  // The named element is already in place, so a missing list still shows the page an empty device
  // kind.
  if (list == nullptr) return;
  // The count is held between 0 and 32 before it indexes the entries: -1 gives no entry, 40 gives
  // 32. The id sent is the position in the list, the same numbering that selected uses.
  int n = list->count < 0 ? 0 : list->count > 32 ? 32 : list->count;
  for (int i = 0; i < n; ++i) {
    iks *p = iks_insert(e, "p");
    AddAttrNum(p, "id", i);
    AddAttr(p, "selected", i == selected ? "1" : "0");
    AddText(p, Field(list->entries[i].description));
  }
}

void AddCameraList(iks *x, const OxMediaVideo_Devices_t *list, int selected) {
  iks *e = iks_insert(x, "videocap");
  if (list == nullptr) return;
  int n = list->count < 0 ? 0 : list->count > 8 ? 8 : list->count;
  for (int i = 0; i < n; ++i) {
    const OxMediaVideo_Device_t &d = list->entries[i];
    iks *p = iks_insert(e, "p");
    AddAttrNum(p, "id", i);
    AddAttr(p, "selected", i == selected ? "1" : "0");
    AddAttrNum(p, "wmax", d.maxWidth);
    AddAttrNum(p, "hmax", d.maxHeight);
    AddText(p, Field(d.name));
  }
}

// Used for the roster and for both kinds of presence update, which share the roster body. At most
// 10 entries are written, whatever the count says.
void AddRosterEntries(iks *x, const lucl_Roster_t &r) {
  int n = r.count < 0 ? 0 : r.count > 10 ? 10 : r.count;
  for (int i = 0; i < n; ++i) {
    iks *u = iks_insert(x, "uid");
    AddAttrNum(u, "presence", r.presence[i]);
    AddText(u, Field(r.uid[i]));
  }
}

// Limits a count to the range 0 to hi: Clamp(-3, 10) is 0, Clamp(12, 10) is 10.
int Clamp(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// Builds the element of one status; null when the type has no rendering.
iks *Build(const msg_Lucl_t *rec) {
  const auto &b = rec->body;
  int type = rec->type;
  // The range is tested first because type indexes the two tables. Types that lack the LUCL_STS
  // mark have no status form and give null, which xml2string reports as unrecognized.
  if (type < 0 || type > lucl_ChatHistory || (lucl_XmlTypeKind[type] & LUCL_STS) == 0) return nullptr;
  iks *x = iks_new(lucl_XmlTypeTable[type]);
  switch (type) {
    case lucl_Error:
      AddText(x, std::to_string(b.error.code));
      break;
    case lucl_VerifiedUser:
      AddText(x, lucl_ValueName(b.verifieduser.value));
      // A refusal has an "error" child beside the keyword; its details attribute appears when
      // there is text for it.
      if (b.verifieduser.value != lucl_OK) {
        iks *e = iks_insert(x, "error");
        AddAttrNum(e, "code", b.verifieduser.code);
        std::string details = Field(b.verifieduser.details);
        if (!details.empty()) AddAttr(e, "details", details);
      }
      break;
    case lucl_CheckCloudConnection:
      AddText(x, lucl_ValueName(b.checkcloudconnection.value));
      break;
    case lucl_Set:
      LogWrite("INFO_OXLUCL : xml2char:lucl_Set:%d,[%d,%s]", type, b.set.attribute, Field(b.set.value).c_str());
      AddAttr(x, lucl_AttributeName(b.set.attribute), Field(b.set.value));
      break;
    case lucl_Status:
      AddChild(x, lucl_NodeName(b.status.node), lucl_ValueName(b.status.value));
      break;
    case lucl_CreatedCall: {
      const auto &c = b.createdcall;
      std::string remote = Field(c.remote);
      LogWrite("INFO_OXLUCL : char2xml:CreatedCall:%d,%s", type, remote.c_str());
      AddAttr(x, "direction", c.direction == 0 ? "in" : "out");
      AddAttrNum(x, "id", c.callId);
      AddAttr(x, "displayname", Field(c.displayname));
      // For incoming calls, bytes 20 to 39 of the remote text are sent as "ref". A 25-byte remote
      // gives 5 bytes, one of 20 bytes or fewer gives no tag. The cut can split a character, hence
      // the second boundary check.
      if (c.direction == 0 && remote.size() > 20) {
        std::string ref = remote.substr(20, 20);
        AddChildIf(x, "ref", ref.substr(0, lucl_Utf8Boundary(ref.data(), ref.size())));
      }
      AddChildIf(x, "sipcallid", Field(c.sipcallid));
      break;
    }
    case lucl_StatusCall:
      RenderStatusCall(x, b.statuscall);
      break;
    case lucl_InbandReceived:
      AddText(x, Field(b.inbandreceived.message));
      break;
    case lucl_MeetingPointGot:
      AddAttr(x, "status", Field(b.meetingpointgot.status));
      AddChildIf(x, "meetingpointid", Field(b.meetingpointgot.meetingpointid));
      AddChildIf(x, "error", Field(b.meetingpointgot.error));
      break;
    case lucl_MeetingPointHosted:
      AddAttr(x, "status", Field(b.meetingpointhosted.status));
      AddAttr(x, "mode", Field(b.meetingpointhosted.mode));
      AddChildIf(x, "meetingpointid", Field(b.meetingpointhosted.meetingpointid));
      AddChildIf(x, "error", Field(b.meetingpointhosted.error));
      break;
    case lucl_MeetingPointAttended: {
      const auto &m = b.meetingpointattended;
      AddAttr(x, "status", Field(m.status));
      AddChildIf(x, "meetingpointid", Field(m.meetingpointid));
      AddChildIf(x, "uid", Field(m.uid));
      AddChildIf(x, "displayname", Field(m.displayname));
      AddChildIf(x, "request", Field(m.request));
      AddChildIf(x, "error", Field(m.error));
      break;
    }
    case lucl_MeetingPointControlled: {
      const auto &m = b.meetingpointcontrolled;
      AddAttr(x, "status", Field(m.status));
      AddChildIf(x, "meetingpointid", Field(m.meetingpointid));
      AddChildIf(x, "uid", Field(m.uid));
      AddChildIf(x, "action", Field(m.action));
      AddChildIf(x, "mode", Field(m.mode));
      AddChildIf(x, "error", Field(m.error));
      break;
    }
    case lucl_MeetingPointRequested: {
      const auto &m = b.meetingpointrequested;
      AddAttr(x, "status", Field(m.status));
      AddChildIf(x, "meetingpointid", Field(m.meetingpointid));
      AddChildIf(x, "request", Field(m.request));
      AddChildIf(x, "uid", Field(m.uid));
      AddChildIf(x, "timestamp", Field(m.timestamp));
      AddChildIf(x, "displayname", Field(m.displayname));
      AddChildIf(x, "error", Field(m.error));
      break;
    }
    case lucl_MeetingPointList: {
      const auto &m = b.meetingpointlist;
      AddAttrNum(x, "len", m.count);
      AddAttr(x, "mpi", Field(m.mpi));
      // The "len" attribute above reports the count as received, while the uid children stop at
      // the array's limit, so the two can differ.
      int n = Clamp(m.count, kLuclMeetingPointListMax);
      for (int i = 0; i < n; ++i) AddChild(x, "uid", Field(m.uid[i]));
      break;
    }
    case lucl_UserRegistered: {
      AddAttrNum(x, "len", b.userregistered.count);
      int k = b.userregistered.kind;
      AddText(x, k == 16 ? "newuser" : k == 32 ? "alreadyregistered" : k == 48 ? "unregistered" : "dropped");
      break;
    }
    case lucl_RosterUpdated:
      AddAttrNum(x, "len", b.rosterupdated.count);
      AddAttrNum(x, "updated", b.rosterupdated.updated);
      break;
    case lucl_Roster:
      AddAttrNum(x, "len", b.roster.len);
      AddRosterEntries(x, b.roster);
      break;
    case lucl_PresenceUpdate:
    case lucl_PresenceBurstUpdate:
      AddRosterEntries(x, b.roster);
      break;
    case lucl_PresenceMessage:
      AddAttr(x, "from", Field(b.presencemessage.to));
      AddAttrNum(x, "id", b.presencemessage.id);
      AddText(x, Field(b.presencemessage.message));
      break;
    case lucl_StateUpdate:
      AddAttr(x, "uid", Field(b.state.uid));
      AddText(x, Field(b.state.state));
      break;
    case lucl_MessageAck:
      AddAttr(x, "from", Field(b.messageack.to));
      AddAttrNum(x, "id", b.messageack.id);
      AddText(x, std::to_string(b.messageack.ack));
      break;
    case lucl_AcdUserList: {
      const auto &a = b.acduserlist;
      // Two shapes share this record. With a queue number, "len" is "0" and a "queue" child gives
      // that queue's length, unless the length is 0. Without one, the users themselves are listed.
      if (a.queue != 0) {
        AddAttr(x, "len", "0");
        if (a.length != 0) {
          iks *q = iks_insert(x, "queue");
          AddAttrNum(q, "len", a.length);
          AddText(q, std::to_string(a.queue));
        }
      } else {
        AddAttrNum(x, "len", a.length);
        // entries counts the rows in this record and bounds the loop; length is passed to the page
        // as it stands.
        int n = Clamp(a.entries, 10);
        for (int i = 0; i < n; ++i) {
          iks *u = iks_insert(x, "uid");
          AddAttr(u, "presence", Hex64(a.presence[i]));
          AddText(u, Field(a.uid[i]));
        }
      }
      break;
    }
    case lucl_AcdWaitingList: {
      const auto &a = b.acdwaitinglist;
      AddAttrNum(x, "len", a.length);
      int n = Clamp(a.entries, 10);
      for (int i = 0; i < n; ++i) {
        iks *u = iks_insert(x, "uid");
        AddAttr(u, "mask", Hex64(a.mask[i]));
        AddAttr(u, "value", Hex64(a.value[i]));
        AddText(u, Field(a.uid[i]));
      }
      break;
    }
    case lucl_AcdRequested:
    case lucl_AcdCanceled:
      AddText(x, Field(b.acdtext.text));
      break;
    case lucl_EmergencyContact:
      AddText(x, Field(b.emergencycontact.contact));
      AddAttrNum(x, "status", b.emergencycontact.status);
      break;
    case lucl_Blob: {
      const auto &bl = b.blob;
      AddAttrNum(x, "total", bl.total);
      AddAttrNum(x, "current", bl.current);
      static const char *const kSubtypes[] = {nullptr, "video", "share", "coredump", "mediastats", "startup"};
      // The table is indexed from 1, so other subtypes simply get no type attribute.
      if (bl.subtype >= 1 && bl.subtype <= 5) AddAttr(x, "type", kSubtypes[bl.subtype]);
      // A total of 0 means that the record brings no data, and the page gets the text "local"
      // without an id. The notices sent after a finished save take this path.
      if (bl.total != 0) {
        AddAttr(x, "id", Field(bl.id));
        AddText(x, Field(bl.data));
      } else {
        AddText(x, "local");
      }
      break;
    }
    case lucl_Peripherals: {
      const auto &p = b.peripherals;
      AddDeviceList(x, "audiocap", p.audioCap, p.audioCapIndex);
      AddDeviceList(x, "audioplay", p.audioPlay, p.audioPlayIndex);
      AddCameraList(x, p.videoCap, p.videoCapIndex);
      break;
    }
    case lucl_GetBlobPart:
      AddAttr(x, "id", Field(b.blob.id));
      AddAttrNum(x, "part", b.blob.current);
      break;
    case lucl_ConnectEvent:
      AddAttrNum(x, "id", b.connectevent.id);
      AddText(x, Field(b.connectevent.text));
      break;
    case lucl_NetEvent:
      AddAttrNum(x, "id", b.netevent.id);
      if (b.netevent.from != -1) AddAttrNum(x, "from", b.netevent.from);
      break;
    case lucl_PluginMismatch:
      AddAttr(x, "current", "9.6.4436");
      AddAttr(x, "required", Field(b.pluginmismatch.required));
      break;
    case lucl_AudioTest:
      AddText(x, std::to_string(b.audiotest.level));
      break;
    case lucl_SelectedRTP:
      AddAttr(x, "rtt", std::to_string(b.selectedrtp.rtt / 1000) + "ms");
      AddAttr(x, "url", Field(b.selectedrtp.url));
      break;
    case lucl_ProcessWindowTitle:
      AddText(x, Field(b.processwindowtitle.title));
      break;
    case lucl_ChatMessage: {
      const auto &c = b.chatmessage;
      AddAttr(x, "cid", Field(c.cid));
      AddAttrNum(x, "from", c.sender);
      AddAttrNum(x, "ts", c.ts);
      AddText(x, Field(c.message));
      break;
    }
    case lucl_ChatRoomDetails: {
      const auto &c = b.chatroomdetails;
      AddAttr(x, "cid", Field(c.cid));
      AddAttr(x, "mid", Field(c.mid));
      AddAttrNum(x, "ts", c.ts);
      AddAttrNum(x, "current", c.current);
      AddAttrNum(x, "total", c.total);
      AddAttrNum(x, "totalmsg", c.totalmsg);
      AddAttrNum(x, "unread", c.unread);
      char *metadata = c.metadata;
      // The metadata is a heap string without a fixed size, so Field cannot bound it and it must
      // end in a NUL.
      if (metadata != nullptr) AddChildIf(x, "metadata", metadata);
      char(*participants)[128] = c.participants;
      if (participants != nullptr) {
        // The array lives on the heap with 128 bytes for an entry, so participantCount has to
        // match what was allocated. Empty names are skipped.
        for (int i = 0; i < c.participantCount; ++i) AddChildIf(x, "p", Field(participants[i]));
      }
      break;
    }
    case lucl_ChatHistory: {
      const auto &c = b.chathistory;
      AddAttr(x, "cid", Field(c.cid));
      AddAttrNum(x, "from", c.sender);
      AddAttrNum(x, "ts", c.ts);
      AddAttrNum(x, "current", c.current);
      AddAttrNum(x, "total", c.total);
      AddText(x, Field(c.message));
      break;
    }
    default:  // the bodiless statuses: the empty element
      break;
  }
  return x;
}

// The heap lists that travel with a status are the renderer's to free, whatever happens.
void ReleaseHeapParts(msg_Lucl_t *rec) {
  // Pointers are set to null after the free, so a later LuclSM_ReleaseStatus on the same record
  // does not free them twice. The window list of a share status is not touched here; its sender
  // keeps it.
  if (rec->type == lucl_StatusCall) {
    std::free(rec->body.statuscall.participants);
    rec->body.statuscall.participants = nullptr;
  } else if (rec->type == lucl_ChatRoomDetails) {
    char *metadata = rec->body.chatroomdetails.metadata;
    char(*participants)[128] = rec->body.chatroomdetails.participants;
    std::free(metadata);
    std::free(participants);
    rec->body.chatroomdetails.metadata = nullptr;
    rec->body.chatroomdetails.participants = nullptr;
  }
}

}  // namespace

// Takes over the record's participants and chat room lists and frees them even when it returns -1,
// so callers must not read them afterwards. On failure out keeps its old content.
int xml2string(std::string &out, msg_Lucl_t *rec) {
  Tree tree(Build(rec));
  // Safe at this point because iksemel copies names and texts into the tree. Releasing before the
  // null check covers the failure path as well.
  ReleaseHeapParts(rec);
  if (!tree) {
    LogWrite("ERROR_OXLUCL : websocket::xml2char : unrecognized type : %d", rec->type);
    return -1;
  }
  // Called without an iksemel stack, so the text is a separate allocation that must go back
  // through iks_free.
  char *text = iks_string(nullptr, tree.get());
  if (text == nullptr) {
    LogWriteText("ERROR_OXLUCL : websocket::xml2char :iks_string NULL");
    return -1;
  }
  out.assign(text);
  iks_free(text);
  return 0;
}

int xml2char(char *out, size_t outSize, msg_Lucl_t *rec) {
  std::string text;
  if (xml2string(text, rec) != 0) return -1;
  // The text needs one more byte for its NUL: a buffer of 100 holds at most 99 characters. Longer
  // text is refused whole, because cut XML could not be parsed, and out is left unwritten.
  if (text.size() >= outSize) {
    LogWrite("ERROR_OXLUCL : websocket::xml2char : too long : %d", static_cast<int>(text.size()));
    return -1;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

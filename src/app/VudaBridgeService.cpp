// Service events of the engine bridge. Each gathered record is touched by one callback
// thread only: the meeting-point records by the Event thread, the lists by the RPDC thread.
#include "app/VudaBridgeService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/AppLinks.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/vuda_codes.h"

namespace {

// Scratch record for a status that is built and sent in one go. Each callback thread has its own,
// so the Event and RPDC threads can build statuses at the same time without a lock.
thread_local msg_Lucl_t t_status;

// Gathered records; type 0 means empty.
msg_Lucl_t g_mpGot;     // meetingpointgot
msg_Lucl_t g_mpList;    // meetingpointlist
msg_Lucl_t g_roster;    // roster
msg_Lucl_t g_burst;     // presenceburstupdate
// One record serves both agent-queue lists. Its type tells which body is being filled, and Gather
// compares it before adding an entry.
msg_Lucl_t g_acd;       // acduserlist or acdwaitinglist

// Zeroing the type is what marks a gathered record as empty, and the entry counters inside the
// body go back to 0 with it.
void Clear(msg_Lucl_t &r) { std::memset(&r, 0, sizeof r); }

// Hands out the thread's one scratch record, wiped, so a field the caller leaves alone goes out as
// zero or empty text. The reference is good until the next NewStatus on the same thread: send a
// status before starting another.
msg_Lucl_t &NewStatus(int type) {
  Clear(t_status);
  t_status.type = type;
  t_status.uniqId = -1;
  return t_status;
}

// Drops the result of the post, which suits records without heap parts. CHAT_DETAILS posts by
// itself because it must know whether its blocks were taken over.
void Send(msg_Lucl_t &status) { Links().post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status); }

// Copies at most srcMax bytes and stops at a NUL, so a fixed-width engine field that is filled to
// its end is not read past. The result is cut to N - 1 characters and NUL-ended; a null source
// gives an empty string.
template <size_t N>
void Copy(char (&dst)[N], const char *src, size_t srcMax) {
  size_t n = src ? strnlen(src, srcMax) : 0;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// For the fixed words of a status: `text` must be a NUL-ended string, not null. Engine fields go
// through Copy instead.
template <size_t N>
void Put(char (&dst)[N], const char *text) {
  std::snprintf(dst, N, "%s", text);
}

// A block of `length` bytes as a text field: cut to the field, NUL-ended.
template <size_t N>
void CopyData(char (&dst)[N], const void *data, int length) {
  // The sign is tested before the cast, since a negative length would turn into a huge size_t.
  size_t n = data && length > 0 ? size_t(length) : 0;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(dst, data, n);
  dst[n] = '\0';
}

// ---- meeting points ----

void MeetingPointControl(int c, int second, const void *data) {
  if (!data) return;
  // Bit 0x80 marks a failure and changes the layout of the data block; the low seven bits name the
  // operation. For example 0x82 gives d = 2, a failed "accept".
  if (c & 0x80) {
    const auto *e = static_cast<const MPErrorRecord *>(data);
    const int d = c & 0x7F;
    if (d == 2 || d == 3 || d == 4 || d == 10) {
      msg_Lucl_t &s = NewStatus(lucl_MeetingPointControlled);
      auto &b = s.body.meetingpointcontrolled;
      Put(b.status, "pb");
      Copy(b.meetingpointid, e->mpid, sizeof e->mpid);
      Put(b.action, d == 2 ? "accept" : d == 3 ? "deny" : d == 4 ? "cancel" : "list");
      Copy(b.error, e->text, sizeof e->text);
      Send(s);
    } else if (d == 0 || d == 16 || d == 32) {
      // The numbering differs from the success codes below: there 1 reports a hosted point, while
      // here 0 does and 1 answers an attend request.
      msg_Lucl_t &s = NewStatus(lucl_MeetingPointHosted);
      auto &b = s.body.meetingpointhosted;
      Put(b.status, "pb");
      Copy(b.meetingpointid, e->mpid, sizeof e->mpid);
      Copy(b.error, e->text, sizeof e->text);
      Send(s);
    } else if (d == 1) {
      msg_Lucl_t &s = NewStatus(lucl_MeetingPointAttended);
      auto &b = s.body.meetingpointattended;
      Put(b.status, "pb");
      Copy(b.meetingpointid, e->mpid, sizeof e->mpid);
      Put(b.request, "denied");
      Send(s);
    } else {
      NewStatus(lucl_Error);
      Send(t_status);
    }
    return;
  }
  const auto *r = static_cast<const MPTextRecord *>(data);
  // For codes 4 and 6 a user id in the record makes the event somebody's request to a meeting
  // point; without one it is about this side's own attendance.
  const bool hasUser = r->text1[0] != '\0';
  auto attended = [&](const char *request, bool withUser) {
    msg_Lucl_t &s = NewStatus(lucl_MeetingPointAttended);
    auto &b = s.body.meetingpointattended;
    Put(b.status, "ok");
    Copy(b.meetingpointid, r->mpid, sizeof r->mpid);
    if (withUser) {
      Copy(b.uid, r->text1, sizeof r->text1);
      Copy(b.displayname, r->text2, sizeof r->text2);
    }
    Put(b.request, request);
    Send(s);
  };
  auto requested = [&](const char *request) {
    msg_Lucl_t &s = NewStatus(lucl_MeetingPointRequested);
    auto &b = s.body.meetingpointrequested;
    Put(b.status, "ok");
    Copy(b.meetingpointid, r->mpid, sizeof r->mpid);
    Copy(b.uid, r->text1, sizeof r->text1);
    Copy(b.displayname, r->text2, sizeof r->text2);
    Put(b.request, request);
    Send(s);
  };
  switch (c) {
    case 1:
    case 16:
    case 32: {
      msg_Lucl_t &s = NewStatus(lucl_MeetingPointHosted);
      auto &b = s.body.meetingpointhosted;
      Put(b.status, "ok");
      Copy(b.meetingpointid, r->mpid, sizeof r->mpid);
      Put(b.mode, c == 1 ? "n" : c == 16 ? "1" : "b");
      Send(s);
      break;
    }
    case 2: attended("accepted", true); break;
    case 3: attended("denied", true); break;
    case 8: attended("acceptedonetoone", true); break;
    case 4:
      // Only the value 1 means a withdrawn request; other values report a withdrawn notification.
      if (hasUser) requested(second == 1 ? "requestcancelled" : "notificationcancelled");
      else attended("cancelled", false);
      break;
    case 6:
      // Here -1 is the special value and picks "notification"; other values are a request to
      // attend.
      if (hasUser) requested(second == -1 ? "notification" : "requesttoattend");
      else attended("pending", true);
      break;
    case 48: attended("hosted", true); break;
    default:
      NewStatus(lucl_Error);
      Send(t_status);
      break;
  }
}

// Collects one list over several calls. The first call fixes the count and the meeting point id,
// each call stores one user id at its own index, and the last index sends the record and empties
// it. With number 3, indexes 0 and 1 only store, and index 2 stores and sends.
void MeetingPointList(int number, int index, const void *data) {
  if (!data) return;
  const auto *r = static_cast<const MPListRecord *>(data);
  if (g_mpList.type == 0) {
    g_mpList.type = lucl_MeetingPointList;
    g_mpList.uniqId = -1;
    g_mpList.body.meetingpointlist.count = number;
    Copy(g_mpList.body.meetingpointlist.mpi, r->mpid, sizeof r->mpid);
  }
  // An index outside the table is dropped, but the count keeps the full number, so it can exceed
  // the user ids stored.
  if (number != 0 && index >= 0 && index < kLuclMeetingPointListMax)
    Copy(g_mpList.body.meetingpointlist.uid[index], r->uid, sizeof r->uid);
  // An empty list has no last index, so it is sent at once with count 0.
  if (number == 0 || index == number - 1) {
    Send(g_mpList);
    Clear(g_mpList);
  }
}

// ---- gathered lists ----

// Starts `rec` as `type` when empty, lets `fill` write slot index mod 10, counts the entry
// in `*count` and sends the record when it is full or the list ends.
template <typename Fill>
void Gather(msg_Lucl_t &rec, int type, int index, int length, int *count, int *len, Fill fill) {
  if (rec.type != 0 && rec.type != type) {
    // The agent-queue record serves two lists: a list that starts while the other one is
    // still gathering sends what came so far rather than mixing entries.
    Send(rec);
    Clear(rec);
  }
  if (rec.type == 0) {
    rec.type = type;
    rec.uniqId = -1;
    // This is the length of the whole list, not of this record, and is set again for each record
    // of a long list.
    if (len) *len = length;
  }
  // The second modulo keeps the slot in 0..9 for a negative index too: 23 gives 3, and -1 gives 9.
  const int slot = ((index % 10) + 10) % 10;
  fill(slot);
  if (*count < 10) ++*count;
  // A list of 23 goes out after indexes 9, 19 and 22, the last record holding 3 entries. `count`
  // points into `rec`, so clearing the record also restarts the counting.
  if (*count >= 10 || index + 1 == length) {
    Send(rec);
    Clear(rec);
  }
}

// Shared by the roster and the presence burst, which gather in separate records and so may
// interleave. The reference to the body survives a Clear inside Gather, because the record is
// zeroed in place.
void RosterEntry(msg_Lucl_t &rec, int type, int index, int length, const char *text, int presence) {
  lucl_Roster_t &b = rec.body.roster;
  Gather(rec, type, index, length, &b.count, &b.len, [&](int slot) {
    Copy(b.uid[slot], text, 128);
    b.presence[slot] = presence;
  });
}

// Copies bytewise because the block need not be aligned. A word that does not fit wholly inside
// `length` reads as 0.
uint64_t Word64(const void *data, int length, int at) {
  uint64_t v = 0;
  if (data && length >= at + 8) std::memcpy(&v, static_cast<const unsigned char *>(data) + at, 8);
  return v;
}

}  // namespace

void BridgeServiceResetForTest() {
  Clear(g_mpGot);
  Clear(g_mpList);
  Clear(g_roster);
  Clear(g_burst);
  Clear(g_acd);
}

void BridgeMeetingPointEvent(int code, int first, int second, const void *data) {
  switch (code) {
    case MP_CONFIG:
      // The answer comes in two steps: 3 brings the meeting point id, which is kept, and 5
      // completes it and sends the status.
      if (first == 3 && data) {
        const auto *r = static_cast<const MPTextRecord *>(data);
        g_mpGot.type = lucl_MeetingPointGot;
        g_mpGot.uniqId = -1;
        Copy(g_mpGot.body.meetingpointgot.meetingpointid, r->mpid, sizeof r->mpid);
      } else if (first == 5) {
        g_mpGot.type = lucl_MeetingPointGot;
        g_mpGot.uniqId = -1;
        Put(g_mpGot.body.meetingpointgot.status, "ok");
        Send(g_mpGot);
      }
      break;
    case MP_CONTROL:
      MeetingPointControl(first, second, data);
      break;
    case MP_LIST:
      MeetingPointList(first, second, data);
      break;
    default:
      break;
  }
}

// The numbers change meaning with the code. For the gathered lists `first` is the entry's index,
// `third` the length of the list and, for presence, `second` the state.
void BridgeServiceEvent(int code, int first, int second, int third, const char *text, int length, void *data) {
  switch (code) {
    case DC_MESSAGE: {
      msg_Lucl_t &s = NewStatus(lucl_PresenceMessage);
      s.body.presencemessage.id = first;
      Copy(s.body.presencemessage.to, text, 128);
      CopyData(s.body.presencemessage.message, data, length);
      Send(s);
      break;
    }
    case DC_ACK: {
      msg_Lucl_t &s = NewStatus(lucl_MessageAck);
      s.body.messageack.id = first;
      Copy(s.body.messageack.to, text, 128);
      s.body.messageack.ack = second;
      Send(s);
      break;
    }
    case PRESENCE_UPDATED:
      LogWrite("INFO_OXSM : TOLVAN:PRESENCE_UPDATE : presence:%d", second);
      // A length of 0 with a user id is a single user's change, sent at once as a roster body with
      // one entry. A length of 0 without one is an empty roster, and a larger length is one entry
      // of a list.
      if (third == 0 && text) {
        msg_Lucl_t &s = NewStatus(lucl_PresenceUpdate);
        s.body.roster.count = 1;
        Copy(s.body.roster.uid[0], text, 128);
        s.body.roster.presence[0] = second;
        Send(s);
        break;
      }
      LogWrite("INFO_OXSM : TOLVAN:PRESENCE_UPDATE : index:%d len:%d presence:%d", first, third, second);
      if (third == 0) {
        // Gather sends only after an entry, so an empty roster needs its own status, with count 0.
        NewStatus(lucl_Roster);
        Send(t_status);
      } else {
        RosterEntry(g_roster, lucl_Roster, first, third, text, second);
      }
      break;
    case PRESENCE_BURSTUPDATED:
      LogWrite("INFO_OXSM : TOLVAN:PRESENCE_BURSTUPDATE : index:%d len:%d presence:%d", first, third, second);
      RosterEntry(g_burst, lucl_PresenceBurstUpdate, first, third, text, second);
      break;
    case STATE_UPDATED: {
      LogWrite("INFO_OXSM : TOLVAN:STATE_UPDATED : uid:%s", text ? text : "");
      msg_Lucl_t &s = NewStatus(lucl_StateUpdate);
      Copy(s.body.state.uid, text, 128);
      CopyData(s.body.state.state, data, length);
      Send(s);
      break;
    }
    case ACD_USERLIST: {
      LogWrite("INFO_OXSM : TOLVAN:ACD_USERLIST: index:%d len:%d", first, third);
      lucl_ACDUserList_t &b = g_acd.body.acduserlist;
      // The engine passes one 64-bit word per user.
      const uint64_t value = Word64(data, length, 0);
      Gather(g_acd, lucl_AcdUserList, first, third, &b.entries, &b.length, [&](int slot) {
        Copy(b.uid[slot], text, 128);
        b.presence[slot] = value;
      });
      break;
    }
    case ACD_WAITINGLISTUPDATE: {
      LogWrite("INFO_OXSM : TOLVAN:ACD_WAITINGLISTUPDATE: pos:%d len:%d", first, third);
      // Uses the user-list status with no entries, only the position and the length. It is built
      // in the scratch record, so a list still gathering in g_acd is not disturbed.
      msg_Lucl_t &s = NewStatus(lucl_AcdUserList);
      s.body.acduserlist.length = third;
      s.body.acduserlist.queue = first;
      Send(s);
      break;
    }
    case ACD_WAITINGLIST: {
      LogWrite("INFO_OXSM : TOLVAN:ACD_WAITINGLIST: index:%d len:%d", first, third);
      lucl_ACDWaitingList_t &b = g_acd.body.acdwaitinglist;
      const uint64_t value = Word64(data, length, 0);
      // The mask is the second word, so a block of 8 to 15 bytes gives a value and a mask of 0.
      const uint64_t mask = Word64(data, length, 8);
      Gather(g_acd, lucl_AcdWaitingList, first, third, &b.entries, &b.length, [&](int slot) {
        Copy(b.uid[slot], text, 128);
        b.value[slot] = value;
        b.mask[slot] = mask;
      });
      break;
    }
    case ACD_REQUEST: {
      msg_Lucl_t &s = NewStatus(third == 1 ? lucl_AcdRequested : lucl_AcdCanceled);
      Copy(s.body.acdtext.text, text, sizeof s.body.acdtext.text);
      Send(s);
      break;
    }
    case CHAT_DETAILS: {
      // The heap pointers are inside the block, so a block shorter than the structure is dropped
      // before anything is read from it.
      if (!data || length < static_cast<int>(sizeof(ChatRoomDetails))) break;
      const auto *d = static_cast<const ChatRoomDetails *>(data);
      msg_Lucl_t &s = NewStatus(lucl_ChatRoomDetails);
      auto &b = s.body.chatroomdetails;
      b.ts = static_cast<int>(d->number);
      Copy(b.cid, d->roomId, sizeof d->roomId);
      Copy(b.mid, d->secondId, sizeof d->secondId);
      b.participantCount = d->memberCount;
      b.current = d->flag1;
      b.total = d->flag2;
      // One number carries two counters: 0x000A0003 gives 3 unread messages out of 10.
      b.unread = static_cast<uint16_t>(d->value & 0xFFFF);
      b.totalmsg = static_cast<uint16_t>(d->value >> 16);
      // The two heap blocks go on to LuclSM, which frees them.
      b.metadata = d->metadata;
      b.participants = reinterpret_cast<char(*)[128]>(d->members);
      // A result of 0 passes ownership of both blocks on. On any other result they are freed here,
      // as no receiver will do it.
      if (Links().post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &s, sizeof s) != 0) {
        std::free(d->metadata);
        std::free(d->members);
      }
      break;
    }
    case CHAT_MESSAGE: {
      msg_Lucl_t &s = NewStatus(lucl_ChatMessage);
      auto &b = s.body.chatmessage;
      b.ts = second;
      b.sender = static_cast<uint8_t>(first & 0xFF);
      Copy(b.cid, text, 17);
      CopyData(b.message, data, length);
      Send(s);
      break;
    }
    case CHAT_HISTORY: {
      msg_Lucl_t &s = NewStatus(lucl_ChatHistory);
      auto &b = s.body.chathistory;
      b.ts = second;
      b.sender = static_cast<uint8_t>(first & 0xFF);
      // `third` packs two numbers, the low byte and the 16 bits above it: 0x0C05 gives current 5
      // and total 12.
      b.current = static_cast<uint16_t>(third & 0xFF);
      b.total = static_cast<uint16_t>((third >> 8) & 0xFFFF);
      Copy(b.cid, text, 17);
      CopyData(b.message, data, length);
      Send(s);
      break;
    }
    case EMERGENCY_CONTACT: {
      msg_Lucl_t &s = NewStatus(lucl_EmergencyContact);
      Copy(s.body.emergencycontact.contact, text, 128);
      s.body.emergencycontact.status = second;
      Send(s);
      break;
    }
    default:
      break;
  }
}

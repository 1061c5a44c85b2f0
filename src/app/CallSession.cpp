// callSM: the call window's session state, the conference tile layout and the conference
// events that fill the participant table.
#include <cstdlib>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/callSM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"

namespace {

// Gates access to participants[] by an index that comes with an event. The valid range is 0 to 31,
// so -1, which stands for an unknown own index or no locked speaker, fails the test as well.
bool ValidIndex(int index) { return index >= 0 && index < kConfMaxParticipants; }
// Zero counts as valid; only a negative component, the GUI's sign for "no such tile", fails.
bool ValidSize(const QSize &s) { return s.width() >= 0 && s.height() >= 0; }

}  // namespace

// Answers from the participant table and not from sessionFlags; false while the own index is
// unknown or has no record yet.
bool callSM::ownHasVideo() const {
  return ValidIndex(ownIndex) && participants[ownIndex] != nullptr && participants[ownIndex]->video != 0;
}

// While ownIndex is -1 no record is left out, so the own participant counts as another one until
// the list names it.
bool callSM::otherHasVideo() const {
  for (int i = 0; i < kConfMaxParticipants; ++i) {
    if (i != ownIndex && participants[i] != nullptr && participants[i]->video != 0) return true;
  }
  return false;
}

// Corrects the flags first, then asks the GUI for geometry, because tile positions and sizes
// depend on the call's flags. The results go two ways: to the window through push, and to the
// engine through setVideoSize, so that both work with the same sizes. Callers change sessionFlags
// or the participant table beforehand and then call this.
void callSM::updateSessionState() {
  GuiLink &gui = CallGui();
  LogWrite("----------STATE: : ? : updateSessionState : %x", sessionFlags);
  // The self view is announced only while the layout code in the low byte is not yet 6; once the
  // layout is active, the tile is not added again.
  if ((sessionFlags & kSessionLayoutMask) != kSessionLayoutActive) push(CallWindowInfo::ParticipantAdd, {-2, 1});

  if (conference) {
    const int own = ownHasVideo() ? 1 : 0;
    int others = 0;
    for (int i = 0; i < kConfMaxParticipants; ++i) {
      if (i != ownIndex && participants[i] != nullptr && participants[i]->video != 0) ++others;
    }
    // A locked speaker with a single picture in the whole conference gives up the conference
    // layout, however many take part: with lockedSpeaker 4, own 0 and others 1 the sum is 1 and
    // the flag goes, even with five participants. Below three participants without that case the
    // flag stays as the caller left it.
    if (lockedSpeaker != -1 && own + others == 1) {
      sessionFlags &= ~kSessionConfLayout;
    } else if (participantCount >= 3) {
      sessionFlags |= kSessionConfLayout;
    }
    // The remote flag is corrected here only while the own video is on. With own video off,
    // neither line applies and the caller's value stands.
    if (own && others == 0) sessionFlags &= ~kSessionRemoteVideo;
    if (own && others >= 1) sessionFlags |= kSessionRemoteVideo;
  }

  LogWrite("INFO_OXSM : \n\ncallSM::updateSessionState:%x\n\n\n", sessionFlags);
  push(CallWindowInfo::SessionState, {static_cast<int>(sessionFlags), 0});
  // Must come before the videoPos and videoSize calls below, since the geometry they return
  // follows the screen chosen here.
  if (callWindowObject != nullptr) gui.followWindowScreen(callWindowObject);

  const QPoint pipPos = gui.videoPos(*this, -2);
  const QSize pipSize = gui.videoSize(*this, -2);
  if (ValidSize(pipSize)) {
    const int index = -2;
    // A self view placed at the origin is reported to the engine as the main picture, elsewhere as
    // a secondary one.
    const int main = (pipPos.x() == 0 && pipPos.y() == 0) ? 1 : 0;
    const auto w = static_cast<uint32_t>(pipSize.width());
    const auto h = static_cast<uint32_t>(pipSize.height());
    CallMedia().setVideoSize(1, &index, &main, &w, &h);
  }
  LogWrite("INFO_OXSM : isConfCall:WindowInfoType_PipEnable:%d, %d,(%d,%d),(%d,%d)", -2, participantCount, pipPos.x(),
           pipPos.y(), pipSize.width(), pipSize.height());
  // Sent even when the size is negative, so the window also learns that there is no self view.
  push(CallWindowInfo::PipEnable, {-2, pipPos, pipSize});

  // A conference lays out its tiles from the floor list; a two-party call has just tile 0, handled
  // here.
  if (conference) {
    updateConfcallState();
  } else {
    const QPoint pos = gui.videoPos(*this, 0);
    const QSize size = gui.videoSize(*this, 0);
    if (!ValidSize(size)) {
      push(CallWindowInfo::ParticipantRemove, {0});
    } else {
      const bool remoteVideo = (sessionFlags & kSessionRemoteVideo) != 0;
      push(CallWindowInfo::ParticipantAdd, {0, remoteVideo ? 1 : 0});
      // With remote video the engine needs the tile's size; without it the tile carries the remote
      // name instead.
      if (remoteVideo) {
        const int index = 0;
        const int main = 1;
        const auto w = static_cast<uint32_t>(size.width());
        const auto h = static_cast<uint32_t>(size.height());
        CallMedia().setVideoSize(1, &index, &main, &w, &h);
      } else {
        push(CallWindowInfo::ParticipantName, {0, remoteName});
      }
      LogWrite("INFO_OXSM : !isConfCall:WindowInfoType_ParticipantMainSpeaker:%d,(%d,%d),(%d,%d)", 0, pos.x(), pos.y(),
               size.width(), size.height());
      push(CallWindowInfo::ParticipantAvatar, {0});
      push(CallWindowInfo::ParticipantMainSpeaker, {0, pos, size});
    }
  }

  const int count = ((sessionFlags & kSessionRemoteVideo) ? 1 : 0) + ((sessionFlags & kSessionLocalVideo) ? 1 : 0);
  // Acts only when the number of directions with video (0 to 2) differs from the last pass, so
  // repeated updates do not hide or show the window again. With minVideoToShow 1, a count of 0
  // hides it and a count of 1 sets firstFrameMode to 1; with minVideoToShow 0 no count is below
  // the limit and the window is displayed directly.
  if (count != videoCount && GlobalParams.showCallWindow != 0 && callWindowObject != nullptr) {
    if (count < GlobalParams.minVideoToShow) {
      gui.hideWindow(callWindowObject);
    } else if (GlobalParams.minVideoToShow != 0) {
      // The window shows itself with the next frame.
      GlobalParams.firstFrameMode = GlobalParams.minVideoToShow == 1 ? 1 : 6;
    } else {
      gui.displayWindow(callWindowObject);
    }
  }
  videoCount = count;
}

// Turns the floor order into tiles: the first floor entry that is not the own participant becomes
// the main tile, the following ones the speaker tiles. With ownIndex 2, three participants and a
// floor of 2, 7, 4, positions becomes 7, 4, -1, -1, -1, so 7 is main and 4 is speaker 1. Six floor
// entries without the own one fit the five tiles.
void callSM::updateConfcallState() {
  GuiLink &gui = CallGui();
  int positions[kConfMaxTiles] = {-1, -1, -1, -1, -1};
  int filled = 0;
  for (int k = 0; k < kConfFloorSize && k < participantCount && filled < kConfMaxTiles; ++k) {
    // The own participant never gets a speaker tile; while it is unknown, nobody does.
    if (ownIndex != -1 && floorList[k] != ownIndex) positions[filled++] = floorList[k];
  }
  LogWrite("INFO_OXSM : updateConfcallState::floorlist(%d):%d,%d,%d,%d,%d", participantCount, positions[0],
           positions[1], positions[2], positions[3], positions[4]);

  int ids[kConfMaxTiles];
  int mains[kConfMaxTiles];
  uint32_t widths[kConfMaxTiles];
  uint32_t heights[kConfMaxTiles];
  int sizes = 0;
  if (participantCount > 0) {
    // The -1 that positions was filled with ends the loop after the last used tile.
    for (int p = 0; p < kConfMaxTiles && positions[p] != -1; ++p) {
      const int id = positions[p];
      LogWrite("INFO_OXSM : callSM::updateConfcallState:position %d -> participant ID :%d", p, id);
      const QPoint pos = gui.videoPos(*this, p);
      const QSize size = gui.videoSize(*this, p);
      // Indexes outside the table lay out as participants without a record.
      const ConfParticipant *rec = ValidIndex(id) ? participants[id] : nullptr;
      QString name;
      int kind = 0;
      if (rec != nullptr) {
        name = QString::fromUtf8(rec->name, static_cast<int>(strnlen(rec->name, sizeof rec->name)));
        // The main tile shows video whenever the participant sends it; a speaker tile does so only
        // for a participant that is not marked webrtc.
        kind = p == 0 ? (rec->video ? 1 : 0) : ((rec->video && !rec->webrtc) ? 1 : 0);
      }
      push(CallWindowInfo::ParticipantAdd, {id, kind});
      push(p == 0 ? CallWindowInfo::ParticipantMainSpeaker : CallWindowInfo::ParticipantSpeaker, {id, pos, size});
      push(CallWindowInfo::ParticipantName, {id, name});
      push(CallWindowInfo::ParticipantAvatar, {id});
      // Tiles without a valid size are left out of the engine's arrays, so `sizes` can run behind
      // p; the four arrays share the index `sizes` and stay parallel.
      if (ValidSize(size)) {
        ids[sizes] = id;
        mains[sizes] = p == 0 ? 1 : 0;
        widths[sizes] = static_cast<uint32_t>(size.width());
        heights[sizes] = static_cast<uint32_t>(size.height());
        ++sizes;
        LogWrite("INFO_OXSM : isConfCall:WindowInfoType_ParticipantSpeaker:%d,(%d,%d),(%d,%d)", id, pos.x(), pos.y(),
                 size.width(), size.height());
      }
      if (p + 1 >= participantCount) break;
    }
  }
  // Hides the tile of each known participant that is off the floor; otherwise one that just lost
  // its place would keep its old tile. The test uses floorList and not positions, so an own
  // participant on the floor gets no hide message here.
  for (int i = 0; i < kConfMaxParticipants; ++i) {
    if (participants[i] == nullptr) continue;
    bool onFloor = false;
    for (int f : floorList) onFloor = onFloor || f == i;
    if (!onFloor) push(CallWindowInfo::ParticipantSpeaker, {i, QPoint(-1, -1), QSize(-1, -1)});
  }
  // One call hands over all tiles together, after the loop has collected them.
  if (sizes > 0) CallMedia().setVideoSize(sizes, ids, mains, widths, heights);
}

// Entry point for conference events; outside a conference they are dropped. A list event carries
// heap memory, and each path must either free it or pass it on.
void callSM::conferenceEvent(const ConferenceEvent *event) {
  LogWrite("----------STATE: : callSM : ? : MSG_OXMVS_CONFERENCE_EVENT:%d", event->kind);
  if (!conference) {
    LogWriteText("WARNING_OXSM : MSG_OXMVS_CONFERENCE_EVENT : discarding, as active session is not a conf call");
    // The list came with the message: nobody else will free it.
    if (event->kind == kConferenceList) std::free(event->u.list.list);
    return;
  }
  switch (event->kind) {
    case kConferenceFloor: {
      // The new order has to be stored before the layout runs, because updateConfcallState reads
      // floorList. The status then repeats the same six numbers to the page.
      std::memcpy(floorList, event->u.floor, sizeof floorList);
      updateConfcallState();
      msg_Lucl_t rec;
      newStatus(rec, lucl_Conference, lucl_Floor);
      std::memcpy(rec.body.statuscall.ints, floorList, sizeof floorList);
      postStatus(rec);
      break;
    }
    case kConferenceList:
      participantList(event);
      break;
    case kConferenceChange:
      participantChange(event);
      break;
    default:
      break;
  }
  LogWriteText("----------STATE: : callSM : ? : MSG_OXMVS_CONFERENCE_EVENT end ");
}

// Reconciles the table with a complete list in a fixed order: update or drop known participants,
// add new ones, find the locked speaker, pass the list on, rebuild the flags. A participant
// missing from the list has left.
void callSM::participantList(const ConferenceEvent *event) {
  const uint32_t prevFlags = sessionFlags;
  const int prevCount = participantCount;
  ConfParticipant *list = event->u.list.list;
  // A null list or a count of zero or less is treated as an empty list, which removes every
  // participant.
  const int count = list != nullptr && event->u.list.count > 0 ? event->u.list.count : 0;
  ownIndex = ValidIndex(event->ownIndex) ? event->ownIndex : -1;
  int host = -1;
  bool changed = false;
  CallMediaLink &media = CallMedia();

  // The first entry wins if an index appears twice; the adding loop below agrees, as it skips an
  // index whose slot is already taken.
  auto find = [&](int index) -> const ConfParticipant * {
    for (int k = 0; k < count; ++k) {
      if (list[k].index == index) return &list[k];
    }
    return nullptr;
  };
  auto confParticipant = [&](const ConfParticipant &p) {
    push(CallWindowInfo::ConfParticipant,
         {QString::number(p.index), QString::fromUtf8(p.name, static_cast<int>(strnlen(p.name, sizeof p.name))),
          p.talking != 0, p.webrtc != 0, p.mute != 0, p.deaf != 0, p.index == ownIndex});
  };

  for (int i = 0; i < kConfMaxParticipants; ++i) {
    ConfParticipant *slot = participants[i];
    if (slot == nullptr) continue;
    const ConfParticipant *entry = find(i);
    if (entry != nullptr) {
      // Name and uid are not refreshed: a participant keeps those of the entry that created its
      // record.
      slot->webrtc = entry->webrtc;
      slot->deaf = entry->deaf;
      slot->mute = entry->mute;
      slot->video = entry->video;
      slot->index = i;
      slot->talking = entry->talking;
      if (entry->admin != slot->admin) {
        slot->admin = entry->admin;
        if (slot->admin) {
          push(CallWindowInfo::ParticipantRemove, {QString::number(i)});
          confParticipant(*slot);
        }
      }
      if (slot->admin) host = i;
      LogWrite("REPORT_OXSM :  MSG_OXMVS_CONFERENCE_EVENT : updating participant pid:%d mute:%d, deaf:%d, webrtc:%d "
               "video:%d, admin:%d",
               i, slot->mute, slot->deaf, slot->webrtc, slot->video, slot->admin);
    } else {
      // The window is told twice: the number removes the tile, the decimal text further down
      // removes the ConfParticipant entry, which is pushed with its index as text.
      push(CallWindowInfo::ParticipantRemove, {i});
      --participantCount;
      std::free(slot);
      participants[i] = nullptr;
      if (i == ownIndex) ownIndex = -1;
      // The floor closes up behind a participant that left.
      int w = 0;
      // Compacts in place, which works because w never overtakes r. Removing 3 from 5, 3, 8, -1,
      // -1, -1 gives 5, 8, -1, -1, -1 with w at 5, and the next loop sets the last place to -1.
      for (int r = 0; r < kConfFloorSize; ++r) {
        if (floorList[r] != i) floorList[w++] = floorList[r];
      }
      while (w < kConfFloorSize) floorList[w++] = -1;
      media.racParticipantListChange(i, 0);
      push(CallWindowInfo::ParticipantRemove, {QString::number(i)});
      LogWrite("REPORT_OXSM :  MSG_OXMVS_CONFERENCE_EVENT : remove participant pid:%d ", i);
    }
    // Set for each participant known before, updated or removed, because comparing flags and count
    // alone would miss changes such as a different webrtc mark.
    changed = true;
  }

  bool avatars = false;
  for (int k = 0; k < count; ++k) {
    const ConfParticipant &entry = list[k];
    if (!ValidIndex(entry.index)) continue;
    if (participants[entry.index] == nullptr) {
      auto *rec = static_cast<ConfParticipant *>(std::malloc(sizeof(ConfParticipant)));
      if (rec == nullptr) {
        LogWriteText("ERROR_OXSM :  MSG_OXMVS_CONFERENCE_EVENT : NewMember: malloc error");
        // Without memory this entry is skipped and the count stays in step with the occupied
        // slots.
        continue;
      }
      std::memcpy(rec, &entry, sizeof *rec);
      rec->name[sizeof rec->name - 1] = '\0';
      rec->uid[sizeof rec->uid - 1] = '\0';
      participants[entry.index] = rec;
      if (rec->admin) {
        confParticipant(*rec);
        host = entry.index;
      }
      ++participantCount;
      media.racParticipantListChange(entry.index, 1);
      LogWrite("REPORT_OXSM :  MSG_GSM_UPDATE_LIST_PARTICIPANT : new participant pid:%d mute:%d, deaf:%d, webrtc:%d, "
               "video:%d, admin:%d",
               entry.index, rec->mute, rec->deaf, rec->webrtc, rec->video, rec->admin);
      changed = true;
      avatars = true;
    }
    if (avatars)
      media.avatarSend(GlobalParams.ownAvatarName, GlobalParams.myColour, GlobalParams.ownAvatar,
                       GlobalParams.ownAvatarLength);
  }

  // The lock is worked out anew from each list, so it disappears when no entry carries it. This
  // scan must run before the list is posted.
  lockedSpeaker = -1;
  for (int k = 0; k < count; ++k) {
    if (list[k].lockas && ValidIndex(list[k].index)) {
      lockedSpeaker = list[k].index;
      break;
    }
  }

  msg_Lucl_t rec;
  newStatus(rec, lucl_Conference, lucl_List);
  lucl_StatusCall_t &sc = rec.body.statuscall;
  sc.count = count;
  sc.pid = ownIndex;
  sc.host = host;
  // The renderer reads the list as its participant layout and frees it.
  sc.participants = reinterpret_cast<lucl_Participant_t *>(list);
  // After a successful post the list belongs to the renderer and must not be read any more, so the
  // steps below use only the table. If the post fails, it is freed here.
  if (!postStatus(rec)) std::free(list);

  // Rebuilds the three flags from the table and leaves the others alone. Three participants, with
  // video from the own one and one other, turn a word of 0x006 into 0x706.
  sessionFlags &= ~(kSessionRemoteVideo | kSessionLocalVideo | kSessionConfLayout);
  if (participantCount > 1) {
    if (participantCount >= 3) sessionFlags |= kSessionConfLayout;
    if (otherHasVideo()) sessionFlags |= kSessionRemoteVideo;
  }
  if (ownHasVideo()) sessionFlags |= kSessionLocalVideo;
  LogWrite("REPORT_OXSM : MSG_OXMVS_CONFERENCE_EVENT : ParticipantNbPrev : %d, ParticipantNb : %d,newstate : %x, "
           "prevstate :%x",
           prevCount, participantCount, sessionFlags, prevFlags);
  if (sessionFlags != prevFlags || participantCount != prevCount || changed) updateSessionState();
}

// Applies a change to one participant that a list has already introduced; an unknown index is
// logged and dropped.
void callSM::participantChange(const ConferenceEvent *event) {
  const int i = event->u.change.index;
  if (!ValidIndex(i) || participants[i] == nullptr) {
    LogWrite("ERROR_OXSM :  MSG_OXMVS_CONFERENCE_EVENT : conferenceType_status : Invalid confcontact : pid=%d", i);
    return;
  }
  ConfParticipant *slot = participants[i];
  const ConfParticipant &f = event->u.change.fields;
  // Compared before the slot is overwritten below; afterwards the difference would be lost.
  bool changed = slot->mute != f.mute || slot->deaf != f.deaf;
  if (f.video != slot->video) {
    if (i == ownIndex) {
      if (f.video) {
        sessionFlags |= kSessionLocalVideo;
      } else {
        sessionFlags &= ~kSessionLocalVideo;
      }
      updateSessionState();
      sendStatus(lucl_VideoLocal, f.video ? lucl_Start : lucl_Stop);
    } else {
      // Stored ahead of the common copy below because otherHasVideo scans the table and must see
      // the new value.
      slot->video = f.video;
      if (otherHasVideo()) {
        sessionFlags |= kSessionRemoteVideo;
      } else {
        sessionFlags &= ~kSessionRemoteVideo;
      }
      updateSessionState();
    }
    changed = true;
  }
  slot->webrtc = f.webrtc;
  slot->deaf = f.deaf;
  slot->mute = f.mute;
  slot->video = f.video;
  slot->index = i;
  slot->admin = f.admin;
  slot->talking = f.talking;
  LogWrite("REPORT_OXSM :  MSG_OXMVS_CONFERENCE_EVENT : updating participant pid:%d mute:%d, deaf:%d, webrtc:%d, "
           "video:%d, admin:%d talking:%d",
           i, slot->mute, slot->deaf, slot->webrtc, slot->video, slot->admin, slot->talking);
  bool report = changed;
  // Only the holder can release the lock. With lockedSpeaker 4, a change for 7 with lockas set
  // moves it to 7; a later change for 4 without lockas then reaches the last branch and leaves 7
  // locked.
  if (f.lockas && lockedSpeaker != i) {
    lockedSpeaker = i;
    updateSessionState();
    report = true;
  } else if (!f.lockas && lockedSpeaker == i) {
    lockedSpeaker = -1;
    updateSessionState();
    report = true;
  } else {
    // The tiles are laid out again even without a lock change, since a new webrtc mark can alter a
    // tile's kind.
    updateConfcallState();
  }
  // A change of talking, webrtc or admin alone updates the table but sends no status to the page.
  if (!report) return;
  // The renderer frees the participants it is given, so it gets a heap copy of its own and never a
  // pointer into the event or the table.
  auto *copy = static_cast<ConfParticipant *>(std::calloc(1, sizeof(ConfParticipant)));
  if (copy == nullptr) return;
  std::memcpy(copy, &f, sizeof *copy);
  copy->index = i;
  copy->name[sizeof copy->name - 1] = '\0';
  copy->uid[sizeof copy->uid - 1] = '\0';
  msg_Lucl_t rec;
  newStatus(rec, lucl_Conference, lucl_ValueStatus);
  rec.body.statuscall.count = 1;
  rec.body.statuscall.pid = -1;
  rec.body.statuscall.participants = reinterpret_cast<lucl_Participant_t *>(copy);
  if (!postStatus(rec)) std::free(copy);
}

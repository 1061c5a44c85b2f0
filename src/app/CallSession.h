// The call window's session word and the conference records that the call state machine
// keeps: participants, floor order and the events that fill them.
#pragma once

#include <cstddef>
#include <cstdint>

// sessionFlags: low byte the layout code (0 while setting up, 6 once active), then flags.
constexpr uint32_t kSessionLayoutMask = 0x000000FF;
constexpr uint32_t kSessionLayoutActive = 6;
constexpr uint32_t kSessionRemoteVideo = 0x00000100;
constexpr uint32_t kSessionLocalVideo = 0x00000200;
constexpr uint32_t kSessionConfLayout = 0x00000400;  // three or more participants
constexpr uint32_t kSessionSizeMask = 0x0000F000;
constexpr uint32_t kSessionThumb = 0x00002000;
constexpr uint32_t kSessionWide = 0x00004000;
constexpr uint32_t kSessionRemoteShare = 0x02000000;  // remote share or shared picture shown
constexpr uint32_t kSessionLocalShare = 0x04000000;

constexpr int kConfMaxParticipants = 32;
constexpr int kConfFloorSize = 6;
constexpr int kConfMaxTiles = 5;

// One conference participant; shared byte for byte with the status renderer's participant.
struct ConfParticipant {
  uint8_t webrtc;
  uint8_t deaf;
  uint8_t mute;
  uint8_t video;
  int32_t index;
  uint8_t admin;
  uint8_t talking;
  uint8_t lockas;
  char name[128];
  char uid[129];
};
static_assert(sizeof(ConfParticipant) == 268);
static_assert(offsetof(ConfParticipant, name) == 11);

// Payload of MSG_OXMVS_CONFERENCE_EVENT, by kind.
//   kind 0 floor list:        floor[6] at 8
//   kind 1 participant list:  own index at 4, count at 8, list pointer at 16 (heap, passes)
//   kind 2 participant change: index at 8, the leading participant fields from 12
struct ConferenceEvent {
  int32_t kind;
  int32_t ownIndex;
  union {
    int32_t floor[kConfFloorSize];
    struct {
      int32_t count;
      int32_t pad;
      ConfParticipant *list;
    } list;
    struct {
      int32_t index;
      ConfParticipant fields;  // webrtc, deaf, mute, video, index, admin, talking, lockas read
    } change;
  } u;
};
static_assert(offsetof(ConferenceEvent, u) == 8);
static_assert(sizeof(ConferenceEvent) == 280);

constexpr int kConferenceFloor = 0;
constexpr int kConferenceList = 1;
constexpr int kConferenceChange = 2;

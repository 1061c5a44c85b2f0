// The service's feature desk: meeting points, roster and presence, shared state, relayed
// messages and acknowledgements, the agent queue, emergency contacts and chat rooms,
// between the users registered at the same service.
//
// Pure logic like the session desk: it is handed the commands of registered connections
// (the session desk's owner serialises every call) and sends through the same Outbox.
// Identifiers, texts and data travel scrambled with the receiving session's keys, each
// field on its own; the two meeting-point commands are scrambled as one block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "localservice/Scrambler.h"

namespace localservice {

class Outbox;

// A registered user as the desk sees it.
struct Peer {
  uint64_t connection = 0;
  std::string uid;
  std::string displayName;
  uint32_t key1 = 0;
  uint32_t key2 = 0;
};

class FeatureDesk {
 public:
  // `find` gives the connected registration of a user, if any.
  using FindPeer = std::function<std::optional<Peer>(const std::string &uid)>;
  FeatureDesk(const ScramblerSettings &scrambler, Outbox *out, FindPeer find)
      : scrambler_(scrambler), out_(out), find_(std::move(find)) {}

  // A command of a registered connection; false when it is not one of the desk's.
  bool OnCommand(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields);

 private:
  struct MeetingPoint {
    std::string host;
    std::string number;
    bool autoAccept = false;
    std::vector<std::string> waiting;   // asked to attend, not answered yet
    std::vector<std::string> attendees;  // accepted
  };
  struct Waiter {
    std::string uid;
    uint64_t value = 0;
    uint64_t mask = 0;
  };
  struct ChatLine {
    std::string sender;
    uint32_t stamp = 0;
    std::vector<uint8_t> data;
  };
  struct Room {
    std::string id;  // 16 characters
    std::string mid;
    std::vector<std::string> members;
    std::vector<uint8_t> metadata;
    std::vector<ChatLine> lines;
    std::map<std::string, uint32_t> readMark;  // member -> time stamp read up to
  };

  // False (and a note) when the record would be longer than a client accepts: not sent.
  bool Send(const Peer &to, uint16_t command, const std::vector<uint8_t> &fields);
  // True also when the user is not registered (nothing to send).
  bool SendTo(const std::string &uid, uint16_t command, const std::function<std::vector<uint8_t>(const Peer &)> &build);
  // Answers the command being served with its error-bit word (0x8000 | word), and notes why.
  void Refuse(const Peer &from, const char *why);
  // Length of the room-details record with `metadata` bytes of metadata.
  size_t DetailsLength(const Room &room, size_t metadata) const;
  std::vector<uint8_t> Scrambled(const Peer &p, const std::vector<uint8_t> &clear) const;
  std::vector<uint8_t> Clear(const Peer &p, const std::vector<uint8_t> &scrambled) const;
  std::string ClearText(const Peer &p, const std::vector<uint8_t> &scrambled) const;
  // Length byte and the scrambled id (at most 127 characters, no NUL).
  void PutId(std::vector<uint8_t> &out, const Peer &to, const std::string &id) const;
  std::vector<std::string> IdList(const Peer &from, const std::vector<uint8_t> &fields, size_t *end = nullptr) const;

  // Meeting points.
  void OnMpConfig(const Peer &from, const std::vector<uint8_t> &fields);
  void OnMpControl(const Peer &from, const std::vector<uint8_t> &fields);
  void SendMpControl(const std::string &to, const std::string &mpid, uint8_t action, const std::string &uid,
                     const std::string &name, const std::string &number);
  void SendMpList(const Peer &to, const std::string &mpid);
  // Roster, presence, state.
  void SendPresence(const Peer &to, uint16_t command, const std::string &uid, uint16_t length, uint16_t index);
  uint8_t PresenceOf(const std::string &uid) const;
  // Messages.
  void OnMessage(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields);
  void OnAck(const Peer &from, const std::vector<uint8_t> &fields);
  // Agent queue.
  void OnAcdGetUser(const Peer &from, bool list, const std::vector<uint8_t> &fields);
  void OnAcdRequest(const Peer &from, const std::vector<uint8_t> &fields);
  void SendAcdList(const Peer &to, uint16_t command, uint16_t userLength, uint16_t userIndex, uint16_t waitLength,
                   uint16_t waitIndex, uint64_t first, uint64_t second, const std::string &uid);
  void SendQueuePositions();
  void TellAgents(const std::string &uid, uint64_t mask, uint8_t action);
  // Chat.
  void OnChatGet(const Peer &from, uint16_t command, const std::vector<uint8_t> &fields);
  void OnChatMessage(const Peer &from, const std::vector<uint8_t> &fields);
  void OnChatStamp(const Peer &from, const std::vector<uint8_t> &fields);
  void OnChatMetadata(const Peer &from, const std::vector<uint8_t> &fields);
  void OnChatHistory(const Peer &from, const std::vector<uint8_t> &fields);
  void SendRoomDetails(const Peer &to, const Room &room, uint8_t current, uint8_t total);
  Room *RoomById(const std::string &id);
  Room &RoomForMeeting(const std::string &mid);

  const ScramblerSettings &scrambler_;
  Outbox *out_;
  FindPeer find_;
  std::map<std::string, MeetingPoint> meetingPoints_;
  std::map<std::string, std::set<std::string>> rosters_;  // owner -> contacts
  std::map<std::string, uint8_t> presence_;
  std::map<std::string, std::vector<uint8_t>> states_;    // clear state texts
  std::map<std::string, uint64_t> agentPresence_;
  std::map<std::string, uint32_t> agentPriority_;
  std::vector<Waiter> waiting_;
  std::map<std::string, std::string> emergency_;
  std::vector<Room> rooms_;
  uint32_t clock_ = 1700000000;  // chat time stamps: one tick per message, never repeating
  int nextNumber_ = 500100;
  uint16_t command_ = 0;  // the command being served
};

}  // namespace localservice

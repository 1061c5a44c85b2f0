// Chat room details, messages and history from the server, reported on the RPDC callback
// thread. Room ids are 16 bytes in clear; metadata, member ids and message data are
// scrambled, each on its own.

#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/modp_crypt.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/service_io.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/vuda_codes.h"

namespace {

constexpr size_t kMemberEntry = 128;

void RoomText(char *dst, const uint8_t *src) {
  std::memcpy(dst, src, kChatRoomIdSize);
  dst[kChatRoomIdSize] = 0;
}

// Fills the member table from `p` (bounded by `len`). Returns the number of whole entries
// read; an entry that runs past the end ends the table.
int ReadMembers(const SMParam *sm, const uint8_t *p, size_t len, int count, char *table) {
  SvcReader rd{p, len, 0, true};
  int got = 0;
  for (; got < count; got++) {
    const size_t n = rd.u8();
    const uint8_t *id = rd.take(n);
    if (!rd.ok) break;
    // Ids past 127 characters keep their first 127: the entry holds its NUL.
    const size_t keep = n < kMemberEntry - 1 ? n : kMemberEntry - 1;
    if (keep)
      modp_decrypt(modp_key1(sm->sessionNonce), sm->sessionWord2, id,
                   reinterpret_cast<uint8_t *>(table + got * kMemberEntry), keep);
  }
  return got;
}

}  // namespace

int SMChat_Details(SMParam *sm, CommandSlot *slot) {
  SvcReader rd{slot->body, kCmdBodySize, 0, true};
  auto *heap = static_cast<uint8_t *>(SvcHeapPtr(slot, kChatDetailsHeapAt));
  auto *r = static_cast<ChatRoomDetails *>(std::calloc(1, sizeof(ChatRoomDetails)));
  ChatRoomDetails d{};
  d.number = rd.u32();
  const uint8_t *room = rd.take(kChatRoomIdSize);
  const uint8_t *second = rd.take(kChatRoomIdSize);
  d.flag1 = rd.u8();
  d.flag2 = rd.u8();
  const int count = rd.u8();
  d.value = rd.u32();
  const size_t metaLength = rd.u16();
  rd.take(8);
  // A record longer than a slot arrives in the network thread's block: the metadata, then the
  // member bytes received (their count follows the fixed part); else both follow in the slot.
  const uint8_t *meta = nullptr;
  const uint8_t *memberBytes = nullptr;
  size_t memberLength = 0;
  if (heap) {
    memberLength = rd.u16();
    meta = heap;
    memberBytes = heap + metaLength;
  } else {
    meta = rd.take(metaLength);
    memberBytes = slot->body + rd.at;
    memberLength = rd.ok ? kCmdBodySize - rd.at : 0;
  }
  if (!rd.ok) {
    std::free(heap);
    std::free(r);
    LogWriteText("E/SM_VUDA : SMChat_Details : bad length\n");
    return 0;
  }
  if (!r) {
    std::free(heap);
    return 0;
  }
  RoomText(d.roomId, room);
  RoomText(d.secondId, second);
  d.metadata = metaLength ? reinterpret_cast<char *>(SvcBlock(sm, meta, metaLength, 1)) : nullptr;
  if (count > 0) {
    d.members = static_cast<char *>(std::calloc(static_cast<size_t>(count), kMemberEntry));
    if (d.members) {
      // Only the bytes that arrived are walked: the rest of an entry count is not there.
      const int got = ReadMembers(sm, memberBytes, memberLength, count, d.members);
      if (got == 0) {
        std::free(d.members);
        d.members = nullptr;
      }
      d.memberCount = static_cast<uint8_t>(got);
    }
  }
  std::free(heap);
  *r = d;
  // A refused post frees the record only: the two blocks would be the application's.
  if (SvcPostRPDC(slot, CHAT_DETAILS, 0, 0, 0, nullptr, static_cast<int>(sizeof(ChatRoomDetails)), r) != 0) {
    std::free(d.metadata);
    std::free(d.members);
  }
  return 0;
}

int SMChat_Message(SMParam *sm, CommandSlot *slot) {
  const uint16_t word = CmdSlot_Word(slot);
  SvcReader rd{slot->body, kCmdBodySize, 0, true};
  const uint32_t status = rd.u32();
  const uint8_t *room = rd.take(kChatRoomIdSize);
  const int value = rd.u8();
  const int param = rd.u16();
  const size_t size = rd.u16();
  rd.take(8);
  auto *heap = static_cast<uint8_t *>(SvcHeapPtr(slot, kChatMessageHeapAt));
  const uint8_t *data = heap ? heap : rd.take(size);
  LogWriteText("I/SM_VUDA : SMChat_Message\n");
  if (!rd.ok) {
    std::free(heap);
    LogWriteText("E/SM_VUDA : SMChat_Message : bad length\n");
    return 0;
  }
  auto *text = static_cast<char *>(std::malloc(kChatRoomIdSize + 1));
  if (text) RoomText(text, room);
  uint8_t *block = size ? SvcBlock(sm, data, size, 0) : nullptr;
  std::free(heap);
  SvcPostRPDC(slot, word == CMD_CHAT_HISTORY ? CHAT_HISTORY : CHAT_MESSAGE, value, static_cast<int>(status), param,
              text, block ? static_cast<int>(size) : 0, block);
  return 0;
}

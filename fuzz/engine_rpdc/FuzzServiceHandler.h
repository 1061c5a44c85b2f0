// Shared body of the service-handler fuzz targets: the input picks a command word from the
// target's list and fills the slot body as the network thread would, including the heap
// block of a command too large for a slot. No callback thread runs, so every event is
// refused and its blocks are freed at once: the sanitizers see each read and each free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vuda/internal/command_pool.h"
#include "vuda/internal/network_service.h"
#include "vuda/internal/sm_service.h"
#include "vuda/internal/state_machine.h"
#include "vuda/internal/vuda_records.h"

// Input: word selector, heap flag, then the body (at most 512 bytes), then the heap block.
inline int FuzzServiceHandler(const uint8_t *data, size_t size, const uint16_t *words, size_t nwords) {
  if (size < 2) return 0;
  const uint16_t word = words[data[0] % nwords];
  const bool withHeap = data[1] & 1;
  data += 2;
  size -= 2;
  const size_t bodyLen = size < static_cast<size_t>(kCmdBodySize) ? size : static_cast<size_t>(kCmdBodySize);

  // The callback contexts stay stopped; their kinds tell a refused post which blocks to free.
  g_MUCLS.event.kind = CB_KIND_EVENT;
  g_MUCLS.rpdc.kind = CB_KIND_RPDC;
  g_SMParam.sessionNonce = 0x01020304;
  g_SMParam.sessionWord2 = 0x0A0B0C0D;
  CommandSlot *slot = SM_GetNextAvailableCmd();
  CmdSlot_SetWord(slot, word);
  std::memset(slot->body, 0, kCmdBodySize);
  std::memcpy(slot->body, data, bodyLen);

  // The heap pointer is the network thread's: zero for a command that fit, else a block of
  // the size it allocates for that command.
  int at = -1;
  size_t blockSize = 0;
  switch (word) {
    case CMD_RPDC_MESSAGE:
      at = kRpdcMessageHeapAt;
      blockSize = static_cast<size_t>(slot->body[5] | slot->body[6] << 8);
      break;
    case CMD_CHAT_INCOMING:
    case CMD_CHAT_HISTORY:
      at = kChatMessageHeapAt;
      blockSize = static_cast<size_t>(slot->body[23] | slot->body[24] << 8);
      break;
    case CMD_CHAT_DETAILS: {
      // Metadata, then the member entries; the member bytes received follow the fixed part.
      at = kChatDetailsHeapAt;
      const size_t members = static_cast<size_t>(slot->body[38]) * 128;
      blockSize = static_cast<size_t>(slot->body[43] | slot->body[44] << 8) + members;
      if (withHeap) {
        slot->body[53] = static_cast<uint8_t>(members & 0xFF);
        slot->body[54] = static_cast<uint8_t>(members >> 8);
      }
      break;
    }
    case CMD_RPDC_STATE_UPDATED: {
      // Only a state that runs past the slot has a block, its pointer right after the id.
      const size_t id = slot->body[2];
      const size_t length = static_cast<size_t>(slot->body[0] | slot->body[1] << 8);
      if (3 + id + length > static_cast<size_t>(kCmdBodySize)) {
        at = static_cast<int>(3 + id);
        blockSize = length;
      }
      break;
    }
    default:
      break;
  }
  if (at >= 0) {
    void *block = nullptr;
    if (withHeap && blockSize > 0) {
      block = std::calloc(1, blockSize);
      const size_t rest = size - bodyLen;
      if (block && rest) std::memcpy(block, data + bodyLen, rest < blockSize ? rest : blockSize);
    }
    CmdSlot_SetPtr(slot, static_cast<size_t>(at), block);
  }
  SM_Handler_t handler = SM_RouteFor(word);
  if (handler) handler(&g_SMParam, slot);
  SM_CheckUnlockCmdPool(slot, CMD_TAKEN | CMD_QUEUED | CMD_CALLBACK);
  return 0;
}

// The state machine's side of the media statistics log: the header written at registration
// and at call start, and the chunk rotation. What the header needs from the session and
// the call, and where a completed chunk goes, come through hooks that the state machine
// sets (none set: empty details, chunks stay in the log).
#pragma once

#include <cstdint>

constexpr uint16_t VUDA_MEDIALOGROTATE = 0x300D;      // chunk full (every 3000 audio packets)
constexpr uint16_t VUDA_MEDIALOGROTATE_LAST = 0x300E;  // the call ended: its last chunk

// Stats-chunk upload types.
enum SM_StatsChunkType_t { SM_STATSCHUNK_HEADER = 0, SM_STATSCHUNK_ROTATED = 1, SM_STATSCHUNK_LAST = 2 };

struct SM_MediaLogHeaderCtx_t {
  char sessionId[27];
  char serverName[64];  // short name of the selected server
  uint32_t serverRtt;   // ms
  uint32_t callFlags;   // 0x02: incoming call
  int32_t inConference;
  char peerId[129];
  char callText[129];  // the conference call's text
};

struct SM_MediaLogHooks_t {
  // Fills the session and call details (the context arrives cleared).
  void (*headerContext)(SM_MediaLogHeaderCtx_t *ctx);
  // Token with acu: the engine uploads the chunk itself.
  int (*uploadChunk)(const uint8_t *chunk, uint32_t len, int type);
  // Otherwise: MEDIALOGCHUNKAVAILABLE with value 1 (1 header chunk, 0 rotated) to the Event
  // thread; the application then reads it with VUDA_GetMediaStatsChunk.
  void (*chunkAvailable)(int value1);
};
// NULL clears every hook.
void SM_SetMediaLogHooks(const SM_MediaLogHooks_t *hooks);

// Writes a header: full = 1 at registration (the header alone is a chunk, handed over at
// once and not kept in the whole log), full = 0 when a call starts (the call's records
// follow in the same chunk). Either restarts the log.
void SM_PopulateMediaStatsHeader(int full);
void VUDA_BuildStartupLog(void);

// Handler of VUDA_MEDIALOGROTATE and VUDA_MEDIALOGROTATE_LAST: closes the current chunk,
// appends it to the whole log and hands it over.
void SM_MediaLogRotate(uint16_t command);

/*
 * Writes the media log's header records and closes its chunks on rotation.
 * SM_PopulateMediaStatsHeader collects session details through a hook, copies VudaParams under the
 * identity lock, resets the log and writes the common records; it then closes the header as a
 * chunk of its own or leaves the chunk open for the call. SM_MediaLogRotate closes the later
 * chunks. Both give the closed chunk to HandOver, which picks the receiving hook by the token's
 * acu flag.
 */
#include "vuda/internal/sm_medialog.h"

#include <cstring>

#include "app/LogStore.h"
#include "vuda/internal/medialog.h"
#include "vuda/internal/sm_identity.h"
#include "vuda/internal/vuda_params.h"
#include "vuda/internal/vuda_timesrc.h"

namespace {

SM_MediaLogHooks_t g_Hooks{};

// Builds a record low byte first whatever the host's byte order: U16(0x1234) appends 34 12. Bytes
// past the 1024th are dropped silently, so an overlong record is cut rather than overrun.
struct Bytes {
  uint8_t buf[1024];
  uint32_t n = 0;
  void U8(uint32_t v) {
    if (n < sizeof buf) buf[n++] = static_cast<uint8_t>(v);
  }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v);
    U16(v >> 16);
  }
  void Text0(const char *s, size_t max) {
    // `max` bounds the read when the field is full and has no NUL.
    for (size_t i = 0; i < max && s[i]; ++i) U8(static_cast<uint8_t>(s[i]));
    U8(0);
  }
};

void Event32(uint8_t tag, uint32_t v) {
  Bytes b;
  b.U32(v);
  MediaLog_WriteEvent(tag, b.buf, b.n);
}

void WriteCommonHeader(const SM_MediaLogHeaderCtx_t &ctx, const VudaParams_t &p) {
  Event32(0x01, VUDA_TimeUnix());
  MediaLog_WriteText(0x02, p.startupDetails[2]);
  MediaLog_WriteText(0x03, p.pid);
  MediaLog_WriteText(0x06, p.startupDetails[0]);
  MediaLog_WriteText(0x16, p.startupDetails[1]);
  MediaLog_WriteText(0x07, p.jsDetails[0]);
  MediaLog_WriteText(0x08, p.jsDetails[1]);
  MediaLog_WriteText(0x09, p.bundleId);
  MediaLog_WriteText(0x0A, ctx.sessionId);
  MediaLog_WriteDigest(0x0B, p.userId);
  MediaLog_WriteText(0x15, p.networkDetails[0]);
  MediaLog_WriteText(0x17, p.networkDetails[1]);
  {
    Bytes b;
    // The record is six bytes long; user type and connection flags keep just their low byte.
    b.U32(p.capabilities);
    b.U8(static_cast<uint32_t>(p.userType));
    b.U8(static_cast<uint32_t>(p.connectionFlags));
    MediaLog_WriteEvent(0x0C, b.buf, b.n);
  }
  MediaLog_WriteText(0x0F, ctx.serverName);
  Event32(0x0E, ctx.serverRtt);
  MediaLog_WriteText(0x10, p.peripheralDetails[0]);
  MediaLog_WriteText(0x11, p.peripheralDetails[1]);
  MediaLog_WriteText(0x12, p.peripheralDetails[2]);
  {
    Bytes b;
    b.U32(p.hap.startTime - p.startTime);
    b.U32(p.hap.lastTime - p.startTime);
    b.U8(p.hap.result);
    b.U8(p.hap.noAnswer);
    b.U8(0);
    b.Text0(p.hapOverride, sizeof p.hapOverride);
    b.Text0(p.hap.text, sizeof p.hap.text);
    MediaLog_WriteBlob(MEDIALOG_BLOB_HAP, b.buf, b.n);
  }
  {
    Bytes b;
    // A zero time means no proxy event and is written as 0, since subtracting the start time from
    // it would wrap to a huge value.
    b.U32(p.proxy.time ? p.proxy.time - p.startTime : 0);
    b.U16(p.proxy.port);
    b.U8(p.proxy.status);
    b.Text0(p.proxy.host, sizeof p.proxy.host);
    b.Text0(p.proxy.text, sizeof p.proxy.text);
    MediaLog_WriteBlob(MEDIALOG_BLOB_PROXY, b.buf, b.n);
  }
  {
    const VUDA_SpeedTestEvent_t &s = p.speedTest;
    Bytes b;
    b.U32(s.startTime - p.startTime);
    b.U32(s.endTime - p.startTime);
    b.U8(s.result);
    b.U8(s.status1);
    b.U8(s.status2);
    b.U16(s.port);
    b.Text0(s.host, sizeof s.host);
    b.Text0(s.text, sizeof s.text);
    MediaLog_WriteBlob(MEDIALOG_BLOB_SPEEDTEST, b.buf, b.n);
  }
  // Only the low byte is kept: the -1 stored for a missing cor claim is written as 0xFF.
  MediaLog_WriteShort(0x11, static_cast<uint8_t>(p.corePlatform));
  MediaLog_WriteShort(0x30, 2);
}

void HandOver(const MediaLog_Closed_t &closed, int uploadType, int value1) {
  // With acu set and no upload hook nothing is called; there is no fallback to chunkAvailable.
  if (SM_TokenFlags.acu) {
    if (g_Hooks.uploadChunk) g_Hooks.uploadChunk(closed.chunk, closed.len, uploadType);
  } else if (g_Hooks.chunkAvailable) {
    g_Hooks.chunkAvailable(value1);
  }
}

}  // namespace

void SM_SetMediaLogHooks(const SM_MediaLogHooks_t *hooks) { g_Hooks = hooks ? *hooks : SM_MediaLogHooks_t{}; }

void SM_PopulateMediaStatsHeader(int full) {
  SM_MediaLogHeaderCtx_t ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // Runs before the identity lock is taken, so the hook may take that lock itself.
  if (g_Hooks.headerContext) g_Hooks.headerContext(&ctx);
  // The hook may fill a text to its last byte; these NULs keep the later reads inside the fields.
  ctx.sessionId[sizeof ctx.sessionId - 1] = '\0';
  ctx.serverName[sizeof ctx.serverName - 1] = '\0';
  ctx.peerId[sizeof ctx.peerId - 1] = '\0';
  ctx.callText[sizeof ctx.callText - 1] = '\0';

  // The application sets the detail texts on its own threads (under the identity lock): the
  // header is written from one consistent copy.
  SM_LockIdentity();
  const VudaParams_t p = VudaParams;
  SM_UnlockIdentity();

  MediaLog_Reset();
  WriteCommonHeader(ctx, p);
  if (full) {
    if (p.userType == VUDA_USERTYPE_EXTERNAL) {
      MediaLog_WriteDigest(0x21, p.ftr);
      MediaLog_WriteText(0x22, p.mpi);
      MediaLog_WriteText(0x23, p.dcu);
    }
    // The header chunk is handed over alone and is not part of the whole log.
    HandOver(MediaLog_CloseChunk(0), SM_STATSCHUNK_HEADER, 1);
    return;
  }
  // Two flags in one value: host candidates disabled adds 1, own relay disabled adds 2, both give
  // 3.
  MediaLog_WriteShort(0x10, static_cast<uint8_t>((p.hostCandidatesDisabled ? 1 : 0) | (p.ownRelayDisabled ? 2 : 0)));
  if (ctx.callFlags & 0x02) {
    MediaLog_WriteDigest(0x20, ctx.peerId);
  } else {
    // In the full header, tags 0x21 and 0x22 carry ftr and mpi instead, so a reader needs to know
    // which header it has.
    MediaLog_WriteDigest(0x21, ctx.peerId);
    if (ctx.inConference) MediaLog_WriteText(0x22, ctx.callText);
  }
}

void VUDA_BuildStartupLog(void) { SM_PopulateMediaStatsHeader(1); }

void SM_MediaLogRotate(uint16_t command) {
  LogWriteText("I/SM_VUDA : Msg : SMSDK_medialogrotate\n");
  const MediaLog_Closed_t closed = MediaLog_CloseChunk(1);
  // A command other than VUDA_MEDIALOGROTATE_LAST counts as an ordinary rotation. The upload type
  // tells the two apart, but chunkAvailable gets 0 for both.
  HandOver(closed, command == VUDA_MEDIALOGROTATE_LAST ? SM_STATSCHUNK_LAST : SM_STATSCHUNK_ROTATED, 0);
}

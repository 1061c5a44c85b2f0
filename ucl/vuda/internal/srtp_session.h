// SRTP and SRTCP sessions of the call's streams.
//
// A session is made from a key block (master key then master salt, as DTLS-SRTP exports
// them for one direction) and one protection profile. Several threads use one session
// (the audio thread and the network thread the audio-out one; the encoder, network and
// share threads the video-out one): each session has its own lock around every library
// call, and it is freed only when the last user has let go of it (reference count), so a
// session replaced or dropped while a packet is being protected stays valid until then.
#pragma once

#include <cstdint>

// Protection profiles (the DTLS-SRTP profile numbers).
constexpr int SRTP_PROFILE_AES128_CM_SHA1_80 = 0x0001;
constexpr int SRTP_PROFILE_AES128_CM_SHA1_32 = 0x0002;
constexpr int kSrtpMasterKeyLen = 16;
constexpr int kSrtpMasterSaltLen = 14;
constexpr int kSrtpKeyBlockLen = kSrtpMasterKeyLen + kSrtpMasterSaltLen;
// Room a caller leaves behind a packet for what protection adds (tag, SRTCP index, MKI).
constexpr int kSrtpTrailerRoom = 16 + 128;

struct SrtpSession;

// Direction: 1 for packets we send (outbound SSRCs), 0 for packets we receive.
// NULL on a bad profile, a short key block or a library failure. The caller holds the one
// reference.
SrtpSession *SrtpSession_Create(const uint8_t *keyBlock, int keyBlockLen, int profile, int outbound);
// Adds a reference; NULL stays NULL.
SrtpSession *SrtpSession_Ref(SrtpSession *s);
// Drops a reference; the last one frees the session.
void SrtpSession_Unref(SrtpSession *s);

// In place. `*len` is the packet length in and out; the buffer must hold kSrtpTrailerRoom
// more bytes. The library's status (0 = ok).
int SrtpSession_Protect(SrtpSession *s, uint8_t *pkt, int *len);
int SrtpSession_ProtectRtcp(SrtpSession *s, uint8_t *pkt, int *len);
int SrtpSession_Unprotect(SrtpSession *s, uint8_t *pkt, int *len);
int SrtpSession_UnprotectRtcp(SrtpSession *s, uint8_t *pkt, int *len);
int SrtpSession_RemoveStream(SrtpSession *s, uint32_t ssrc);

// A slot that holds one session for a stream: readers take a reference under the slot's
// lock, so a concurrent Set or Clear never frees a session under them.
struct SrtpSlot {
  SrtpSession *session;
};
// Takes a reference to the slot's session (NULL when none); release it with
// SrtpSession_Unref.
SrtpSession *SrtpSlot_Acquire(SrtpSlot *slot);
// Stores `s` (the slot takes over the caller's reference) and lets go of the old session.
void SrtpSlot_Set(SrtpSlot *slot, SrtpSession *s);
void SrtpSlot_Clear(SrtpSlot *slot);
int SrtpSlot_Has(SrtpSlot *slot);

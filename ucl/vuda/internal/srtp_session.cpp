/*
 * Wraps libsrtp contexts in reference-counted sessions and publishes them to other threads through
 * slots. Create turns a key block into a session with one reference, which Set hands to a slot. A
 * packet thread then acquires the session, protects or unprotects in place, and unrefs it. One
 * global lock guards the slot pointers, while each session's own lock serialises its library
 * calls.
 */
#include "vuda/internal/srtp_session.h"

#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>

struct SrtpSession {
  srtp_t ctx;
  std::mutex lock;  // libsrtp keeps per-stream state (index, replay window) unguarded
  std::atomic<int> refs;
};

namespace {
// Guards the pointer of every SrtpSlot against a swap between a reader's load and its Ref.
std::mutex g_slotLock;
}  // namespace

SrtpSession *SrtpSession_Create(const uint8_t *keyBlock, int keyBlockLen, int profile, int outbound) {
  // A longer block is accepted, but only its first 16 + 14 = 30 bytes are used.
  if (!keyBlock || keyBlockLen < kSrtpKeyBlockLen) return nullptr;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == SRTP_PROFILE_AES128_CM_SHA1_80) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  } else if (profile == SRTP_PROFILE_AES128_CM_SHA1_32) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  } else {
    return nullptr;
  }
  // SRTCP keeps the 80-bit tag in both profiles (RFC 5764 4.1.2).
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // The wildcard acts as a template: libsrtp sets up a stream when a new SSRC first appears.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  uint8_t key[kSrtpKeyBlockLen];
  std::memcpy(key, keyBlock, sizeof key);
  policy.key = key;
  policy.window_size = 1024;
  auto *s = new SrtpSession;
  s->refs.store(1);
  srtp_err_status_t err = srtp_create(&s->ctx, &policy);
  // srtp_create has already derived its own keys, so the stack copy can be wiped, on failure too.
  std::memset(key, 0, sizeof key);
  if (err != srtp_err_status_ok) {
    delete s;
    return nullptr;
  }
  return s;
}

SrtpSession *SrtpSession_Ref(SrtpSession *s) {
  if (s) s->refs.fetch_add(1);
  return s;
}

void SrtpSession_Unref(SrtpSession *s) {
  if (!s) return;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference.
  if (s->refs.fetch_sub(1) == 1) {
    srtp_dealloc(s->ctx);
    delete s;
  }
}

int SrtpSession_Protect(SrtpSession *s, uint8_t *pkt, int *len) {
  std::lock_guard<std::mutex> g(s->lock);
  return srtp_protect(s->ctx, pkt, len);
}

int SrtpSession_ProtectRtcp(SrtpSession *s, uint8_t *pkt, int *len) {
  std::lock_guard<std::mutex> g(s->lock);
  return srtp_protect_rtcp(s->ctx, pkt, len);
}

int SrtpSession_Unprotect(SrtpSession *s, uint8_t *pkt, int *len) {
  std::lock_guard<std::mutex> g(s->lock);
  return srtp_unprotect(s->ctx, pkt, len);
}

int SrtpSession_UnprotectRtcp(SrtpSession *s, uint8_t *pkt, int *len) {
  std::lock_guard<std::mutex> g(s->lock);
  return srtp_unprotect_rtcp(s->ctx, pkt, len);
}

int SrtpSession_RemoveStream(SrtpSession *s, uint32_t ssrc) {
  std::lock_guard<std::mutex> g(s->lock);
  // Callers pass host order; libsrtp matches streams by the network-order SSRC.
  return srtp_remove_stream(s->ctx, htonl(ssrc));
}

SrtpSession *SrtpSlot_Acquire(SrtpSlot *slot) {
  std::lock_guard<std::mutex> g(g_slotLock);
  return SrtpSession_Ref(slot->session);
}

void SrtpSlot_Set(SrtpSlot *slot, SrtpSession *s) {
  SrtpSession *old;
  {
    std::lock_guard<std::mutex> g(g_slotLock);
    old = slot->session;
    slot->session = s;
  }
  // Dropped outside the lock, so freeing a context never holds up users of other slots.
  SrtpSession_Unref(old);
}

void SrtpSlot_Clear(SrtpSlot *slot) { SrtpSlot_Set(slot, nullptr); }

// The answer can be stale on return; use SrtpSlot_Acquire before touching the session.
int SrtpSlot_Has(SrtpSlot *slot) {
  std::lock_guard<std::mutex> g(g_slotLock);
  return slot->session != nullptr;
}

// Our SRTP sessions against separate libsrtp sessions made from the same key block, in
// both directions, for RTP and RTCP; replayed and tampered packets are refused.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <thread>

#include "MediaTestUtil.h"
#include "vuda/internal/srtp_session.h"

using mt::Bytes;

namespace {

// Runs the library setup during static initialisation, before a test can create a session; libsrtp
// must be initialised before srtp_create.
struct LibInit {
  LibInit() { mt::SrtpInitOnce(); }
};
const LibInit kInit;

// The independent side: libsrtp used directly.
struct Plain {
  srtp_t ctx = nullptr;
  // One context serves one direction, since the SSRC wildcard is either inbound or outbound. The
  // profile changes only the RTP tag, 4 or 10 bytes; RTCP keeps the 80-bit tag under both. The key
  // is copied because the policy wants a non-const pointer, and the copy need only live through
  // srtp_create.
  Plain(const Bytes &key, int profile, bool outbound) {
    srtp_policy_t p{};
    if (profile == SRTP_PROFILE_AES128_CM_SHA1_32)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    Bytes k = key;
    p.key = k.data();
    p.window_size = 128;
    EXPECT_EQ(srtp_create(&ctx, &p), srtp_err_status_ok);
  }
  ~Plain() { srtp_dealloc(ctx); }
};

// A bare 12-byte header with no extension or CSRCs, so the payload starts at offset 12. Its bytes
// count up from 0 and wrap at 256.
Bytes Rtp(uint16_t seq, uint32_t ssrc, int payload) {
  Bytes b = {0x80, 111, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0,
             static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
             static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The smallest valid receiver report: 8 bytes and no report blocks.
Bytes Rtcp(uint32_t ssrc) {
  return {0x80, 0xC9, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

TEST(SrtpSession, InteroperatesWithLibsrtpBothWays) {
  for (int profile : {SRTP_PROFILE_AES128_CM_SHA1_80, SRTP_PROFILE_AES128_CM_SHA1_32}) {
    SCOPED_TRACE(profile);
    Bytes key = mt::KeyBlock(3);
    SrtpSession *ours = SrtpSession_Create(key.data(), static_cast<int>(key.size()), profile, 1);
    ASSERT_NE(ours, nullptr);
    Plain theirsIn(key, profile, false);
    // ours -> theirs, RTP then RTCP
    for (uint16_t seq = 100; seq < 103; ++seq) {
      Bytes clear = Rtp(seq, 0xCAFE, 160);
      Bytes buf = clear;
      // Protection works in place and appends the tag, so the buffer needs the trailer room, while
      // `len` passes the clear length in and the protected length out.
      buf.resize(clear.size() + kSrtpTrailerRoom);
      int len = static_cast<int>(clear.size());
      ASSERT_EQ(SrtpSession_Protect(ours, buf.data(), &len), 0);
      // The header stays readable on the wire; the first 8 payload bytes must have changed, which
      // shows encryption and not just a tag.
      EXPECT_NE(Bytes(buf.begin() + 12, buf.begin() + 20), Bytes(clear.begin() + 12, clear.begin() + 20));
      ASSERT_EQ(srtp_unprotect(theirsIn.ctx, buf.data(), &len), srtp_err_status_ok);
      buf.resize(static_cast<size_t>(len));
      EXPECT_EQ(buf, clear);
    }
    Bytes rc = Rtcp(0xCAFE);
    Bytes rbuf = rc;
    rbuf.resize(rc.size() + kSrtpTrailerRoom);
    int rlen = static_cast<int>(rc.size());
    ASSERT_EQ(SrtpSession_ProtectRtcp(ours, rbuf.data(), &rlen), 0);
    ASSERT_EQ(srtp_unprotect_rtcp(theirsIn.ctx, rbuf.data(), &rlen), srtp_err_status_ok);
    EXPECT_EQ(Bytes(rbuf.begin(), rbuf.begin() + rlen), rc);
    SrtpSession_Unref(ours);

    // theirs -> ours
    Bytes key2 = mt::KeyBlock(77);
    Plain theirsOut(key2, profile, true);
    SrtpSession *oursIn = SrtpSession_Create(key2.data(), static_cast<int>(key2.size()), profile, 0);
    ASSERT_NE(oursIn, nullptr);
    Bytes clear = Rtp(7, 0xBEEF, 900);
    Bytes buf = clear;
    buf.resize(clear.size() + kSrtpTrailerRoom);
    int len = static_cast<int>(clear.size());
    ASSERT_EQ(srtp_protect(theirsOut.ctx, buf.data(), &len), srtp_err_status_ok);
    // Unprotect overwrites the buffer with clear text, so the replay check below needs this copy
    // of the protected bytes.
    Bytes wire(buf.begin(), buf.begin() + len);
    ASSERT_EQ(SrtpSession_Unprotect(oursIn, buf.data(), &len), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), clear);
    // The same packet again is a replay.
    Bytes again = wire;
    int alen = static_cast<int>(again.size());
    EXPECT_NE(SrtpSession_Unprotect(oursIn, again.data(), &alen), 0);
    // A flipped payload bit or a flipped tag bit fails authentication.
    uint16_t nextSeq = 8;
    // Each round protects a new sequence number, 8 then 9, so a refusal comes from the damaged
    // bytes and not from the replay window. Offset 20 is payload byte 8; the other offset is the
    // last byte of the tag.
    for (size_t at : {static_cast<size_t>(20), wire.size() - 1}) {
      SCOPED_TRACE(at);
      Bytes c2 = Rtp(nextSeq++, 0xBEEF, 900);
      Bytes b2 = c2;
      b2.resize(c2.size() + kSrtpTrailerRoom);
      int l2 = static_cast<int>(c2.size());
      ASSERT_EQ(srtp_protect(theirsOut.ctx, b2.data(), &l2), srtp_err_status_ok);
      size_t flip = at == 20 ? 20 : static_cast<size_t>(l2 - 1);
      b2[flip] ^= 0x01;
      EXPECT_NE(SrtpSession_Unprotect(oursIn, b2.data(), &l2), 0);
    }
    Bytes rc2 = Rtcp(0xBEEF);
    Bytes r2 = rc2;
    r2.resize(rc2.size() + kSrtpTrailerRoom);
    int rl2 = static_cast<int>(rc2.size());
    ASSERT_EQ(srtp_protect_rtcp(theirsOut.ctx, r2.data(), &rl2), srtp_err_status_ok);
    // Kept for the same reason as `wire`: the RTCP replay must present the protected bytes again.
    Bytes rwire(r2.begin(), r2.begin() + rl2);
    ASSERT_EQ(SrtpSession_UnprotectRtcp(oursIn, r2.data(), &rl2), 0);
    EXPECT_EQ(Bytes(r2.begin(), r2.begin() + rl2), rc2);
    int rl3 = static_cast<int>(rwire.size());
    EXPECT_NE(SrtpSession_UnprotectRtcp(oursIn, rwire.data(), &rl3), 0) << "replayed RTCP";
    SrtpSession_Unref(oursIn);
  }
}

TEST(SrtpSession, RefusesBadKeysAndProfiles) {
  // Each call has one fault only: a key block one byte short, a null key with the right length,
  // and an unknown profile.
  Bytes key = mt::KeyBlock(1);
  EXPECT_EQ(SrtpSession_Create(key.data(), kSrtpKeyBlockLen - 1, SRTP_PROFILE_AES128_CM_SHA1_80, 1), nullptr);
  EXPECT_EQ(SrtpSession_Create(nullptr, kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80, 1), nullptr);
  EXPECT_EQ(SrtpSession_Create(key.data(), kSrtpKeyBlockLen, 7, 1), nullptr);
}

// A session swapped out of its slot while other threads protect with it stays valid until
// the last of them lets go (run under TSan and ASan).
TEST(SrtpSession, SlotSwapWhileInUse) {
  Bytes key = mt::KeyBlock(9);
  SrtpSlot slot{};
  SrtpSlot_Set(&slot, SrtpSession_Create(key.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80, 1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  // Every thread has its own SSRC and starting sequence number, so threads sharing a session never
  // protect the same packet index, which libsrtp would refuse as a replay.
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      uint16_t seq = static_cast<uint16_t>(t * 10000);
      while (!stop.load()) {
        // The acquired reference keeps the session alive after a swap and must be paired with the
        // Unref below. Null means that the slot is empty.
        SrtpSession *s = SrtpSlot_Acquire(&slot);
        if (!s) continue;
        Bytes b = Rtp(seq++, 0x100 + static_cast<uint32_t>(t), 200);
        b.resize(b.size() + kSrtpTrailerRoom);
        // The clear length, 12 header bytes + 200, without the trailer room that b.size() now
        // includes.
        int len = 212;
        EXPECT_EQ(SrtpSession_Protect(s, b.data(), &len), 0);
        SrtpSession_Unref(s);
      }
    });
  }
  for (int i = 0; i < 200; ++i)
    SrtpSlot_Set(&slot, SrtpSession_Create(key.data(), kSrtpKeyBlockLen, SRTP_PROFILE_AES128_CM_SHA1_80, 1));
  // Cleared before `stop` is set, so the threads may also meet an empty slot and must keep looping
  // until told to end.
  SrtpSlot_Clear(&slot);
  stop.store(true);
  for (auto &u : users) u.join();
  EXPECT_FALSE(SrtpSlot_Has(&slot));
}

}  // namespace

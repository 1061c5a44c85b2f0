// Between the send and receive halves of the media path.
#pragma once

#include "vuda/internal/rtp_media.h"

constexpr int kTunnelPacketMax = 2036;  // STUN or DTLS packet carried in a record

// The video reorder buffer of a media record (network thread).
void NETVideo_InitReorder(NetMedia *m);
void NETVideo_ResetReorder(NetMedia *m);
void NETVideo_SetThreshold(NetMedia *m, int threshold);
int NETVideo_NackRequested(NetMedia *m);
// One entry of a medium's sent-report ring, copied under the lock the sending thread writes it
// with (the network thread matches receiver reports against it).
SrRingEntry NET_SentReportEntry(const MediaRtcpRecord &rec, int index);

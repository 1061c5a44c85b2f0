// The engine's own bandwidth estimators: one receive-side and one send-side instance, and
// the media targets that connect them to the receive path, the REMB sender and the
// periodic statistics log.
//
// Threads: the estimators run on the network thread only (packets, report blocks, REMB,
// resets). Other threads see them through atomic words: the send-side figures (video
// encoder thread), the published receive-side estimate (network-quality readers), and a
// pending receive-side re-initialisation (the send/receive mode switch), which the network
// thread applies before the next packet.
#pragma once

struct NetMedia;

// Resets both estimators and installs their targets on `m` and the REMB sender. Call
// before the network thread starts (or, in tests, while no other thread uses `m`).
void MediaEstimators_Install(NetMedia *m);

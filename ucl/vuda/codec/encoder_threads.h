#pragma once
// How many threads a libvpx real-time encoder gets when the application has not set a count.
// libvpx's row synchronisation spin-waits: on a loaded machine or at small sizes a second
// thread costs far more CPU than it saves and stalls the encoder (pictures dropped), so a
// second thread is only worth it for large pictures with cores to spare.

// Threads for a width x height encoder on a machine with `cores` cores online:
// 1 below 640x480 or with fewer than 4 cores, 2 otherwise.
int VpxEncoderThreadsFor(int width, int height, int cores);

// The same for this machine (cores online now).
int VpxEncoderThreads(int width, int height);

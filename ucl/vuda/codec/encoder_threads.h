#pragma once
// How many threads a libvpx real-time encoder gets when the application has not set a count.
// libvpx's row synchronisation spin-waits: on a loaded machine a second thread costs far more
// CPU than it saves and stalls the encoder (pictures dropped), so one thread is kept wherever
// one thread keeps the frame rate, and a second is only worth it beyond that with cores to
// spare.

// Threads for the call's width x height encoder on a machine with `cores` cores online:
// 1 up to 1280x720 (one thread keeps 30 pictures a second there) or with fewer than 4
// cores, 2 above.
int VpxEncoderThreadsFor(int width, int height, int cores);

// The same for this machine (cores online now).
int VpxEncoderThreads(int width, int height);

// Threads for the share's width x height encoder at `framesPerSecond`: 1 at up to 15
// pictures a second (one thread keeps that rate at any screen size), below 640x480 or with
// fewer than 4 cores, 2 otherwise.
int VpxShareEncoderThreadsFor(int width, int height, int framesPerSecond, int cores);

// The same for this machine.
int VpxShareEncoderThreads(int width, int height, int framesPerSecond);

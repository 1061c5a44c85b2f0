// The receive path's video targets on the engine's media record: received main-video and
// passive-stream payloads into the video service's compressed-frame slots, and key-frame
// requests, congestion checks and key-frame generation handed to the service.
//
// Threads: the targets run on the network thread; the service's slot rings are its
// single-producer side.
#pragma once

struct NetMedia;

// Installs the video targets on `m`, keeping a key-frame generator of another medium that
// is already there. Call before the network thread starts (as the estimators' install).
void VideoTargets_Install(NetMedia *m);

// The network layer's hooks into the video service: the key frame at media start, the media
// transport kind, and the emergency brake of the media writer. Keeps hooks already set.
void VideoTargets_InstallNetHooks(void);

// The engine bridge's share wrappers: small doors to the call's share record (ShareHandle)
// for callSM, the page's commands and the share windows. They run on the caller's thread;
// the share module takes its own locks.
#pragma once

#include <cstdint>

// The window (0: the whole display) the next local share captures.
int vuda_ShareSendStart(uint64_t window);
int vuda_IsSharingFullScreen();
// Shows a picture the client loaded (heap buffer, freed here) as a share; 0.
int vuda_ShareStartFromPic(unsigned char *picture, int length);
int vuda_ShareStopFromPic();
// The capture period follows the frame-rate settings for the current remote-control state; 0.
int vuda_ShareUpdateFPS();
int vuda_isSharing();
int vuda_getSharedCoordinates(int *x, int *y);
int vuda_RequestRACStartStop(int start);
int vuda_RACParticipantListChange(int participant, int joined);

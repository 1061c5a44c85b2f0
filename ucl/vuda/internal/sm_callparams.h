// The state machine's handlers of the call's media parameters: SSRCs and payload types
// (0x0141, 0x0142), SRTP sessions from the DTLS keys (0x3008), data channel ready (0x3009),
// ICE and full restart (0x0320, 0x0321), conference join (0x3010), and the audio, video and
// share start and stop commands.
#pragma once

#include "vuda/internal/command_pool.h"

struct SMParam;

int SMSDK_callparameters(SMParam *sm, CommandSlot *slot);
int SMSDK_rtxparameters(SMParam *sm, CommandSlot *slot);
int SMSDK_callparametersSRTP(SMParam *sm, CommandSlot *slot);
int SMSDK_datachannelready(SMParam *sm, CommandSlot *slot);
int SMSDK_icerestart(SMParam *sm, CommandSlot *slot);
int SMSDK_fullrestart(SMParam *sm, CommandSlot *slot);
int SMSDK_joinmvs(SMParam *sm, CommandSlot *slot);
int SMSDK_audstart(SMParam *sm, CommandSlot *slot);
int SMSDK_audstop(SMParam *sm, CommandSlot *slot);
int SMSDK_vidstart(SMParam *sm, CommandSlot *slot);
int SMSDK_vidstop(SMParam *sm, CommandSlot *slot);
int SMSDK_vidsetup(SMParam *sm, CommandSlot *slot);
int SMSDK_vidprofile(SMParam *sm, CommandSlot *slot);
int SMSDK_sharestart(SMParam *sm, CommandSlot *slot);
int SMSDK_sharestop(SMParam *sm, CommandSlot *slot);

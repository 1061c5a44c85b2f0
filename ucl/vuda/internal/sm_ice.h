// The state machine's handlers of the ICE candidate exchange: a remote candidate (0x030A)
// and the end of remote candidates with the peer's credentials and the roles (0x030B).
#pragma once

#include "vuda/internal/command_pool.h"

struct SMParam;

int SMSDK_icecandidate(SMParam *sm, CommandSlot *slot);
int SMSDK_iceendofcandidate(SMParam *sm, CommandSlot *slot);

// MSG_SM_KILLSM: a machine tells gSM that it has ended.
//
// The message carries the machine's address beside its id, so gSM unregisters exactly the
// machine that ended: a call machine that ends after a newer one took its id leaves the
// newer one registered.
#pragma once

#include <cstdint>

class SM;

struct SmKillMsg {
  uint8_t id;
  SM *sm;
};

// Posts MSG_SM_KILLSM for `sm` (registered as `id`) to gSM on the state-machine ring.
int SM_PostKill(uint8_t id, SM *sm);

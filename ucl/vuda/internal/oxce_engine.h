// Joins the ICE agent to the engine: the network thread's ICE tick, set-up and candidate
// re-resolution, the receive path's STUN target, and the agent's own sends through the
// signalling tunnel and back into the receive path.
#pragma once

// Idempotent; called before the state-machine thread starts.
void OXCE_AttachToEngine(void);

// The call commands that the call state machine carries out for LuclSM. Until it is linked
// in, they are taken without effect and without answer; only the heap parts they carry are
// released.
#include "control/LuclSM.h"

void LuclSM::CallCommand(msg_Lucl_t *cmd) { LuclSM_ReleaseCommand(cmd); }

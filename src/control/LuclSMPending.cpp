// The command rows that other modules carry out for LuclSM: call commands, settings, window
// and device commands, service commands. Until a module is linked in, its commands are
// taken without effect and without answer; only the heap parts they carry are released.
#include "control/LuclSM.h"

void LuclSM::CallCommand(msg_Lucl_t *cmd) { LuclSM_ReleaseCommand(cmd); }


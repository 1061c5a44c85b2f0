/*
 * Base defaults: closing starts at 0, and a machine without its own handler ignores every message.
 */
#include "app/SM.h"

#include "app/LogStore.h"

const char SMStr[SM_COUNT][16] = {"GSM", "CALLSM", "LUCLSM", "CONNECTSM"};

SM::SM(int initialState) : state(initialState), closing(0) { LogWriteText("INFO_OXAN : SM : SM\n"); }

SM::~SM() { LogWriteText("INFO_OXAN : SM : ~SM\n"); }

int SM::message(int, void *) { return 0; }

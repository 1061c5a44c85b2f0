// The system-information texts that every dump header carries and that the connection
// start-up hands to the engine. Built once, on first use, from the platform readings.
#pragma once

// Five lines: OS release, model, physical memory, CPU clock, CPU count (at most 2047 bytes).
const char *SysInfo_GetSystemInformation();
// "Linux:<release>" (at most 127 bytes).
const char *SysInfo_GetOSInfo();
// The hardware model (at most 127 bytes).
const char *SysInfo_GetModelName();

// The program's wiring of the call machine and of LuclSM's call, settings and device rows.
#pragma once

struct LuclSM_Services;

// Fills in the call machine's creation, the picture downloads (HTTP client, TLS by the
// URL's scheme), the file manager, the device lists and the preferences.
void CallServices_Fill(LuclSM_Services &services);

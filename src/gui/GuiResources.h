// The user interface's pictures live in the Qt resources of a static library: the program
// registers them once at start-up (before the first window), as do the tests.
#pragma once

void GuiResources_Init();

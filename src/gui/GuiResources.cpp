#include "gui/GuiResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must not be called from inside a namespace.
static void InitGuiResources() { Q_INIT_RESOURCE(gui); }

void GuiResources_Init() { InitGuiResources(); }

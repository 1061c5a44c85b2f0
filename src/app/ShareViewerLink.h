// Joins the share viewer, the selection window and the desktop pointers (src/gui) to the
// share module and the engine bridge: the program calls Install at start-up, after the GUI
// manager exists, and Remove before the bridge's callbacks go.
#pragma once

#include <vector>

struct OxShare_Win_t;
struct SharewindowEntry;

void ShareViewerLink_Install();
void ShareViewerLink_Remove();

// The grid's entries of `count` share-module list entries (titles bounded and made valid
// UTF-8, snapshots larger than their box dropped).
std::vector<SharewindowEntry> ShareViewerLink_ReadList(const OxShare_Win_t *list, int count);

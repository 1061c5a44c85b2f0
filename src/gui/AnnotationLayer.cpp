#include "gui/AnnotationLayer.h"

#include <atomic>

#include "app/LogStore.h"
#include "gui/AnnotationText.h"

namespace {
// Once per request kind: remote pointers arrive many times a second.
void NotYet(std::atomic<bool> &logged, const char *what) {
  if (!logged.exchange(true)) LogWrite("REPORT_OXGUI : AnnotationScene::%s : no annotation tools in this build\n", what);
}
std::atomic<bool> g_remoteLogged, g_textLogged, g_modeLogged, g_avatarLogged;
}  // namespace

AnnotationScene::AnnotationScene(QObject *parent, int fade) : QGraphicsScene(parent), fadeLines(fade) {}

void AnnotationScene::MouseLeft() {}

void AnnotationScene::ManageRemoteItem(annotations_t *) { NotYet(g_remoteLogged, "ManageRemoteItem"); }

void AnnotationScene::UpdateText(QString &) { NotYet(g_textLogged, "UpdateText"); }

void AnnotationScene::SetAnnotationMode(int mode, int, int, int) {
  NotYet(g_modeLogged, "SetAnnotationMode");
  // Mode 1 is the pointer (shown instead of the cursor); 5 and 9 change only the pointer's
  // or the lines' look and -1 keeps the mode; every other mode is a tool or off.
  if (mode == 1)
    pointerActive = true;
  else if (mode != 5 && mode != 9 && mode != -1)
    pointerActive = false;
}

void AnnotationScene::ClearAll() { clear(); }

void AnnotationScene::LoadRemoteAvatar(int) { NotYet(g_avatarLogged, "LoadRemoteAvatar"); }

void AnnotationScene::HidePointers() { ++pointersHidden; }

void AnnotationScene::ShowPointers() { --pointersHidden; }

AnnotationView::AnnotationView(QGraphicsScene *scene, QWidget *parent) : QGraphicsView(scene, parent) {}

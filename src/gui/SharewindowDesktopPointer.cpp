/*
 * Keeps one pointer window per peer in a table of atomic slots and moves it as positions arrive.
 * st_createInstance fills a slot; while it is empty, st_updateReceiverPointer drops positions for
 * that index. A position that passes is applied on the application's thread, directly or by a
 * queued call, and travels through the window's own signal to sl_updateReceiverPointer, which
 * hides, skips or moves. The slots own their windows until replacement or st_cleanUp deletes them.
 */
#include "gui/SharewindowDesktopPointer.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QThread>
#include <QImage>
#include <QPixmap>
#include <atomic>

#include "app/GlobalParams.h"

std::function<QImage(int index)> Sharewindow_DesktopPointer::avatar;
std::function<int(int index)> Sharewindow_DesktopPointer::avatarChangeCount;

namespace {

// Written on the GUI thread only; the share threads only test a slot for null.
std::atomic<Sharewindow_DesktopPointer *> g_pointers[Sharewindow_DesktopPointer::kPointers];
// One counter over all peers: of every four moves the first two are shown.
unsigned g_moveCounter = 0;

bool InRange(int index) { return index >= 0 && index < Sharewindow_DesktopPointer::kPointers; }

}  // namespace

Sharewindow_DesktopPointer::Sharewindow_DesktopPointer(int index, int avatarVersion)
    : QWidget(nullptr, Qt::WindowFlags(0x4080F)), avatarVersion_(avatarVersion) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto *layout = new QHBoxLayout(this);
  pointer_ = new QLabel(this);
  pointer_->setPixmap(QPixmap(QStringLiteral(":/rezuzuz/DragAndDrop/BluePointer.png")));
  avatar_ = new QLabel(this);
  const QImage picture = avatar ? avatar(index) : QImage();
  if (!picture.isNull())
    avatar_->setPixmap(QPixmap::fromImage(picture.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
  layout->addWidget(pointer_);
  layout->addWidget(avatar_);
  connect(this, &Sharewindow_DesktopPointer::si_updateReceiverPointer, this,
          &Sharewindow_DesktopPointer::sl_updateReceiverPointer, Qt::AutoConnection);
}

Sharewindow_DesktopPointer::~Sharewindow_DesktopPointer() {
  for (auto &slot : g_pointers) {
    // Set afresh for each slot, because a failed compare_exchange_strong overwrites it with the
    // slot's value.
    Sharewindow_DesktopPointer *self = this;
    slot.compare_exchange_strong(self, nullptr);
  }
}

Sharewindow_DesktopPointer *Sharewindow_DesktopPointer::pointer(int index) {
  return InRange(index) ? g_pointers[index].load() : nullptr;
}

// Keeps the present window while the change count equals the one it was built with; with no
// avatarChangeCount set, both are 0 and the first window stays.
void Sharewindow_DesktopPointer::st_createInstance(int index) {
  if (!InRange(index)) return;
  const int version = avatarChangeCount ? avatarChangeCount(index) : 0;
  Sharewindow_DesktopPointer *existing = g_pointers[index].load();
  if (existing != nullptr && existing->avatarVersion_ == version) return;
  // The slot is emptied before the delete and refilled only once the new window is complete, so no
  // lookup returns a half-destroyed or half-built one.
  g_pointers[index].store(nullptr);
  delete existing;
  auto *window = new Sharewindow_DesktopPointer(index, version);
  window->hide();
  g_pointers[index].store(window);
}

void Sharewindow_DesktopPointer::st_resetMoveCounter() { g_moveCounter = 0; }

void Sharewindow_DesktopPointer::st_cleanUp() {
  for (auto &slot : g_pointers) delete slot.exchange(nullptr);
}

void Sharewindow_DesktopPointer::st_updateReceiverPointer(int x, int y, int index) {
  if (GlobalParams.shareOverlayOff || !InRange(index) || g_pointers[index].load() == nullptr) return;
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr) return;
  // The windows are made and deleted on the GUI thread: a share thread never touches one,
  // it hands the position over and the GUI thread looks the window up again.
  auto apply = [x, y, index] {
    if (Sharewindow_DesktopPointer *window = pointer(index)) window->updateReceiverPointer(x, y);
  };
  if (QThread::currentThread() == app->thread())
    apply();
  else
    QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
}

void Sharewindow_DesktopPointer::updateReceiverPointer(int x, int y) { emit si_updateReceiverPointer(x, y); }

void Sharewindow_DesktopPointer::sl_updateReceiverPointer(int x, int y) {
  // One coordinate at -1 is enough to hide. This comes before the counter, so a hide is never
  // skipped and uses up no count.
  if (x == -1 || y == -1) {
    hide();
    return;
  }
  // Counts 0 and 1 pass, 2 and 3 have bit 2 set and return, 4 passes again. A skipped move leaves
  // the window where it was, hidden or shown.
  if (g_moveCounter++ & 2) return;
  move(x, y);
  show();
}

/*
 * Asks the local user whether a peer may take control or start a share, and passes the yes or no
 * to a callable. ShareConsent_Ask may be called from any thread; it queues Open onto the
 * application object's thread, where a non-modal dialog is built. Both buttons, closing the window
 * and the timer all end in the dialog's finished signal, which takes the answer out of its shared
 * holder and calls it.
 */
#include "gui/ShareConsentDialog.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "app/LogStore.h"
#include "media/OxShare.h"
#include "platform/RaceDetector.h"

namespace {

std::atomic<long long> g_timeoutMs{kShareConsentTimeout.count()};
char g_askHandOff;  // marks the question (and its answer's callable) handed to the GUI thread
// Turns null by itself when the dialog is destroyed. A newer dialog takes the entry over even
// while an older one is still open.
QPointer<QDialog> g_lastDialog;

void Open(int kind, int participant, std::function<void(bool)> answer) {
  auto *dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
  dialog->setObjectName(QStringLiteral("shareConsentDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(kind == 40 ? QStringLiteral("Screen share") : QStringLiteral("Remote control"));
  auto *text = new QLabel(kind == 40 ? QStringLiteral("Participant %1 asks you to share your whole screen.").arg(participant)
                                     : QStringLiteral("Participant %1 asks to control your mouse and keyboard.")
                                           .arg(participant));
  auto *allow = new QPushButton(QStringLiteral("Allow"));
  allow->setObjectName(QStringLiteral("allow"));
  auto *deny = new QPushButton(QStringLiteral("Deny"));
  deny->setObjectName(QStringLiteral("deny"));
  deny->setDefault(true);  // Enter alone never hands over the desktop
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(deny);
  buttons->addWidget(allow);
  auto *layout = new QVBoxLayout(dialog);
  layout->addWidget(text);
  layout->addLayout(buttons);
  QObject::connect(allow, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(deny, &QPushButton::clicked, dialog, &QDialog::reject);
  // Closing the window, the time-out and the buttons all end here, once.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, pending](int result) {
    dialog->deleteLater();
    // The callable is moved out and the holder emptied before the call, so a second finished
    // signal finds nothing left to run.
    if (!*pending) return;
    auto answer = std::move(*pending);
    *pending = nullptr;
    answer(result == QDialog::Accepted);
  });
  auto *timer = new QTimer(dialog);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, dialog, [dialog] {
    LogWriteText("REPORT_OXGUI : share consent unanswered: denied\n");
    dialog->reject();
  });
  // The time-out is read here, so a later ShareConsent_SetTimeout affects only dialogs opened
  // after it. As a child of the dialog, the timer goes away with it once the user has answered.
  timer->start(int(g_timeoutMs.load()));
  g_lastDialog = dialog;
  dialog->show();
  dialog->raise();
}

}  // namespace

void ShareConsent_Ask(int kind, int participant, std::function<void(bool)> answer) {
  QCoreApplication *app = QCoreApplication::instance();
  // Without an application object there is no thread to show a dialog on, so the request is denied
  // at once, on the caller's own thread.
  if (app == nullptr) {
    answer(false);
    return;
  }
  platform::HandOver(&g_askHandOff);
  // Queued even when the caller is already on the GUI thread: the call returns before the dialog
  // exists.
  QMetaObject::invokeMethod(
      app,
      [kind, participant, answer = std::move(answer)]() mutable {
        platform::TakeOver(&g_askHandOff);
        Open(kind, participant, std::move(answer));
      },
      Qt::QueuedConnection);
}

void ShareConsent_Install() { OxShare_SetConsentAsker(ShareConsent_Ask); }

void ShareConsent_SetTimeout(std::chrono::milliseconds timeout) { g_timeoutMs = timeout.count(); }

QWidget *ShareConsent_OpenDialog() { return g_lastDialog.data(); }

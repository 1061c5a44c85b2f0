#include "gui/oxGui.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>

#include "app/LogStore.h"

oxGui::oxGui() : QObject(nullptr) {
  LogWriteText("REPORT_OXGUI : oxGui : oxGui\n");
  connect(this, &oxGui::si_copyToClipBoard, this, &oxGui::sl_copyToClipBoard);
}

oxGui::~oxGui() = default;

void oxGui::DebugWindowCopyToClipBoard(QString text) { emit si_copyToClipBoard(text); }

void oxGui::DebugWindowCopyToClipBoard(const std::string &text) {
  DebugWindowCopyToClipBoard(QString::fromStdString(text));
}

void oxGui::sl_copyToClipBoard(QString text) {
  if (QClipboard *clipboard = QApplication::clipboard()) clipboard->setText(text);
  auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Plenvox"),
                              QStringLiteral("Logs have been copied to clipboard."), QMessageBox::Ok, nullptr,
                              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

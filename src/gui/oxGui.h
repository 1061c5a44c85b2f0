// The GUI manager: the one Qt object of the user interface that the rest of the client
// knows (through QtManager). Lives on the main thread from start-up until the event loop
// ended. This part holds what start-up and the clipboard dump need; the call window's
// slots and the avatars come with the call window.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "app/CoreDump.h"

class oxGui : public QObject, public DebugClipboardWriter {
  Q_OBJECT

 public:
  oxGui();
  ~oxGui() override;

  // Any thread: the text goes to the clipboard on the main thread.
  void DebugWindowCopyToClipBoard(QString text);
  void DebugWindowCopyToClipBoard(const std::string &text) override;

 signals:
  void si_copyToClipBoard(QString text);

 public slots:
  void sl_copyToClipBoard(QString text);
};

// Shared pieces of the GUI tests: a QApplication for the whole run (offscreen unless the
// test program asks for a real display) and a look into the log store.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <string>

// True when some line of the log store holds `text`.
bool LogHas(const std::string &text);
// How many lines of the log store hold `text`.
int LogCount(const std::string &text);

// Processes events until `done` holds or `ms` passed; returns done().
inline bool WaitFor(const std::function<bool()> &done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // deleteLater's events wait for the event loop otherwise.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return done();
}

// Resizes `window` as the user does by dragging its edge: through the window system (the
// X server, or the offscreen platform's window), which reports the new size back, and not
// through QWidget::resize. Shows the window first: nobody resizes a hidden window. Returns
// true once the window has the size.
inline bool UserResize(QWidget *window, QSize size) {
  if (!window->isVisible()) {
    window->show();
    if (!WaitFor([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); })) return false;
  }
  window->windowHandle()->resize(size);
  return WaitFor([&] { return window->size() == size; });
}

// The call window's layout states. Each call-state datum carries a 16-bit state code (size
// mode, video and conference bits); the engine looks the code up and applies the state
// registered for it: size, place and decorate the window, set its background, hide every
// tile (the geometry data that follow show the tiles of the new layout).
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPalette>

class QWidget;

class CallwindowStateAbstractElements {
 public:
  // Virtual: a state owns its elements and deletes them through this type.
  virtual ~CallwindowStateAbstractElements() = default;
  virtual void setElement(int code) = 0;
};

// Sizes, decorates and places the window for the code being applied.
class CallwindowStateDefaultAttributes final : public CallwindowStateAbstractElements {
 public:
  CallwindowStateDefaultAttributes(QWidget *window, int code) : window_(window), code_(code) {}
  void setElement(int code) override;
  int builtFor() const { return code_; }

 private:
  QWidget *window_;
  int code_;
};

class CallwindowBackgroundElements final : public CallwindowStateAbstractElements {
 public:
  CallwindowBackgroundElements(QWidget *window, const QPalette &palette)
      : window_(window), palette_(palette) {}
  void setElement(int code) override;

 private:
  QWidget *window_;
  QPalette palette_;
};

class CallwindowStateHideAllElements final : public CallwindowStateAbstractElements {
 public:
  explicit CallwindowStateHideAllElements(QWidget *window) : window_(window) {}
  void setElement(int code) override;

 private:
  QWidget *window_;
};

class CallwindowState {
 public:
  CallwindowState() = default;
  ~CallwindowState();
  CallwindowState(const CallwindowState &) = delete;
  CallwindowState &operator=(const CallwindowState &) = delete;

  void addElement(CallwindowStateAbstractElements *element);
  // Default attributes, the grey background (62, 62, 62), hide all tiles: in that order.
  void autoState(QWidget *window, int code);
  void setElements(int code);
  const QList<CallwindowStateAbstractElements *> &elements() const { return elements_; }

 private:
  QList<CallwindowStateAbstractElements *> elements_;
};

class CallwindowStateEngine : public QObject {
  Q_OBJECT

 public:
  explicit CallwindowStateEngine(QObject *parent) : QObject(parent) {}
  void addState(int code, CallwindowState *state);
  CallwindowState *state(int code) const { return states_.value(code, nullptr); }

 public slots:
  // Only the low 16 bits of code count; an unknown code does nothing. flags is not used.
  void sl_setState(int code, int flags);

 private:
  QMap<int, CallwindowState *> states_;
};

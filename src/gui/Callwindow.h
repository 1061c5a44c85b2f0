// The call window: the one top-level window of a call. CallwindowGui holds the tiles, the
// frame, annotation and subtitle slots, the layout state engine and the browser-lock poll;
// Callwindow adds the data-context dispatch and the screen-sharing windows.
//
// GUI thread only, except the three any-thread entry points (updatePixmap,
// updateRemotePaintingPointer, updateSubTitles) and the media layer's callbacks
// (UpdateVideoDisplay, UpdateVideoSubtitles), which only emit queued signals.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <memory>

#include "gui/CallwindowShareWindows.h"
#include "gui/WindowContext.h"

struct annotations_t;
struct OxMediaVideoParams_t;
class CallwindowAbstractVideo;
class CallwindowState;
class CallwindowStateEngine;
class QTimer;

constexpr int kCallwindowFloorIndex = 256;  // wherever a participant index is taken
constexpr int kCallwindowSelfIndex = -2;
constexpr int kCallwindowStates = 4;

// Window flags at construction, unlocked and locked to a browser window.
constexpr Qt::WindowFlags kCallwindowFlags =
    Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowMaximizeButtonHint |
    Qt::WindowMinimizeButtonHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint;
constexpr Qt::WindowFlags kCallwindowLockedFlags = Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint;

// The wide layout's height after a user resize from old (w0, h0) to new (w, h), with the
// floor tile's size (an invalid size: no floor tile). At least 90.
int Callwindow_WideHeightAfterResize(int wideHeight, QSize oldSize, QSize newSize, QSize floorTile);
// Where the selection window goes beside the call window: right, below, left, above, or
// centred in the screen's available geometry.
QPoint Callwindow_SelectionPosition(const QRect &available, const QRect &callwindow, QSize selection);
// Where the sharing indicator goes on a screen's available geometry.
QPoint Callwindow_IndicatorPosition(const QRect &available, int indicatorWidth);

class CallwindowGui : public QWidget {
  Q_OBJECT

 public:
  explicit CallwindowGui(QWidget *parent);
  ~CallwindowGui() override;

  CallwindowAbstractVideo *addVideo(int index, int kind);
  void removeVideo(int index);
  void removeAllVideo();
  CallwindowAbstractVideo *getVideo(int index) const;
  void setIndexFloor(int index) { floorIndex_ = index; }
  int indexFloor() const { return floorIndex_; }
  void setHostPid(int id);
  int hostPid() const { return hostPid_; }
  void setCallPointerMode(int mode, int type, int colour, int size);
  void updateAnnotationText(QString text);
  void saveVideo(int id, QString path);
  void RefreshBrowserLock();
  void constructStates();

  CallwindowStateEngine *stateEngine() const { return engine_; }
  void setProgrammaticResize(int on) { programmaticResize_ = on; }
  int programmaticResize() const { return programmaticResize_; }
  // The size the program gave the window last: the window system may confirm it with a
  // resize of its own (after showing the window), which is not the user's.
  void setRequestedSize(QSize size) { requestedSize_ = size; }
  // True when `event` is a resize the user made: one from the window system, of a window
  // on the screen, to a size the program did not ask for.
  bool isUserResize(const QResizeEvent *event) const;
  int foregroundState() const { return foregroundState_; }
  QTimer *lockPollTimer() const { return lockTimer_; }

  // Any thread.
  void updatePixmap(void *handle, int flag);
  void updateRemotePaintingPointer(void *annotation);
  void updateSubTitles(QString text, QString from, int pid);

 signals:
  void si_updatePixmap(void *handle, int flag);
  void si_updateRemotePaintingPointer(void *annotation);
  void si_updateSubTitles(QString text, QString from, int pid);

 public slots:
  void sl_updatePixmap(void *handle, int flag);
  // Takes a malloc'ed annotations_t whose text is its own malloc'ed copy; both are freed
  // here after the target tile's call (the tile copies what it keeps), also without a target.
  void sl_updateRemotePaintingPointer(void *annotation);
  void sl_updateSubTitles(QString text, QString from, int pid);
  void sl_lockWindowPoll();

 protected:
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  // The tile slot of an index (256 = the floor), or null when the table has no slot for it.
  CallwindowAbstractVideo **slot(int index);
  int slotIndex(int index) const;  // 0..257, or -1
  // The window the browser-lock foreground check looks at.
  virtual QWidget *lockedNativeWindow() { return this; }
  virtual void lockedShareViewerMoved(int, int) {}

 private:
  CallwindowAbstractVideo *floorVideo() const;  // the floor tile if it is a video tile
  CallwindowAbstractVideo *selfView() const { return tiles_[0]; }

  int hostPid_ = -1;
  int floorIndex_ = 0;
  CallwindowStateEngine *engine_ = nullptr;
  CallwindowState *states_[kCallwindowStates] = {};
  CallwindowAbstractVideo *tiles_[258] = {};  // index + 2: -2..255
  int programmaticResize_ = 0;
  QSize requestedSize_;
  int foregroundState_ = 0;
  QTimer *lockTimer_ = nullptr;
};

class Callwindow : public CallwindowGui, public WindowContextInterface {
  Q_OBJECT
  Q_INTERFACES(WindowContextInterface)

 public:
  // emitter is not used: the call state machine connects its emitter to receiver() itself.
  Callwindow(WindowContextEmitter *emitter, QWidget *parent);
  ~Callwindow() override;

  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
  WindowContextReceiver *receiver() const { return receiver_; }
  CallwindowShareWindows *shareWindows() const { return share_.get(); }
  QWidget *selectionWindow() const { return selection_; }

  // The media layer's display callback (any thread); returns 0.
  static int UpdateVideoDisplay(void *window, void *handle, int flag, annotations_t *annotation);
  // The same in the media layer's callback type (OxMediaVideoDisplayCallback), with the
  // window as its context.
  static int VideoDisplayCallback(void *window, OxMediaVideoParams_t *block, int flag, void *annotation);
  // The engine bridge's subtitle callback (any thread): UTF-8 text and speaker name.
  static void UpdateVideoSubtitles(void *window, char *text, char *name, int pid);

 public slots:
  void sl_launchShareClose();

 protected:
  void closeEvent(QCloseEvent *event) override;
  QWidget *lockedNativeWindow() override;
  void lockedShareViewerMoved(int x, int y) override;

 private:
  void placeIndicator();
  void placeSelection();

  WindowContextReceiver *receiver_ = nullptr;
  std::unique_ptr<CallwindowShareWindows> share_;
  QWidget *selection_ = nullptr;
};

// The share viewer: the one window that shows a peer's screen share (or a picture shown as
// a share) with the participants' annotations over it. It places and sizes itself (fit or
// actual size, browser lock, the frame's aspect ratio kept while the user resizes), hands
// the page's pointer and drawing modes to its annotation scene, forwards mouse and keys to
// the sharer while remote control is granted, and writes snapshots.
//
// GUI thread only, except the two static entries st_updateFrame and st_updateDrawingPainter,
// which the share threads and call control call and which only emit queued signals.
#pragma once

#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QScrollArea>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "gui/WindowContextInterface.h"

struct annotations_t;
class AnnotationScene;
class AnnotationView;
class WindowContextReceiver;
class myPushButton;

// What the share module reports for one frame-update signal.
struct SharewindowFrame {
  int status = 0;  // 1/2 first frame (2: a picture loaded here), 3 stopped, 4 next frame, 5/6/7 snapshot
  int sourceWidth = 0;
  int sourceHeight = 0;
  unsigned char *pixels = nullptr;  // 32-bit RGB rows of width * 4 bytes
  int width = 0;
  int height = 0;
};

// What the viewer takes from the share module and the engine. The program fills these at
// start-up; tests put a fake share source here. Unset entries do nothing.
struct SharewindowServices {
  // The frame status of the share `handle` (false: none to show).
  std::function<bool(void *handle, SharewindowFrame *frame)> getFrameStatus;
  // The frame at `pixels` was drawn: the share may refill its buffer.
  std::function<void(void *handle, unsigned char *pixels)> clearFrameStatus;
  // The display size the capture should aim at (actual: the sharer's own size).
  std::function<void(void *handle, int actual, int width, int height)> setCaptureMode;
  // Asks the share for a snapshot; it answers with the frame status 5, 6 or 7.
  std::function<void(void *handle)> saveFrame;
  // Frees the sharer's snapshot copy handed over with status 6.
  std::function<void(unsigned char *pixels)> freeSnapshot;
  // Remote-control input to the sharer (kind, x, y) and the request to start or stop it.
  std::function<int(int kind, int x, int y)> racSend;
  std::function<int(int start)> requestRAC;
  // Sends one annotation record of the local user.
  std::function<void(annotations_t *record)> sendAnnotation;
  // Avatar pictures for the scene's labels (-1 own, 0-15) and their change counts.
  std::function<QImage(int index)> avatar;
  std::function<int(int index)> avatarChangeCount;
  // The user's Pictures folder without the final "/".
  std::function<QString()> picturesFolder;
  // Top-left of the shared screen area; false when no share gives one.
  std::function<bool(int *x, int *y)> sharedCoordinates;
  // Posts a message to the call state machine (unset: through the message engine, on the
  // state-machine ring when `smRing`).
  std::function<void(int message, const void *payload, int length, bool smRing)> postToCallSM;
};
SharewindowServices &Sharewindow_Services();
// Installs the viewer, the selection window, the banner and the desktop pointers as the call
// window's share windows.
void Sharewindow_InstallShareWindows();
void Sharewindow_PostToCallSM(int message, const void *payload, int length, bool smRing);

enum Sharewindow_VideoMode_t { Sharewindow_VideoMode_None = 0, Sharewindow_VideoMode_Fit = 1, Sharewindow_VideoMode_Actual = 2 };

class Sharewindow_Context : public QObject {
  Q_OBJECT

 public:
  explicit Sharewindow_Context(QObject *parent) : QObject(parent) {}

  QSize frameSize{-1, -1};
  QRect userRect;
  uint8_t userPlaced = 0;
  uint8_t userResized = 0;
  Sharewindow_VideoMode_t videoMode = Sharewindow_VideoMode_None;
  void *shareHandle = nullptr;
  int racStatus = 0;
  int pendingKey = -1;
};

class Sharewindow_Video : public QWidget {
  Q_OBJECT

 public:
  Sharewindow_Video(Sharewindow_Context *context, QWidget *parent);
  ~Sharewindow_Video() override;

  // Shows the frame. The pixels are copied: the share refills its buffer once told the
  // frame was drawn, and a repaint may come later.
  Q_INVOKABLE void updatePixmap(unsigned char *pixels, int width, int height);
  void setSharePointerMode(int mode, int type, int colour, int scale);
  void restoreAnnotationMode();
  void UpdateSharePointerModeWithRAC(int status);
  void updateMouseCursorState();
  // Writes the snapshot (id < 0 a file below Pictures, else base64 to the page).
  bool save(int id, QString path, QImage image);

  AnnotationScene *scene() const { return scene_; }
  AnnotationView *view() const { return view_; }
  const QImage &picture() const { return image_; }
  int mode() const { return mode_; }
  int desiredMode() const { return desiredMode_; }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void keyReleaseEvent(QKeyEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  bool forwardMouse(QMouseEvent *event, bool move);
  void sendKey(QKeyEvent *event, bool press);

  QImage image_;
  Sharewindow_Context *context_;
  AnnotationScene *scene_ = nullptr;
  AnnotationView *view_ = nullptr;
  int desiredMode_ = 1;
  int mode_ = 1;
  int drawType_ = -1, drawColour_ = -1, drawScale_ = -1;
  int pointerColour_ = -1, pointerScale_ = -1, pointerType_ = -1;
  QSize lastFrameSize_{-1, -1};
  uint32_t lastMoveTime_ = 0;
};

class Sharewindow_VideoScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  Sharewindow_VideoScrollArea(Sharewindow_Context *context, QWidget *parent);
  ~Sharewindow_VideoScrollArea() override;

  void updateVideoMode();
  // Moves the picture by `delta`, keeping its top-left between (area - picture) and -1.
  void moveVideo(QPoint delta);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  Sharewindow_Context *context_;
  QPoint lastDelta_;
  int dragging_ = 0;
  QPoint lastPos_;
};

class Sharewindow_Mainwindow : public QWidget, public WindowContextInterface {
  Q_OBJECT
  Q_INTERFACES(WindowContextInterface)

 public:
  Sharewindow_Mainwindow();
  ~Sharewindow_Mainwindow() override;

  static Sharewindow_Mainwindow *Instance;

  // Any thread: the share module's frame signal and received annotation records (copied).
  static void st_updateFrame(void *handle);
  static void st_updateDrawingPainter(annotations_t *annotation);
  void updateFrame(void *handle);
  void updateDrawingPainter(void *annotation);

  void LoadRemoteAvatar(int index);
  void updateLockedSizeAndPos(int x, int y);
  void setOxShareHandler(void *handle);
  void setWindowFrameStyle(int frameless);
  void videoResizeEvent(QSize size, bool force);
  void computeMoveAndResize();
  void updateElementsPositions(bool force);

  WindowContextReceiver *receiver() const { return receiver_; }
  Sharewindow_Context *context() const { return context_; }
  Sharewindow_Video *video() const { return video_; }
  Sharewindow_VideoScrollArea *scrollArea() const { return scroll_; }
  myPushButton *button() const { return button_; }

 signals:
  void si_updateFrame(void *OxShareHandler);
  void si_updateDrawingPainter(void *a);

 public slots:
  void sl_updateFrame(void *handle);
  void sl_updateDrawingPainter(void *annotation);
  void sl_setSharePointerMode(int mode, int type, int color, int scale);
  void sl_updateAnnotationText(QString text);
  void sl_changeVideoMode();
  void sl_setVideoMode(Sharewindow_VideoMode_t mode, bool update);
  void sl_setTopMost();
  void sl_setNotTopMost();
  void sl_bringBackOnTop();
  void sl_save(int UniqId, QString FileName);
  void sl_controlRAC(int startnotstop);
  void sl_statusRAC(int status);
  void resizeFinished();

 protected:
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void firstFrame(const SharewindowFrame &frame);
  void stopped();
  void placeAndLayOut(bool force);

  WindowContextReceiver *receiver_;
  Sharewindow_Context *context_;
  myPushButton *button_;
  Sharewindow_VideoScrollArea *scroll_;
  Sharewindow_Video *video_;
  QLabel *buttonBar_;
  QString savePath_;
  int pendingSaveId_ = 0x7FFFFFFF;
  void requestSize(QSize size);
  bool isOwnSize(QSize size) const;
  static constexpr int kOwnSizes = 4;
  QSize ownSizes_[kOwnSizes];  // the sizes the viewer last gave itself
  int ownSizeNext_ = 0;
  bool userResizing_ = false;  // a resize of the user waits for its end
  QPixmap *pixmaps_[8] = {};
  QTimer *resizeTimer_;
};

// The placement rule alone: the viewer's rectangle for a frame on an available area.
struct SharewindowPlacementInput {
  QRect available;  // the screen's available geometry
  QSize frameSize;
  QRect userRect;
  bool userPlaced = false;
  bool userResized = false;
  int videoMode = 0;
};
QRect Sharewindow_ComputeRect(const SharewindowPlacementInput &in);
// The remote-control kind of a mouse button state: 11 left, 12 right, 0 none; both buttons
// held are sent as the left button (13 would read as the wheel at the sharer).
int Sharewindow_ButtonKind(Qt::MouseButtons buttons);

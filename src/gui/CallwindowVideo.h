// The tiles of the call window: one child widget per participant. A video tile shows the
// decoded picture with the annotation layer and the subtitles on top; a no-video tile shows
// the participant's avatar and name on grey. The call window creates the "...Titled" classes
// and hands them frames, annotations and subtitles; each tile takes its geometry, name and
// avatar from the window data context by itself, for its own participant index.
//
// GUI thread only: pictures arrive as pixel buffers or QImages already on this thread.
#pragma once

#include <QImage>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>

#include "gui/WindowContextInterface.h"

struct annotations_t;
class AnnotationScene;
class AnnotationView;

// What the tiles take from the rest of the client. The GUI manager and the engine bridge
// fill these at start-up; unset entries leave the tiles without avatars, send nothing and
// log once per call.
struct CallwindowTileServices {
  // The avatar picture of participant index (-1 own, 0-15), built as a QImage off the GUI
  // thread; the tile turns it into a pixmap itself.
  std::function<QImage(int index)> avatar;
  // How often the avatar of index was built; a tile redraws when the count moved.
  std::function<int(int index)> avatarChangeCount;
  // Sends one annotation record to the peers (the engine's annotation send).
  std::function<void(annotations_t *record)> sendAnnotation;
  // The user's Pictures folder, without the final "/" (empty: none known).
  std::function<QString()> picturesFolder;
};
CallwindowTileServices &CallwindowTiles_Services();

class CallwindowAbstractVideo : public QWidget, public WindowContextInterface {
  Q_OBJECT
  Q_INTERFACES(WindowContextInterface)

 public:
  explicit CallwindowAbstractVideo(QWidget *parent);

  // 32-bit RGB pixels (QImage::Format_RGB32, rows of width * 4 bytes); copied at once.
  virtual void updatePixmap(uchar *pixels, int width, int height) = 0;
  virtual void updateRemoteDrawingPainter(annotations_t *annotation) = 0;
  virtual void setCallPointerMode(int mode, int parameter, int colour, int size) = 0;
  virtual void updateAnnotationText(QString &text) = 0;
  virtual void disableAnnotations() = 0;
  virtual void setSubtitles(QString text, QString from, int pid, int whole) = 0;
  virtual void refreshCursorStatus() = 0;

  void setVideoSize(QSize size);
  void setVideoPos(QPoint pos);
};

class CallwindowVideo : public CallwindowAbstractVideo {
  Q_OBJECT

 public:
  explicit CallwindowVideo(QWidget *parent);
  ~CallwindowVideo() override;

  void updatePixmap(uchar *pixels, int width, int height) override;
  // The same for a picture handed over by a queued signal.
  void updateImage(const QImage &picture);
  void updateRemoteDrawingPainter(annotations_t *annotation) override;
  void setCallPointerMode(int mode, int parameter, int colour, int size) override;
  void updateAnnotationText(QString &text) override;
  void disableAnnotations() override;
  void setSubtitles(QString text, QString from, int pid, int whole) override;
  void refreshCursorStatus() override;
  void enableAnnotations();
  // Fills the annotation layer from the page's stored annotation scene, when there is one.
  void loadStoredAnnotations();

  // Saves the tile's picture, with its annotations, as a JPEG: a negative id to a file
  // below the Pictures folder, 0 or more to the page. Returns false when nothing was
  // written or posted (no tile, a refused path, a failed write).
  static bool st_save(CallwindowVideo *tile, int id, QString path);

  const QImage &picture() const { return image; }
  AnnotationScene *annotationScene() const { return scene; }
  AnnotationView *annotationView() const { return view; }
  QLabel *subtitleLabel() const { return subtitles; }
  const QList<QString> &subtitleList() const { return subtitleLines; }

 public slots:
  void sl_clearSub();

 protected:
  void leaveEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void refreshSubtitles();
  void layoutAnnotations(int W, int H);

 private:
  QImage image;
  AnnotationScene *scene = nullptr;
  AnnotationView *view = nullptr;
  QLabel *subtitles = nullptr;
  QList<QString> subtitleLines;  // pairs: colour tag, then one line
  int subtitleFontSize = 0;
  int interim = 0;
};

class CallwindowVideoIndexed : public CallwindowVideo {
  Q_OBJECT

 public:
  CallwindowVideoIndexed(int index, QWidget *parent);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
  int participantIndex() const { return index; }

 protected:
  int index;
};

class CallwindowVideoTitled : public CallwindowVideoIndexed {
  Q_OBJECT

 public:
  CallwindowVideoTitled(int index, QWidget *parent);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
};

// The self view (index -2); the page can switch its painting off.
class CallwindowVideoButtonTitled : public CallwindowVideoTitled {
  Q_OBJECT

 public:
  CallwindowVideoButtonTitled(int index, QWidget *parent);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
  bool painting() const { return paintingOn; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  bool paintingOn = true;
};

class CallwindowNoVideo : public CallwindowAbstractVideo {
  Q_OBJECT

 public:
  explicit CallwindowNoVideo(QWidget *parent);

  void updatePixmap(uchar *, int, int) override {}
  void updateRemoteDrawingPainter(annotations_t *) override {}
  void setCallPointerMode(int, int, int, int) override {}
  void updateAnnotationText(QString &) override {}
  void disableAnnotations() override {}
  void setSubtitles(QString, QString, int, int) override {}
  void refreshCursorStatus() override {}

  void setDisplayname(QString name);
  void setAvatar(int index);
  void NoVideoUpdate();
  const QString &displayname() const { return displayName; }

  QLabel *nameLabel() const { return name; }
  QLabel *avatarLabel() const { return avatar; }
  int avatarHeight() const { return avatarSide; }

 protected:
  void resizeEvent(QResizeEvent *event) override;
  // A tile starts with its own participant's avatar, whatever its change count.
  void startWithAvatar(int index);
  int avatarIndexShown() const { return avatarIndex; }

 private:
  QLabel *name = nullptr;
  QString displayName;
  QLabel *avatar = nullptr;
  int avatarIndex = 0;
  int avatarCountShown = 0;
  int avatarSide = 0;  // height of the avatar picture of the last layout
};

class CallwindowNoVideoIndexed : public CallwindowNoVideo {
  Q_OBJECT

 public:
  CallwindowNoVideoIndexed(int index, QWidget *parent);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
  int participantIndex() const { return index; }
  int shownAvatarIndex() const { return avatarIndexShown(); }

 protected:
  int index;
};

class CallwindowNoVideoTitled : public CallwindowNoVideoIndexed {
  Q_OBJECT

 public:
  CallwindowNoVideoTitled(int index, QWidget *parent);
  void setDataContext(WindowInfoType_t type, QList<QVariant> values) override;
};

// The annotation layer a video tile carries: a scene of annotation items and a transparent
// view over the picture. The annotation tools, remote items and pointers come with the
// annotation module; until then these classes keep the geometry the tiles set, hold the
// items others add, and log each request they cannot serve yet.
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QString>

struct annotations_t;

class AnnotationScene : public QGraphicsScene {
  Q_OBJECT

 public:
  AnnotationScene(QObject *parent, int fadeLines);

  void setAvatarLabels(int on) { avatarLabels = on; }
  void MouseLeft();
  void ManageRemoteItem(annotations_t *annotation);
  void UpdateText(QString &text);
  void SetAnnotationMode(int mode, int parameter, int colour, int size);
  void ClearAll();
  void LoadRemoteAvatar(int index);
  void HidePointers();
  void ShowPointers();
  // True while the scene shows the pointer instead of the mouse cursor.
  bool pointerModeActive() const { return pointerActive; }

  // Size of the picture the annotation coordinates refer to.
  int pictureWidth = 640;
  int pictureHeight = 360;
  int fadeLines = 0;
  int avatarLabels = 0;
  // How often the pointers were hidden and shown again (a snapshot pairs them).
  int pointersHidden = 0;

 private:
  bool pointerActive = false;
};

class AnnotationView : public QGraphicsView {
  Q_OBJECT

 public:
  AnnotationView(QGraphicsScene *scene, QWidget *parent);
};

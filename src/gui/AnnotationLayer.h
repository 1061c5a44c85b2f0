// The annotation layer over a picture: a scene holding the local user's items and pointer
// and those of up to 16 peers, and the transparent view the host shows it through.
//
// The scene works in scene units: the picture's longer side is 640 (the host sets
// pictureWidth and pictureHeight on every resize and scales the view). Positions travel in
// thousandths of the picture as annotations_t records: the local user's actions go out
// through `send`, the peers' records come in through ManageRemoteItem. GUI thread only.
//
// Scene snapshot read by Load (little-endian, positions in thousandths):
//   0  i32  number of record bytes that follow
//   records, each: i32 item id, u8 kind (2 line, 3 stamp, 4 text; any other ends the
//   snapshot), u8 source (0-15, 255 own), u32 colour, i16 x, i16 y, then
//     line:  2 unread bytes, i16 point count n, n x (i16 x, i16 y)       18 + 4n bytes
//     stamp: i16 scale percent, i16 stamp index, i16 rotation degrees   20 bytes
//     text:  i16 text size, i16 box centre x, i16 box centre y, UTF-8 text, NUL
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "gui/AnnotationText.h"

class QGraphicsItem;
class QGraphicsPixmapItem;
class HighLightBox;

// Whether the local video is paused (a peer's line then stays opaque); unset: never.
extern bool (*AnnotationScene_VideoPaused)();

// Slot kinds.
constexpr uint8_t kAnnotationEmpty = 0;
constexpr uint8_t kAnnotationLine = 2;
constexpr uint8_t kAnnotationStamp = 3;
constexpr uint8_t kAnnotationText = 4;
constexpr uint8_t kAnnotationStraightLine = 10;

constexpr int kAnnotationSources = 16;
constexpr int kAnnotationSlots = 512;  // ids 1-511; slot 0 unused

struct UndoAction_t {
  int type = 0;  // 0 nothing, 2 deleted, 8 moved, 64 recoloured
  int itemId = 0;
  uint32_t previousColour = 0;
  QPoint previousPosition;
  int16_t previousThousandths[2] = {0, 0};
};

class AnnotationScene : public QGraphicsScene {
  Q_OBJECT

 public:
  AnnotationScene(QObject *parent, int fadeLines);
  ~AnnotationScene() override;

  // Where records of the local user's actions go; unset: nothing is sent.
  std::function<void(annotations_t *record)> send;
  // Avatar pictures (-1 own, 0-15) and how often each was rebuilt; unset: no labels.
  std::function<QImage(int index)> avatarImage;
  std::function<int(int index)> avatarChangeCount;

  void setAvatarLabels(int on) { avatarLabels = on; }
  void SetAnnotationMode(int mode, int parameter, int colour, int size);
  void UpdateText(QString &text);
  void UpdateColor(QGraphicsItem *item, int kind, uint32_t colour);
  void ManageRemoteItem(annotations_t *annotation);
  void LoadRemoteAvatar(int index);
  // Replaces the items by a snapshot's; never reads past `available` bytes.
  void Load(const unsigned char *snapshot, int available);
  void ClearAll();
  void Undo();
  void MouseLeft();
  void HidePointers();
  void ShowPointers();
  void MoveLocalPointer(QPointF point);
  void SetHLB(QGraphicsItem *item);
  void RemoveHLB();
  void RemoveObject(int id, int withUndo);
  void setUndo(const UndoAction_t *action);

  // True while the scene shows the pointer instead of the mouse cursor.
  bool pointerModeActive() const { return mode == 1; }
  // The peer edits annotations (moves, scales, selects): bit 0x04 of its capabilities.
  static bool PeerEdits();

  // Builds and sends a record (source is filled in by the send path).
  void Send(annotations_t &record);
  // Scene point <-> thousandths of the picture.
  int16_t thousandthX(double x, bool round) const;
  int16_t thousandthY(double y, bool round) const;
  QPoint fromThousandths(int x, int y) const;

  struct OwnSlot {
    uint8_t kind = 0;
    uint8_t deleted = 0;
    QGraphicsItem *item = nullptr;
  };
  struct RemoteSlot {
    uint8_t kind = 0;
    QGraphicsItem *item = nullptr;
  };
  struct Label {
    QGraphicsPixmapItem *item = nullptr;
    int count = 0;
    QPoint offset;
  };

  int mode = 0;
  int currentItem = -1;
  int stampChoice = 1;
  uint32_t drawColour = 0;
  uint32_t contrastColour = 0x101010;
  int textSize = 2;
  uint32_t pointerColour = 0;
  int pointerScale = 100;
  int pointerStamp = 0;
  QString pendingText;
  int editedTextItem = -1;
  bool ownPointerShown = false;
  QGraphicsItem *ownPointer = nullptr;
  std::vector<OwnSlot> ownSlots;
  struct RemotePointer {
    bool present = false;
    QGraphicsItem *item = nullptr;
  };
  RemotePointer remotePointers[kAnnotationSources];
  std::vector<RemoteSlot> remoteSlots;  // source * kAnnotationSlots + id
  Label ownLabel;
  Label remoteLabels[kAnnotationSources];
  HighLightBox *selection = nullptr;
  int nextOwnId = 1;
  uint32_t lastSendTime = 0;
  int16_t lastPointerPosition[2] = {1000, 1000};
  int pictureWidth = 640;
  int pictureHeight = 360;
  UndoAction_t undo;
  int keysEnabled = 1;
  int fadeLines = 0;
  int avatarLabels = 0;
  int pixmapPointers = 0;
  // How deep the pointers are hidden (a snapshot hides and shows them in pairs).
  int pointersHidden = 0;

  OwnSlot *ownSlot(int id);
  RemoteSlot *remoteSlot(int source, int id);
  // The own slot an item sits in (0: none).
  int ownIdOf(const QGraphicsItem *item) const;

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent *event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;

 private:
  void pointerStep(QPointF at);
  void placeOwnPointer(QPointF at);
  QGraphicsItem *makePointer(int stamp, uint32_t colour, int scalePercent, bool own);
  void deleteOwnItem(int id);
  void sendItem(int id);
  void deleteSelected();
  void raiseOwnIds(int id);
  void placeLabel(Label &label, QGraphicsItem *pointer, QPointF at);
  void computeLabelOffset(Label &label, QGraphicsItem *pointer);
  uint32_t itemColour(QGraphicsItem *item, int kind) const;
};

class AnnotationView : public QGraphicsView {
  Q_OBJECT

 public:
  AnnotationView(QGraphicsScene *scene, QWidget *parent);
  ~AnnotationView() override;

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
};

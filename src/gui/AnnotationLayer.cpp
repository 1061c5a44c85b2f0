/*
 * Turns the local user's mouse and keys into annotation items and into records for the `send`
 * callback, and builds the peers' items from their records or from a snapshot. A press creates an
 * item in the next own slot, moves shape it and the release ends it, with `currentItem` carrying
 * the slot id between them. Own items are stored by id, peers' items by source and id; mouse, keys
 * and mode changes share one selection frame and one undo step. Positions leave as thousandths of
 * the picture and become scene units again on arrival.
 */
#include "gui/AnnotationLayer.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "gui/AnnotationItems.h"
#include "gui/AnnotationStamps.h"
#include "vuda/internal/engine_clock.h"

// While this is null the video counts as running, so peers' lines may fade.
bool (*AnnotationScene_VideoPaused)() = nullptr;

namespace {

// Clamping comes before the narrowing: a point far off the picture ends at 32767 or -32768 instead
// of wrapping round to a value that looks like a place on it.
int16_t Saturate16(long long v) { return static_cast<int16_t>(std::clamp<long long>(v, INT16_MIN, INT16_MAX)); }

QPoint RoundedPoint(QPointF p) { return QPoint(AnnotationRound(p.x()), AnnotationRound(p.y())); }

// Line items and SVG items share no base below QGraphicsItem, so this test has to decide which
// static_cast is valid before an item pointer is used.
bool IsLine(uint8_t kind) { return kind == kAnnotationLine || kind == kAnnotationStraightLine; }

// Low byte first, and the sign is kept: E8 03 gives 1000, FF FF gives -1.
int16_t ReadI16(const unsigned char *p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
int32_t ReadI32(const unsigned char *p) {
  // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more is not
  // shifted into the sign bit of an int.
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// What a removed item leaves behind: no selection or edit pointing at it.
void Forget(QGraphicsItem *item) {
  // Only takes the item out of the scene; the memory stays with the caller, which either deletes
  // the item or keeps it for undo. An item already outside is left alone.
  if (item != nullptr && item->scene() != nullptr) item->scene()->removeItem(item);
}

// A record of own item `id` at `anchor`; false when the anchor lies off the picture, where
// the item is not sent.
bool PlaceAt(const AnnotationScene &scene, annotations_t &r, int id, QPointF anchor) {
  r.itemId = static_cast<uint16_t>(id);
  r.x = scene.thousandthX(anchor.x(), false);
  r.y = scene.thousandthY(anchor.y(), false);
  // With a picture 640 wide, x = 639 gives 998 and passes, x = 640 gives 1000 and is refused. The
  // flags are left for the caller to set.
  return r.x < 1000 && r.y < 1000;
}

// Sends every point of an own line, in its colour; the last point's record (empty for a
// line without points).
annotations_t SendLinePoints(AnnotationScene &scene, int id, const LineAnnotationItem &line) {
  annotations_t r{};
  for (int k = 0; k < line.pointCount; ++k) {
    r = annotations_t{};
    r.itemId = static_cast<uint16_t>(id);
    r.flags = ANNOTATION_LINEPOINT | ANNOTATION_COLOUR;
    // These are the stored points without the item's own offset, so a line that has been dragged
    // also needs a position record afterwards, as in sendItem().
    r.x = scene.thousandthX(line.points[static_cast<size_t>(k)].x(), false);
    r.y = scene.thousandthY(line.points[static_cast<size_t>(k)].y(), false);
    r.colour = line.colour;
    scene.Send(r);
  }
  return r;
}

}  // namespace

AnnotationScene::AnnotationScene(QObject *parent, int fade)
    : QGraphicsScene(parent),
      ownSlots(kAnnotationSlots),
      remoteSlots(static_cast<size_t>(kAnnotationSources) * kAnnotationSlots),
      fadeLines(fade) {
  mode = GlobalParams.callPointerMode.mode;
  drawColour = GlobalParams.currentAnnotationColour;
  // The pointer's look comes from one of two settings. In the first, size counts in steps of 8
  // percent, so 10 becomes 80; in the second, 100 is the value makePointer() takes as the natural
  // size of an own pointer.
  if (PeerEdits()) {
    pointerStamp = GlobalParams.callPointerMode.type;
    pointerColour = static_cast<uint32_t>(GlobalParams.callPointerMode.colour);
    pointerScale = GlobalParams.callPointerMode.size * 8;
  } else {
    pointerStamp = 0;
    pointerColour = GlobalParams.annotationColour;
    pointerScale = 100;
  }
  lastSendTime = CurrentTimeMs();
}

AnnotationScene::~AnnotationScene() {
  // Items kept for undo are out of the scene: the scene's own clean-up misses them.
  RemoveHLB();
  // The scene() test leaves out items still in the scene, which the base class deletes itself;
  // without it they would be deleted twice.
  for (OwnSlot &slot : ownSlots)
    if (slot.deleted && slot.item != nullptr && slot.item->scene() == nullptr) delete slot.item;
}

bool AnnotationScene::PeerEdits() {
  // Read anew on each call, so the answer can change between the press and the release of one
  // drawing.
  return (std::atomic_ref<uint8_t>(GlobalParams.annotationFlags).load(std::memory_order_relaxed) & 0x04) != 0;
}

void AnnotationScene::Send(annotations_t &record) {
  // Without a callback the record is dropped. The record is the caller's local variable and its
  // text often points into a local QByteArray, so both are valid only during the call.
  if (send) send(&record);
}

int16_t AnnotationScene::thousandthX(double x, bool round) const {
  // At least 1, so a picture size not set yet cannot cause a division by zero.
  const int w = std::max(1, pictureWidth);
  // The two ways can differ by one: at width 640, x = 100.6 gives 157 here, while the line below
  // first cuts it to 100 and gives 156.
  if (round) return Saturate16(std::lround(x * 1000.0 / w));
  return Saturate16(static_cast<long long>(x) * 1000 / w);
}

int16_t AnnotationScene::thousandthY(double y, bool round) const {
  const int h = std::max(1, pictureHeight);
  if (round) return Saturate16(std::lround(y * 1000.0 / h));
  return Saturate16(static_cast<long long>(y) * 1000 / h);
}

QPoint AnnotationScene::fromThousandths(int x, int y) const {
  // Multiplying first keeps the precision: 500 at width 640 is 320000 / 1000 = 320. The division
  // cuts off the rest, so a trip out and back can lose a unit: 101 leaves as 157 and returns as
  // 100.
  return QPoint(x * pictureWidth / 1000, y * pictureHeight / 1000);
}

AnnotationScene::OwnSlot *AnnotationScene::ownSlot(int id) {
  // Id 0 is no item, and `currentItem` and `editedTextItem` hold -1 for none. All of these give
  // null, which callers use as the test for "nothing there".
  if (id <= 0 || id >= kAnnotationSlots) return nullptr;
  return &ownSlots[static_cast<size_t>(id)];
}

AnnotationScene::RemoteSlot *AnnotationScene::remoteSlot(int source, int id) {
  if (source < 0 || source >= kAnnotationSources || id <= 0 || id >= kAnnotationSlots) return nullptr;
  // One flat table, a run of kAnnotationSlots entries for each source. Slot 0 of each run stays
  // unused, because ids start at 1.
  return &remoteSlots[static_cast<size_t>(source) * kAnnotationSlots + static_cast<size_t>(id)];
}

int AnnotationScene::ownIdOf(const QGraphicsItem *item) const {
  // Empty slots hold null too, so without this test a null item would match the first empty slot.
  if (item == nullptr) return 0;
  for (int id = 1; id < kAnnotationSlots; ++id)
    if (ownSlots[static_cast<size_t>(id)].item == item) return id;
  return 0;
}

// Moves `nextOwnId` past an id in use and never back: with 3 as the next id, a record for 7 makes
// it 8 and a record for 1 leaves it at 3.
void AnnotationScene::raiseOwnIds(int id) {
  // A record's id never takes the last own ids away from the local user.
  nextOwnId = std::max(nextOwnId, std::min(id + 1, kAnnotationSlots - 1));
}

// `kind` has to be the one stored with the item, since it alone chooses the cast.
uint32_t AnnotationScene::itemColour(QGraphicsItem *item, int kind) const {
  if (IsLine(static_cast<uint8_t>(kind))) return static_cast<LineAnnotationItem *>(item)->colour;
  return static_cast<SvgAnnotationItem *>(item)->colour;
}

// ---- modes and texts

void AnnotationScene::SetAnnotationMode(int m, int parameter, int colour, int size) {
  // Cases 1, 5 and 6 end here whatever PeerEdits() says. Cases 7, 8 and 9 end here in only one
  // state of that flag and otherwise go on as plain modes. In the common part below, -1 leaves a
  // setting as it is.
  switch (m) {
    case 1:
    case 5:
      // pointerStep() reads these values when it creates a pointer or first announces it, so a
      // pointer already on screen keeps its look until it is made again.
      if (parameter != -1) pointerStamp = parameter;
      if (colour != -1) pointerColour = static_cast<uint32_t>(colour);
      if (size != -1) pointerScale = size * 8;
      if (m == 1) mode = 1;
      return;
    case 6:
      deleteSelected();
      return;
    case 7:
      if (PeerEdits()) {
        RemoveHLB();
        return;
      }
      break;
    case 8:
      if (PeerEdits()) {
        Undo();
        return;
      }
      break;
    case 9:
      if (!PeerEdits()) {
        drawColour = static_cast<uint32_t>(colour);
        pointerColour = static_cast<uint32_t>(colour);
        return;
      }
      break;
    default:
      break;
  }
  if (m != -1) mode = m;
  if (parameter != -1) stampChoice = parameter;
  // Taken before `drawColour` is overwritten, for the undo step at the end.
  const uint32_t former = drawColour;
  bool colourChanged = false, sizeChanged = false;
  if (colour != -1) {
    colourChanged = static_cast<uint32_t>(colour) != drawColour;
    drawColour = static_cast<uint32_t>(colour);
    contrastColour = Annotation_Contrast(drawColour);
  }
  if (m == 4 && size != -1) {
    sizeChanged = size != textSize;
    textSize = size;
  }
  // Mode numbers and item kinds are compared directly: the selected item follows the change only
  // when the mode being set has the number of its kind. Otherwise just the settings for later
  // drawings change.
  if (selection == nullptr || selection->kind != m) return;
  // A size change goes first and excludes the colour branch; it sends a full text record and
  // leaves the undo step as it was.
  if (m == 4 && sizeChanged) {
    QString text = pendingText;
    UpdateText(text);
  } else if (colourChanged) {
    const int id = selection->itemId;
    UpdateColor(selection->item, selection->kind, drawColour);
    annotations_t r{};
    r.itemId = static_cast<uint16_t>(id);
    r.flags = ANNOTATION_COLOUR;
    r.colour = drawColour;
    Send(r);
    // There is one undo step, so this replaces whatever could be undone before.
    undo = UndoAction_t{};
    undo.type = 64;
    undo.itemId = id;
    undo.previousColour = former;
  }
}

void AnnotationScene::UpdateText(QString &text) {
  // Kept even when no text is being edited, because the next callout is created with it in
  // mousePressEvent().
  pendingText = text;
  OwnSlot *slot = ownSlot(editedTextItem);
  if (slot == nullptr || slot->kind != kAnnotationText || slot->item == nullptr) return;
  auto *item = static_cast<TextAnnotationItem *>(slot->item);
  // The item takes an unsigned size, so a negative value is raised to 0 instead of turning into a
  // huge one.
  item->UpdateText(text, static_cast<unsigned>(std::max(0, textSize)));
  // Has to live until Send() returns, since the record's text points into its buffer.
  const QByteArray utf8 = text.toUtf8();
  annotations_t r{};
  r.itemId = static_cast<uint16_t>(editedTextItem);
  r.flags = ANNOTATION_TEXT | ANNOTATION_POSITION | ANNOTATION_SCALE | ANNOTATION_COLOUR;
  r.x = thousandthX(item->anchor.x(), false);
  r.y = thousandthY(item->anchor.y(), false);
  r.boxX = thousandthX(item->boxCentre.x(), false);
  r.boxY = thousandthY(item->boxCentre.y(), false);
  r.scale = static_cast<uint16_t>(textSize);
  r.colour = drawColour;
  r.text = const_cast<char *>(utf8.constData());
  Send(r);
}

// Changes the item only and sends nothing. That lets ManageRemoteItem() use it for a peer's record
// without echoing the change; local callers send their own record.
void AnnotationScene::UpdateColor(QGraphicsItem *item, int kind, uint32_t colour) {
  if (item == nullptr) return;
  if (IsLine(static_cast<uint8_t>(kind)))
    static_cast<LineAnnotationItem *>(item)->UpdateColor(colour);
  else if (kind == kAnnotationStamp || kind == kAnnotationText)
    static_cast<SvgAnnotationItem *>(item)->UpdateColor(colour);  // texts re-render with their contrast
}

// ---- selection, deletion, undo

void AnnotationScene::SetHLB(QGraphicsItem *item) {
  // One frame at a time: while something is selected further calls are ignored, so the old frame
  // has to go through RemoveHLB() before another item can be selected.
  if (!PeerEdits() || selection != nullptr || item == nullptr) return;
  int id = 0;
  for (int i = 1; i < nextOwnId && i < kAnnotationSlots; ++i)
    if (ownSlots[static_cast<size_t>(i)].item == item) {
      id = i;
      break;
    }
  // An item not found among the ids given out so far is taken to sit in the next slot, and the
  // kind is read from there.
  if (id == 0) id = nextOwnId;
  const OwnSlot *slot = ownSlot(id);
  const int kind = slot != nullptr ? slot->kind : 0;
  selection = new HighLightBox(item, kind, id);
  addItem(selection);
  // From here on UpdateText() changes this callout. RemoveHLB() does not reset it, so the text can
  // still be edited after the frame has gone.
  if (kind == kAnnotationText) editedTextItem = id;
}

void AnnotationScene::RemoveHLB() {
  if (selection == nullptr) return;
  HighLightBox *box = selection;
  // Cleared before the removal, so nothing called by the scene meanwhile can reach a frame about
  // to be deleted. The framed item itself stays.
  selection = nullptr;
  Forget(box);
  delete box;
}

void AnnotationScene::RemoveObject(int id, int withUndo) {
  annotations_t r{};
  r.itemId = static_cast<uint16_t>(id);
  r.flags = ANNOTATION_DELETE;
  Send(r);
  if (editedTextItem == id) editedTextItem = -1;
  if (OwnSlot *slot = ownSlot(id); slot != nullptr && slot->item != nullptr) {
    // Taken out of the scene but not deleted: the slot keeps the pointer so that Undo() can put
    // the item back. It is freed when the slot is reused, on ClearAll() or by the destructor.
    Forget(slot->item);
    slot->deleted = 1;
  }
  // Without undo the previous undo step stays in place.
  if (withUndo) {
    undo = UndoAction_t{};
    undo.type = 2;
    undo.itemId = id;
  }
  RemoveHLB();
}

void AnnotationScene::deleteSelected() {
  if (selection != nullptr) RemoveObject(selection->itemId, 1);
}

// Null empties the step; Undo() does nothing for type 0.
void AnnotationScene::setUndo(const UndoAction_t *action) { undo = action != nullptr ? *action : UndoAction_t{}; }

void AnnotationScene::sendItem(int id) {
  OwnSlot *slot = ownSlot(id);
  if (slot == nullptr || slot->item == nullptr) return;
  if (IsLine(slot->kind)) {
    auto *line = static_cast<LineAnnotationItem *>(slot->item);
    // The points go first because a position record for an unknown item is ignored on arrival. A
    // line drawn from (100, 50) and dragged by (20, 0) is sent with its first point at (100, 50),
    // then positioned at (120, 50), both converted to thousandths.
    SendLinePoints(*this, id, *line);
    annotations_t p{};
    p.itemId = static_cast<uint16_t>(id);
    p.flags = ANNOTATION_POSITION;
    p.x = thousandthX(line->firstPointNow().x(), true);
    p.y = thousandthY(line->firstPointNow().y(), true);
    Send(p);
  } else if (slot->kind == kAnnotationStamp) {
    auto *stamp = static_cast<SvgAnnotationItem *>(slot->item);
    annotations_t r{};
    // A stamp whose anchor fails the test stays visible here but is not sent.
    if (!PlaceAt(*this, r, id, stamp->anchor)) return;
    r.flags = ANNOTATION_NEWSTAMP | ANNOTATION_POSITION | ANNOTATION_COLOUR;
    // A stamp whose entry was empty still names the stamp asked for.
    r.stampIndex = static_cast<uint8_t>(stamp->stampIndex >= 0 ? stamp->stampIndex : std::clamp(stampChoice, 0, 255));
    r.colour = stamp->colour;
    // Without these flags the scale stays 0, which ManageRemoteItem() reads as 0.5, the scale a
    // new stamp gets on the press.
    if (PeerEdits()) {
      r.flags |= ANNOTATION_SCALE | ANNOTATION_ROTATION;
      int rotation = AnnotationRound(stamp->rotation());
      // The field is unsigned, so -90 degrees travels as 270.
      if (rotation < 0) rotation += 360;
      r.rotation = static_cast<uint16_t>(rotation);
      r.scale = static_cast<uint16_t>(AnnotationRound(stamp->scale() * 100));
    }
    Send(r);
  } else if (slot->kind == kAnnotationText) {
    auto *text = static_cast<TextAnnotationItem *>(slot->item);
    annotations_t r{};
    if (!PlaceAt(*this, r, id, text->anchor)) return;
    r.flags = ANNOTATION_TEXT | ANNOTATION_POSITION | ANNOTATION_COLOUR;
    r.boxX = thousandthX(text->boxCentre.x(), false);
    r.boxY = thousandthY(text->boxCentre.y(), false);
    r.colour = text->colour;
    const QByteArray utf8 = text->text.toUtf8();
    r.text = const_cast<char *>(utf8.constData());
    Send(r);
  }
}

void AnnotationScene::Undo() {
  OwnSlot *slot = ownSlot(undo.itemId);
  if (undo.type == 0 || slot == nullptr || slot->item == nullptr) return;
  const int id = undo.itemId;
  switch (undo.type) {
    case 2:
      // The peers were told to delete the item, so sendItem() has to describe it from scratch
      // after it is back in the scene.
      if (slot->item->scene() == nullptr) addItem(slot->item);
      slot->deleted = 0;
      sendItem(id);
      break;
    case 64: {
      UpdateColor(slot->item, slot->kind, undo.previousColour);
      annotations_t r{};
      r.itemId = static_cast<uint16_t>(id);
      r.flags = ANNOTATION_COLOUR;
      r.colour = undo.previousColour;
      Send(r);
      break;
    }
    case 8: {
      if (IsLine(slot->kind)) {
        auto *line = static_cast<LineAnnotationItem *>(slot->item);
        // For a line the stored position is the item's offset; for stamps and texts it is the
        // anchor. `moveReference` is then set to where the first point is drawn now.
        line->setPos(undo.previousPosition);
        line->moveReference = RoundedPoint(line->firstPointNow());
      } else if (slot->kind == kAnnotationStamp) {
        static_cast<SvgAnnotationItem *>(slot->item)->placeAt(undo.previousPosition);
      } else if (slot->kind == kAnnotationText) {
        static_cast<TextAnnotationItem *>(slot->item)->move(undo.previousPosition);
      }
      if (selection != nullptr) selection->FollowItem();
      annotations_t r{};
      r.itemId = static_cast<uint16_t>(id);
      r.flags = ANNOTATION_POSITION;
      // The stored thousandths are sent as they are, not worked out again from scene units, which
      // avoids a second rounding.
      r.x = undo.previousThousandths[0];
      r.y = undo.previousThousandths[1];
      Send(r);
      break;
    }
    default:
      break;
  }
  // A second undo in a row finds type 0 and does nothing.
  undo = UndoAction_t{};
}

void AnnotationScene::ClearAll() {
  // The labels outlive a clear; everything else goes, kept-for-undo items included.
  Forget(ownLabel.item);
  // clear() deletes every item still in the scene, so the labels have to be out before it runs and
  // are added back, hidden, afterwards.
  for (Label &label : remoteLabels) Forget(label.item);
  selection = nullptr;  // in the scene: cleared with it
  for (OwnSlot &slot : ownSlots) {
    // Such an item is out of clear()'s reach and the slot holds its pointer, so it has to be freed
    // before the slot is emptied. `nextOwnId` is not set back, so ids used before a clear are not
    // given out again.
    if (slot.deleted && slot.item != nullptr && slot.item->scene() == nullptr) delete slot.item;
    slot = OwnSlot{};
  }
  for (RemoteSlot &slot : remoteSlots) slot = RemoteSlot{};
  for (RemotePointer &p : remotePointers) p = RemotePointer{};
  ownPointer = nullptr;
  ownPointerShown = false;
  clear();
  currentItem = -1;
  editedTextItem = -1;
  // 1000 marks a pointer not announced yet, which makes pointerStep() send the look along with the
  // next position.
  lastPointerPosition[0] = lastPointerPosition[1] = 1000;
  lastSendTime = CurrentTimeMs();
  undo = UndoAction_t{};
  if (ownLabel.item != nullptr) {
    addItem(ownLabel.item);
    ownLabel.item->hide();
  }
  for (Label &label : remoteLabels)
    if (label.item != nullptr) {
      addItem(label.item);
      label.item->hide();
    }
}

// ---- pointers

QGraphicsItem *AnnotationScene::makePointer(int stamp, uint32_t colour, int scalePercent, bool own) {
  if (pixmapPointers != 0) {
    auto *pointer = new QGraphicsPixmapItem(QPixmap(QStringLiteral(":/rezuzuz/DragAndDrop/BluePointer.png")));
    const QList<QGraphicsView *> list = views();
    const int viewWidth = list.isEmpty() ? 0 : list.first()->width();
    // Offsets the view's stretch where the picture fills the view: a picture 640 wide in a view of
    // 1280 pixels gives scale 0.5. Without a view the scale stays 1.
    if (viewWidth > 0) pointer->setScale(double(pictureWidth) / viewWidth);
    pointer->setZValue(1000);
    addItem(pointer);
    return pointer;
  }
  // An unknown stamp number falls back to 0, since the number of a peer's pointer comes straight
  // from its record.
  if (stamp < 0 || stamp >= kStampCount) stamp = 0;
  auto *pointer = new SvgPointerItem(stamp, colour);
  // "Natural size" is written as 100 for the own pointer and as 0 in a peer's record, which has no
  // scale unless the sender set one. It gives 1 for a picture 640 wide and about 1.78 for one 360
  // wide; otherwise 80 means 0.8.
  const bool natural = own ? scalePercent == 100 : scalePercent == 0;
  pointer->setScale(natural ? 640.0 / std::max(1, pictureWidth) : scalePercent / 100.0);
  const QRectF r = pointer->boundingRect();
  // Stamp 0 points with its centre, the others with their anchor: 25 percent of a width of 40 puts
  // the origin at x = 10. placeLabel() uses this origin to put that spot on the mouse position.
  if (stamp == 0)
    pointer->setTransformOriginPoint(r.center());
  else
    pointer->setTransformOriginPoint(pointer->anchorPercentX * r.width() / 100.0,
                                     pointer->anchorPercentY * r.height() / 100.0);
  addItem(pointer);
  return pointer;
}

void AnnotationScene::computeLabelOffset(Label &label, QGraphicsItem *pointer) {
  // Call this only once the pointer has its scale and transform origin, because both enter the
  // result.
  if (label.item == nullptr || pointer == nullptr) return;
  const double s = pointer->scale();
  const QRectF r = pointer->boundingRect();
  const QPointF o = pointer->transformOriginPoint();
  const double labelHeight = label.item->boundingRect().height() * label.item->scale();
  // Starts the label 8 units right of the pointer's scaled right edge: scale 0.5, width 40 and
  // origin x 20 give 0.5 * 20 + 8 = 18.
  label.offset = QPoint(AnnotationRound(s * (r.width() - o.x()) + 8),
                        AnnotationRound(s * (r.height() / 2 - o.y()) - labelHeight / 2));
}

void AnnotationScene::placeLabel(Label &label, QGraphicsItem *pointer, QPointF at) {
  if (pointer != nullptr) {
    if (auto *svg = dynamic_cast<SvgPointerItem *>(pointer)) {
      svg->anchor = RoundedPoint(at);
      // Scaling and rotation leave the transform origin where it is, so taking it off the position
      // puts that spot exactly on `at` at any scale. A pixmap pointer is placed by its top left
      // corner instead.
      pointer->setPos(at - pointer->transformOriginPoint());
    } else {
      pointer->setPos(at);
    }
  }
  if (label.item != nullptr) label.item->setPos(at + QPointF(label.offset));
}

void AnnotationScene::placeOwnPointer(QPointF at) { placeLabel(ownLabel, ownPointer, at); }

void AnnotationScene::pointerStep(QPointF at) {
  const uint32_t now = CurrentTimeMs();
  // At most one step per 40 ms. The unsigned difference read as signed survives the counter's
  // wrap: from 0xFFFFFFF0 to 0x20 is 48 ms. A step that comes too early does not move the local
  // pointer either.
  if (static_cast<int32_t>(now - lastSendTime) <= 40) return;
  lastSendTime = now;
  const int16_t x = thousandthX(at.x(), true), y = thousandthY(at.y(), true);
  if (x != lastPointerPosition[0] || y != lastPointerPosition[1]) {
    annotations_t r{};
    r.itemId = ANNOTATION_ITEM_POINTER;
    r.flags = ANNOTATION_POSITION;
    r.x = x;
    r.y = y;
    // The peers have no pointer of this user yet, so the first record after a clear or after the
    // mouse left also carries stamp and colour, and the scale when PeerEdits() holds.
    if (lastPointerPosition[0] == 1000 || lastPointerPosition[1] == 1000) {
      r.flags |= ANNOTATION_NEWSTAMP | ANNOTATION_COLOUR;
      r.stampIndex = static_cast<uint8_t>(pointerStamp);
      r.colour = pointerColour;
      if (PeerEdits()) {
        r.flags |= ANNOTATION_SCALE;
        r.scale = static_cast<uint16_t>(pointerScale);
      }
    }
    Send(r);
  }
  lastPointerPosition[0] = x;
  lastPointerPosition[1] = y;
  if (!ownPointerShown) {
    ownPointer = makePointer(pointerStamp, pointerColour, pointerScale, true);
    ownPointerShown = true;
    // The picture is fetched once and the label then kept; MouseLeft() only hides it.
    if (avatarLabels != 0 && ownLabel.item == nullptr && avatarImage) {
      const QImage picture = avatarImage(-1);
      if (!picture.isNull()) {
        ownLabel.item = new QGraphicsPixmapItem(QPixmap::fromImage(picture));
        ownLabel.item->setTransformationMode(Qt::SmoothTransformation);
        ownLabel.item->setScale(pixmapPointers != 0 ? 0.25 * ownPointer->scale() : 0.25);
        ownLabel.item->setTransformOriginPoint(0, ownLabel.item->boundingRect().height() / 2);
        addItem(ownLabel.item);
      }
    }
    if (ownLabel.item != nullptr) {
      // Repeated for each new pointer, since its stamp and scale may differ from the last one's.
      computeLabelOffset(ownLabel, ownPointer);
      ownLabel.item->show();
    }
  }
  placeOwnPointer(at);
}

void AnnotationScene::MoveLocalPointer(QPointF point) {
  // Moves what is shown here without sending anything.
  if (ownPointerShown) placeOwnPointer(point);
  if (selection != nullptr) selection->FollowItem();
}

void AnnotationScene::MouseLeft() {
  // The pointer is deleted below, so the next one has to be announced in full.
  lastPointerPosition[0] = lastPointerPosition[1] = 1000;
  lastSendTime = CurrentTimeMs();
  if (ownPointer != nullptr) {
    Forget(ownPointer);
    delete ownPointer;
    ownPointer = nullptr;
  }
  ownPointerShown = false;
  if (ownLabel.item != nullptr) ownLabel.item->hide();
  // In mode 0 mouse moves do not reach pointerStep(), so no pointer is withdrawn from the peers.
  if (mode != 0) {
    annotations_t r{};
    r.itemId = ANNOTATION_ITEM_POINTER;
    r.flags = ANNOTATION_DELETE;
    Send(r);
  }
}

void AnnotationScene::HidePointers() {
  ++pointersHidden;
  if (selection != nullptr) selection->hide();
  if (ownPointer != nullptr) ownPointer->hide();
  if (ownLabel.item != nullptr) ownLabel.item->hide();
  for (int s = 0; s < kAnnotationSources; ++s) {
    if (!remotePointers[s].present) continue;
    if (remotePointers[s].item != nullptr) remotePointers[s].item->hide();
    if (remoteLabels[s].item != nullptr) remoteLabels[s].item->hide();
  }
}

void AnnotationScene::ShowPointers() {
  // Stops at zero, so a show without a matching hide does not upset the count.
  if (pointersHidden > 0) --pointersHidden;
  if (selection != nullptr) selection->show();
  if (ownPointer != nullptr) {
    ownPointer->show();
    if (ownLabel.item != nullptr) ownLabel.item->show();
  }
  for (int s = 0; s < kAnnotationSources; ++s) {
    // Sources without a pointer are skipped, or their labels, hidden when the pointer was deleted,
    // would reappear alone. The own label depends on the own pointer for the same reason.
    if (!remotePointers[s].present) continue;
    if (remotePointers[s].item != nullptr) remotePointers[s].item->show();
    if (remoteLabels[s].item != nullptr) remoteLabels[s].item->show();
  }
}

// ---- the local user's mouse and keys

void AnnotationScene::mousePressEvent(QGraphicsSceneMouseEvent *event) {
  if (event->button() == Qt::RightButton) {
    if (!PeerEdits()) return;
    int id = 0;
    // items() lists the topmost item first, so the first hit is what the user sees under the
    // mouse. The selection frame stands for the item it surrounds; peers' items are passed over.
    for (QGraphicsItem *item : items(event->scenePos())) {
      if (item == selection) {
        id = selection->itemId;
        break;
      }
      const int own = ownIdOf(item);
      if (own != 0 && !ownSlots[static_cast<size_t>(own)].deleted) {
        id = own;
        break;
      }
    }
    if (id != 0) RemoveObject(id, 1);
    return;
  }
  if (event->button() != Qt::LeftButton) {
    QGraphicsScene::mousePressEvent(event);
    return;
  }
  // The base class goes first so that a movable item under the mouse can take the press; only when
  // none grabs it does drawing start.
  QGraphicsScene::mousePressEvent(event);
  if (event->isAccepted() && mouseGrabberItem() != nullptr) return;  // an own item is dragged
  event->accept();
  // With a selection present, a press beside it only deselects; a second press is needed to draw.
  if (selection != nullptr) {
    RemoveHLB();
    return;
  }
  // Once the ids are used up, presses draw nothing.
  if (nextOwnId > kAnnotationSlots - 1) return;
  const QPoint p = RoundedPoint(event->scenePos());
  const int id = nextOwnId;
  OwnSlot &slot = ownSlots[static_cast<size_t>(id)];
  // In mode 1 the left button draws free-hand lines if lines fade; the release then starts the
  // fading.
  const int drawMode = mode == 1 && fadeLines != 0 ? 2 : mode;
  // Tested before the slot is emptied, so a press in a mode that draws nothing destroys nothing.
  if (drawMode != 2 && drawMode != 3 && drawMode != 4 && drawMode != 10) return;
  // A slot taken by a record of the local user's source gives way to the local drawing.
  if (slot.item != nullptr) {
    if (slot.item->scene() != nullptr) removeItem(slot.item);
    delete slot.item;
    slot = OwnSlot{};
  }
  switch (drawMode) {
    case 2:
    case 10: {
      auto *line = new LineAnnotationItem(id, p, drawColour);
      line->setFlag(QGraphicsItem::ItemIsMovable, PeerEdits());
      addItem(line);
      slot.item = line;
      slot.kind = drawMode == 2 ? kAnnotationLine : kAnnotationStraightLine;
      // A free-hand line is sent point by point as it grows. A straight one is sent only on
      // release, because its end still moves until then.
      if (drawMode == 2) {
        annotations_t r{};
        r.itemId = static_cast<uint16_t>(id);
        r.flags = ANNOTATION_LINEPOINT | ANNOTATION_COLOUR;
        r.x = thousandthX(p.x(), false);
        r.y = thousandthY(p.y(), false);
        r.colour = drawColour;
        Send(r);
      }
      break;
    }
    case 3: {
      auto *stamp = new SvgAnnotationItem(id);
      stamp->setSvg(stampChoice, drawColour);
      // After setSvg(), because the transform origin comes from the anchor percentages of the
      // stamp just loaded.
      stamp->placeAt(p);
      stamp->setScale(0.5);
      stamp->setFlag(QGraphicsItem::ItemIsMovable, PeerEdits());
      addItem(stamp);
      slot.item = stamp;
      slot.kind = kAnnotationStamp;
      break;
    }
    case 4: {
      auto *text = new TextAnnotationItem(id, 0, p, drawColour, contrastColour,
                                          static_cast<unsigned>(std::max(0, textSize)), pendingText);
      text->setFlag(QGraphicsItem::ItemIsMovable, true);
      addItem(text);
      slot.item = text;
      slot.kind = kAnnotationText;
      editedTextItem = id;
      break;
    }
    default:
      break;
  }
  // Until the release, mouse moves shape this item instead of moving the pointer.
  currentItem = id;
  ++nextOwnId;
  // Stamps and texts drop the old undo step on release instead.
  if (drawMode != 3 && drawMode != 4) undo = UndoAction_t{};
}

void AnnotationScene::mouseMoveEvent(QGraphicsSceneMouseEvent *event) {
  OwnSlot *slot = ownSlot(currentItem);
  // Nothing is being drawn: a plain move in an active mode drives the pointer, and other moves go
  // to the items, for instance to one being dragged.
  if (slot == nullptr || slot->item == nullptr) {
    if (event->buttons() == Qt::NoButton && mode != 0)
      pointerStep(event->scenePos());
    else
      QGraphicsScene::mouseMoveEvent(event);
    return;
  }
  const QPoint p = RoundedPoint(event->scenePos());
  switch (slot->kind) {
    case kAnnotationStraightLine:
      static_cast<LineAnnotationItem *>(slot->item)->movepoint(p);
      break;
    case kAnnotationText:
      // The press fixed the callout's anchor; the drag places its box.
      static_cast<TextAnnotationItem *>(slot->item)->UpdateSVG(p);
      break;
    case kAnnotationLine: {
      const uint32_t now = CurrentTimeMs();
      // The limit covers drawing as well as sending, so the line here gets a point only when the
      // peers get one too.
      if (static_cast<int32_t>(now - lastSendTime) > 40) {
        lastSendTime = now;
        static_cast<LineAnnotationItem *>(slot->item)->newpoint(p, 1);
        annotations_t r{};
        r.itemId = static_cast<uint16_t>(currentItem);
        r.flags = ANNOTATION_LINEPOINT | ANNOTATION_COLOUR;
        r.x = thousandthX(event->scenePos().x(), true);
        r.y = thousandthY(event->scenePos().y(), true);
        r.colour = drawColour;
        Send(r);
        // pointerStep() does not run while a line is drawn, so the peers' view of the pointer is
        // moved along from here.
        annotations_t pointer{};
        pointer.itemId = ANNOTATION_ITEM_POINTER;
        pointer.flags = ANNOTATION_POSITION;
        pointer.x = r.x;
        pointer.y = r.y;
        Send(pointer);
      }
      break;
    }
    case kAnnotationStamp:
      // Rotation and scale are sent only when PeerEdits() holds, so without it they are not
      // changed here either and both sides show the same stamp.
      if (PeerEdits()) static_cast<SvgAnnotationItem *>(slot->item)->RotateResize(event->scenePos());
      break;
    default:
      break;
  }
  if (ownPointerShown) placeOwnPointer(event->scenePos());
  event->accept();
}

void AnnotationScene::mouseReleaseEvent(QGraphicsSceneMouseEvent *event) {
  OwnSlot *slot = ownSlot(currentItem);
  if (slot != nullptr && slot->item != nullptr) {
    const int id = currentItem;
    switch (slot->kind) {
      case kAnnotationLine:
        // Lines drawn in mode 2 stay; only those of mode 1 fade.
        if (mode == 1 && fadeLines != 0) static_cast<LineAnnotationItem *>(slot->item)->startFadeOut(0);
        break;
      case kAnnotationStamp:
        sendItem(id);  // the same record as an undo's: only when the anchor lies on the picture
        undo = UndoAction_t{};
        break;
      case kAnnotationText: {
        auto *text = static_cast<TextAnnotationItem *>(slot->item);
        annotations_t r{};
        // A callout anchored on or beyond the right or lower edge stays local.
        if (PlaceAt(*this, r, id, text->anchor)) {
          r.flags = ANNOTATION_TEXT | ANNOTATION_POSITION | ANNOTATION_COLOUR;
          r.boxX = thousandthX(event->scenePos().x(), true);
          r.boxY = thousandthY(event->scenePos().y(), true);
          r.colour = drawColour;
          const QByteArray utf8 = pendingText.toUtf8();
          r.text = const_cast<char *>(utf8.constData());
          Send(r);
        }
        undo = UndoAction_t{};
        break;
      }
      case kAnnotationStraightLine: {
        auto *line = static_cast<LineAnnotationItem *>(slot->item);
        // The last point's record serves to put the peers' pointer at the end of the line.
        const annotations_t r = SendLinePoints(*this, id, *line);
        annotations_t pointer{};
        pointer.itemId = ANNOTATION_ITEM_POINTER;
        pointer.flags = ANNOTATION_POSITION;
        pointer.x = r.x;
        pointer.y = r.y;
        Send(pointer);
        undo = UndoAction_t{};
        break;
      }
      default:
        break;
    }
  }
  // Ends the drawing before the base class runs, so later moves drive the pointer again.
  currentItem = -1;
  QGraphicsScene::mouseReleaseEvent(event);
}

void AnnotationScene::keyPressEvent(QKeyEvent *event) {
  if (keysEnabled == 0 || !PeerEdits()) {
    QGraphicsScene::keyPressEvent(event);
    return;
  }
  // Backspace works without a selection. Delete and Escape are taken only with one and otherwise
  // reach the base class.
  if (event->key() == Qt::Key_Backspace) {
    Undo();
  } else if (selection != nullptr && event->key() == Qt::Key_Delete) {
    deleteSelected();
  } else if (selection != nullptr && event->key() == Qt::Key_Escape) {
    RemoveHLB();
  } else {
    QGraphicsScene::keyPressEvent(event);
  }
}

// ---- the peers' records

namespace {

// Takes an item out of a slot for good (a replacement, a peer's delete).
template <typename Slot>
void Drop(AnnotationScene *scene, Slot &slot) {
  if (slot.item == nullptr) return;
  // The frame holds a plain pointer to the item, so it has to go before the item is deleted.
  if (scene->selection != nullptr && scene->selection->item == slot.item) scene->RemoveHLB();
  if (slot.item->scene() != nullptr) scene->removeItem(slot.item);
  delete slot.item;
  slot.item = nullptr;
  slot.kind = 0;
}

}  // namespace

void AnnotationScene::ManageRemoteItem(annotations_t *r) {
  if (r == nullptr) return;
  const bool own = r->source == ANNOTATION_SOURCE_OWN;
  // Checked here because `source` indexes the pointer and label arrays directly further down.
  if (!own && r->source >= kAnnotationSources) return;
  const int source = r->source;
  const int id = r->itemId;

  // A delete ends the handling, so other flags in the same record have no effect.
  if (r->flags & ANNOTATION_DELETE) {
    if (id == ANNOTATION_ITEM_ALL) {
      ClearAll();
    } else if (own) {
      // The local user's pointer and single items are the local user's to delete.
    } else if (id == ANNOTATION_ITEM_POINTER) {
      RemotePointer &pointer = remotePointers[source];
      if (pointer.present) {
        Forget(pointer.item);
        delete pointer.item;
        pointer = RemotePointer{};
      }
      if (remoteLabels[source].item != nullptr) remoteLabels[source].item->hide();
    } else if (RemoteSlot *slot = remoteSlot(source, id)) {
      // Unlike the local user's own deletion, this frees the item at once and leaves nothing to
      // undo.
      Drop(this, *slot);
    }
    return;
  }
  if (id == ANNOTATION_ITEM_POINTER) {
    if (own) return;
    RemotePointer &pointer = remotePointers[source];
    Label &label = remoteLabels[source];
    // Only the first record sets the pointer's look; later ones just move it until a delete makes
    // room for a new one.
    if (!pointer.present) {
      pointer.item = makePointer(r->stampIndex, r->colour, r->scale, false);
      pointer.present = true;
      if (label.item != nullptr) {
        computeLabelOffset(label, pointer.item);
        label.item->show();
      }
    }
    placeLabel(label, pointer.item, fromThousandths(r->x, r->y));
    return;
  }
  if (id >= kAnnotationSlots) return;
  // Both kinds of slot hold {kind, item}; a record of the own source works on the own slots.
  uint8_t *kind = nullptr;
  QGraphicsItem **item = nullptr;
  if (own) {
    OwnSlot *slot = ownSlot(id);
    if (slot == nullptr) return;
    // An own item kept for undo is replaced like any other.
    if (slot->deleted) {
      // An item still in the scene is not freed here, since the scene owns it.
      if (slot->item != nullptr && slot->item->scene() == nullptr) delete slot->item;
      *slot = OwnSlot{};
    }
    kind = &slot->kind;
    item = &slot->item;
  } else {
    RemoteSlot *slot = remoteSlot(source, id);
    if (slot == nullptr) return;
    kind = &slot->kind;
    item = &slot->item;
  }
  auto adopt = [&](QGraphicsItem *made, uint8_t k) {
    addItem(made);
    *item = made;
    *kind = k;
    // Raising the ids keeps the next local drawing out of this slot.
    if (own) {
      made->setFlag(QGraphicsItem::ItemIsMovable, true);
      raiseOwnIds(id);
    }
  };
  auto drop = [&] {
    if (*item == nullptr) return;
    if (selection != nullptr && selection->item == *item) RemoveHLB();
    // Otherwise UpdateText() would go on working with a slot that may hold another item.
    if (own && editedTextItem == id) editedTextItem = -1;
    Forget(*item);
    delete *item;
    *item = nullptr;
    *kind = 0;
  };
  const QPoint at = fromThousandths(r->x, r->y);

  // The flags are tried in a fixed order and the first match decides. A stamp record that also has
  // the position and colour flags therefore makes a new stamp and never reaches the branches for
  // those flags.
  if (r->flags & ANNOTATION_NEWSTAMP) {
    // Refused before drop(), so a bad index leaves the slot's item untouched.
    if (r->stampIndex >= kStampCount) return;
    drop();  // a new stamp replaces what the slot held
    auto *stamp = new SvgAnnotationItem(id);
    stamp->setSvg(r->stampIndex, r->colour);
    stamp->setScale(r->scale == 0 ? 0.5 : r->scale / 100.0);
    stamp->setRotation(r->rotation);
    stamp->placeAt(at);
    adopt(stamp, kAnnotationStamp);
    return;
  }
  if (r->flags & ANNOTATION_LINEPOINT) {
    // The first point creates the line and the following ones extend it. A straight line arrives
    // by the same kind of records, so it is stored as kAnnotationLine here.
    if (*item == nullptr) {
      adopt(new LineAnnotationItem(id, at, r->colour), kAnnotationLine);
    } else if (IsLine(*kind)) {
      auto *line = static_cast<LineAnnotationItem *>(*item);
      line->newpoint(at, 1);
      const bool paused = AnnotationScene_VideoPaused != nullptr && AnnotationScene_VideoPaused();
      // Fading starts from the second point on, and not while the video is paused or held, so
      // lines drawn over a still picture remain.
      if (fadeLines != 0 && !paused && GlobalParams.holdFlag == 0) line->startFadeOut(1);
    }
    return;
  }
  if (r->flags & ANNOTATION_TEXT) {
    // A record without text counts as an empty string.
    const QString text = QString::fromUtf8(r->text != nullptr ? r->text : "");
    if (*item == nullptr) {
      auto *made = new TextAnnotationItem(id, 0, at, r->colour, Annotation_Contrast(r->colour), r->scale, text);
      made->UpdateSVG(fromThousandths(r->boxX, r->boxY));
      adopt(made, kAnnotationText);
    } else if (*kind == kAnnotationText) {
      static_cast<TextAnnotationItem *>(*item)->UpdateText(text, r->scale);
    }
    return;
  }
  // Colour and position alone cannot create an item, so a record for an empty slot is ignored.
  if (*item == nullptr) return;
  // Colour comes before position: a record with both flags only recolours.
  if (r->flags & ANNOTATION_COLOUR) {
    UpdateColor(*item, *kind, r->colour);
    return;
  }
  if (r->flags & ANNOTATION_POSITION) {
    if (IsLine(*kind))
      static_cast<LineAnnotationItem *>(*item)->move(at);
    else if (*kind == kAnnotationStamp)
      static_cast<SvgAnnotationItem *>(*item)->placeAt(at);
    else if (*kind == kAnnotationText)
      static_cast<TextAnnotationItem *>(*item)->move(at);
    if (selection != nullptr && selection->item == *item) selection->FollowItem();
  }
}

void AnnotationScene::LoadRemoteAvatar(int index) {
  if (index < 0 || index >= kAnnotationSources) return;
  Label &label = remoteLabels[index];
  const int count = avatarChangeCount ? avatarChangeCount(index) : 0;
  // The picture is fetched again only when the source's change count differs from the one stored
  // with the label.
  if (label.item != nullptr && label.count == count) return;
  bool visible = false;
  if (label.item != nullptr) {
    // Carried over to the new label, so one beside a visible pointer does not vanish when the
    // picture changes.
    visible = label.item->isVisible();
    Forget(label.item);
    delete label.item;
    label.item = nullptr;
  }
  const QImage picture = avatarImage ? avatarImage(index) : QImage();
  if (picture.isNull()) return;
  label.item = new QGraphicsPixmapItem(QPixmap::fromImage(picture));
  label.item->setScale(0.25);
  label.item->setTransformationMode(Qt::SmoothTransformation);
  label.item->setTransformOriginPoint(0, label.item->boundingRect().height() / 2);
  addItem(label.item);
  label.count = count;
  label.item->setVisible(visible);
}

void AnnotationScene::Load(const unsigned char *snapshot, int available) {
  if (snapshot == nullptr || available < 0) available = 0;
  const int32_t declared = available >= 4 ? ReadI32(snapshot) : 0;
  LogWrite("REPORT_OXGUI : AnnotationScene::Load : %d bytes\n", declared);
  // Runs even for an empty or short snapshot, which therefore clears the scene.
  ClearAll();
  if (available < 4 || declared <= 0) return;
  // The count never takes the reader past the bytes it was given.
  const size_t end = 4 + std::min<size_t>(static_cast<size_t>(declared), static_cast<size_t>(available - 4));
  size_t at = 4;
  while (at < end) {
    const size_t left = end - at;
    // The part common to all kinds: id (4 bytes), kind (1), source (1), colour (4), x and y (2
    // each).
    if (left < 14) break;
    const unsigned char *h = snapshot + at;
    const int id = ReadI32(h);
    const uint8_t kind = h[4];
    const uint8_t source = h[5];
    const uint32_t colour = static_cast<uint32_t>(ReadI32(h + 6));
    const QPoint where = fromThousandths(ReadI16(h + 10), ReadI16(h + 12));
    // The length depends on the kind, so an unknown one cannot be skipped and reading ends here.
    // Items read so far stay.
    if (kind != kAnnotationLine && kind != kAnnotationStamp && kind != kAnnotationText) break;
    const bool own = source == ANNOTATION_SOURCE_OWN;
    if ((!own && source >= kAnnotationSources) || id <= 0 || id >= kAnnotationSlots) break;
    QGraphicsItem *made = nullptr;
    size_t size = 0;
    if (kind == kAnnotationLine) {
      if (left < 18) break;
      const int n = ReadI16(h + 16);
      // 18 bytes and 4 per point: three points take 30. The test below comes before any point is
      // read.
      size = 18 + 4 * static_cast<size_t>(std::max(0, n));
      if (n <= 0 || size > left) break;
      const unsigned char *p = h + 18;
      auto *line = new LineAnnotationItem(id, fromThousandths(ReadI16(p), ReadI16(p + 2)), colour);
      for (int k = 1; k < n; ++k) line->newpoint(fromThousandths(ReadI16(p + 4 * k), ReadI16(p + 4 * k + 2)), 1);
      // As in sendItem(), the points are the original ones and `where` is the place the first
      // point is drawn at now.
      line->move(where);
      made = line;
    } else if (kind == kAnnotationStamp) {
      size = 20;
      if (size > left) break;
      const int stampIndex = ReadI16(h + 16);
      if (stampIndex < 0 || stampIndex >= kStampCount) break;
      auto *stamp = new SvgAnnotationItem(id);
      stamp->setSvg(stampIndex, colour);
      stamp->setScale(ReadI16(h + 14) / 100.0);
      stamp->setRotation(ReadI16(h + 18));
      stamp->placeAt(where);
      made = stamp;
    } else {
      if (left < 21) break;
      // The search stops at the end of the data, so text without its closing zero ends the loading
      // instead of being read past the end.
      const void *nul = std::memchr(h + 20, '\0', left - 20);
      if (nul == nullptr) break;
      const size_t length = static_cast<const unsigned char *>(nul) - (h + 20);
      // 20 fixed bytes, the text and its zero: "ab" takes 23.
      size = 21 + length;
      const QString text = QString::fromUtf8(reinterpret_cast<const char *>(h + 20), static_cast<int>(length));
      auto *item = new TextAnnotationItem(id, 0, where, colour, Annotation_Contrast(colour),
                                          static_cast<unsigned>(std::max<int16_t>(0, ReadI16(h + 14))), text);
      item->UpdateSVG(fromThousandths(ReadI16(h + 16), ReadI16(h + 18)));
      made = item;
    }
    if (own) {
      OwnSlot &slot = ownSlots[static_cast<size_t>(id)];
      // ClearAll() has emptied the slots, so this happens only when an id occurs twice in the
      // snapshot; the later entry wins.
      if (slot.item != nullptr) {
        Forget(slot.item);
        delete slot.item;
      }
      slot = OwnSlot{kind, 0, made};
      made->setFlag(QGraphicsItem::ItemIsMovable, true);
      raiseOwnIds(id);
    } else {
      RemoteSlot &slot = *remoteSlot(source, id);
      Drop(this, slot);
      slot = RemoteSlot{kind, made};
    }
    addItem(made);
    at += size;
  }
}

// ---- view

AnnotationView::AnnotationView(QGraphicsScene *scene, QWidget *parent) : QGraphicsView(scene, parent) {}

AnnotationView::~AnnotationView() = default;

// The widget under the view sees the mouse too.
void AnnotationView::mousePressEvent(QMouseEvent *event) {
  QGraphicsView::mousePressEvent(event);
  // Has to follow the base call, which may accept the event. Qt passes an ignored mouse event on
  // to the parent widget.
  event->ignore();
}

void AnnotationView::mouseReleaseEvent(QMouseEvent *event) {
  QGraphicsView::mouseReleaseEvent(event);
  event->ignore();
}

void AnnotationView::mouseMoveEvent(QMouseEvent *event) {
  QGraphicsView::mouseMoveEvent(event);
  event->ignore();
}

// The view never scrolls.
void AnnotationView::wheelEvent(QWheelEvent *event) { event->ignore(); }

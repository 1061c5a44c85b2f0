// The annotation items and scene offscreen, on the engine's settable clock: what each local
// action draws and sends, and what peers' records and snapshots draw.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTimer>
#include <cstring>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "app/GlobalParams.h"
#include "gui/AnnotationItems.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"
#include "gui/AnnotationText.h"
#include "vuda/internal/engine_clock.h"

namespace {

// A sent record with its text kept.
struct Sent {
  // The copied record still carries the sender's text pointer, which may no longer be good once
  // send has returned. Tests read the text from the string beside it.
  annotations_t r;
  std::string text;
};

// Fixture for scenes driven without a view: the helpers post events straight to a scene, and
// whatever it sends lands in one list that the test reads back. Time stands still unless a test
// advances it, so the send intervals can be checked to the millisecond.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a single test, so they are cleared first; the two colours have to be set
    // after that or the clearing would take them away again.
    GlobalParams_Clear();
    GlobalParams.currentAnnotationColour = 0x72FF00;
    GlobalParams.annotationColour = 0x72FF00;
    Annotation_InitSrc();
    EngineClock_SetMs(100000);
  }
  void TearDown() override {
    // The settable clock is process-wide. Going back to system time here keeps a later test
    // outside this fixture from running on a stopped clock.
    EngineClock_UseSystem();
    GlobalParams.annotationFlags = 0;
  }

  // The fixture owns the scene and the caller only borrows the pointer, which stays good until the
  // fixture is destroyed. Scenes of one test share the sent list, so a test with several scenes
  // clears it before it counts.
  AnnotationScene *NewScene(int fade = 0) {
    auto *s = new AnnotationScene(nullptr, fade);
    // Records without text carry a null pointer, and building a std::string from null is
    // undefined, hence the empty string in its place.
    s->send = [this](annotations_t *r) { sent.push_back({*r, r->text != nullptr ? r->text : ""}); };
    scenes.emplace_back(s);
    return s;
  }

  // Delivers one mouse event synchronously, so its effects can be checked on the next line. A
  // negative x in last means "no movement since the last event", so a real last position left of
  // the scene cannot be passed.
  static void Mouse(AnnotationScene *s, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton,
                    Qt::MouseButtons held = Qt::NoButton, QPointF last = QPointF(-1, -1)) {
    QGraphicsSceneMouseEvent e(type);
    e.setScenePos(at);
    e.setLastScenePos(last.x() < 0 ? at : last);
    e.setButtonDownScenePos(button, at);
    // A Qt move event names no button as its cause; a drag differs from a hover only by the
    // buttons reported as held.
    e.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : button);
    e.setButtons(held);
    // The event starts out unaccepted, so that an accepted state afterwards can only come from the
    // scene or one of its items.
    e.setAccepted(false);
    QApplication::sendEvent(s, &e);
  }
  static void Press(AnnotationScene *s, QPointF at, Qt::MouseButton b = Qt::LeftButton) {
    Mouse(s, QEvent::GraphicsSceneMousePress, at, b, b);
  }
  // The last position is not given, so the event reports no movement of its own. The test that
  // drags an existing item calls Mouse directly to supply one.
  static void Drag(AnnotationScene *s, QPointF at) {
    Mouse(s, QEvent::GraphicsSceneMouseMove, at, Qt::LeftButton, Qt::LeftButton);
  }
  static void Hover(AnnotationScene *s, QPointF at) { Mouse(s, QEvent::GraphicsSceneMouseMove, at); }
  static void Release(AnnotationScene *s, QPointF at) {
    Mouse(s, QEvent::GraphicsSceneMouseRelease, at, Qt::LeftButton, Qt::NoButton);
  }
  static void Key(AnnotationScene *s, int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(s, &e);
  }

  std::vector<Sent> sent;
  // Declared after the sent list and therefore destroyed before it: a scene that still sends while
  // it is being torn down finds the list alive. This happens after TearDown, so by then the clock
  // is the system's again.
  std::vector<std::unique_ptr<AnnotationScene>> scenes;
};

// Reduces the records to their flag words, so that one comparison checks how many went out, of
// what sort and in which order.
std::vector<uint32_t> Flags(const std::vector<Sent> &list) {
  std::vector<uint32_t> out;
  for (const Sent &s : list) out.push_back(s.r.flags);
  return out;
}

// ---- items

TEST_F(SceneTest, LinePathSmoothingAndLimits) {
  LineAnnotationItem line(1, QPoint(0, 0), 0xFF0000);
  // With the start these are P0 to P4. P3 (30, 0) shows up nowhere in the path: the curve ends at
  // the midpoint of its neighbours P2 and P4 instead, which takes the corner off.
  for (QPoint p : {QPoint(10, 0), QPoint(20, 10), QPoint(30, 0), QPoint(41, 21)}) line.newpoint(p, 1);
  const QPainterPath path = line.path();
  // move to P0, one cubic (P1, P2, midpoint of P2 and P4 rounded), a straight piece to P4.
  ASSERT_EQ(path.elementCount(), 5);
  EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, 0));
  // QPainterPath stores a cubic as three elements, two control points and the end, so elements 1
  // to 3 are one curve and the total is 1 + 3 + 1 = 5.
  EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(10, 0));
  EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(20, 10));
  EXPECT_EQ(QPointF(path.elementAt(3)), QPointF(31, 16));  // (30.5, 15.5) rounded away from zero
  EXPECT_EQ(path.elementAt(4).type, QPainterPath::LineToElement);
  EXPECT_EQ(QPointF(path.elementAt(4)), QPointF(41, 21));
  EXPECT_EQ(line.pen().width(), 5);

  for (int i = 0; i < 300; ++i) line.newpoint(QPoint(i, i), 1);
  EXPECT_EQ(line.pointCount, LineAnnotationItem::kMaxPoints);
  // Five points were there before the loop, so the point of step i lies at index 5 + i, and the
  // last free index, 255, got step 250.
  EXPECT_EQ(line.points[255], QPoint(250, 250));  // points past 256 change nothing

  // movepoint turns the line into a straight one from its start to the given point. The count
  // becomes 4 although the path has just a move and one line; a straight line also goes out as
  // four point records on release.
  line.movepoint(QPoint(7, 8));
  EXPECT_EQ(line.pointCount, 4);
  EXPECT_EQ(line.path().elementCount(), 2);
  EXPECT_EQ(QPointF(line.path().elementAt(1)), QPointF(7, 8));

  line.move(QPoint(5, 5));  // the first point is now drawn at (5, 5)
  EXPECT_EQ(line.firstPointNow(), QPointF(5, 5));
  // move takes a target, not an offset: after (5, 5) the line goes to (6, 9) and not to (11, 14).
  line.move(QPoint(6, 9));
  EXPECT_EQ(line.firstPointNow(), QPointF(6, 9));
}

TEST_F(SceneTest, TextCalloutWrapsEscapesAndCuts) {
  TextAnnotationItem text(3, 0, QPoint(100, 100), 0x000000, 0xF0F0F0, 2, QStringLiteral("a<b & 'c'"));
  // Markup characters go into the SVG as numeric references (60 is <, 38 is &, 39 is the
  // apostrophe). Put in raw, the < would break the XML and the renderer could not load it.
  EXPECT_NE(text.svg.indexOf("a&#60;b &#38; &#39;c&#39;"), -1);
  EXPECT_TRUE(text.renderer->isValid());
  EXPECT_NE(text.svg.indexOf("fill:#f0f0f0"), -1);

  const QString wide(40, QLatin1Char('W'));
  text.UpdateText(wide + QStringLiteral(" tail"), 2);
  ASSERT_GE(text.lines.size(), 2);
  EXPECT_TRUE(text.lines[0].isEmpty());  // a first word too wide alone opens line 2
  // The space that ended the word stays on its line, so comparing a line with the bare word would
  // fail.
  EXPECT_EQ(text.lines[1], wide + QLatin1Char(' '));

  QStringList words;
  // Forty long words need more lines than a callout holds. The surplus is dropped at 32 lines, and
  // the SVG must still be complete enough to render.
  for (int i = 0; i < 40; ++i) words << QString(30, QLatin1Char('m'));
  text.UpdateText(words.join(QLatin1Char(' ')), 2);
  EXPECT_EQ(text.lineCount, 32);
  EXPECT_TRUE(text.renderer->isValid());

  // UpdateColor works out the contrast colour itself: white gets the dark 0x101010, while black
  // gets the light 0xF0F0F0.
  text.UpdateColor(0xFFFFFF);
  EXPECT_EQ(text.contrastColour, 0x101010u);
  text.move(QPoint(110, 90));
  // The callout was made with a single point for both anchor and box, and a move has to carry the
  // two along together.
  EXPECT_EQ(text.anchor, QPoint(110, 90));
  EXPECT_EQ(text.boxCentre, QPoint(110, 90));
}

TEST_F(SceneTest, StampColoursAndAnimation) {
  SvgAnnotationItem stamp(4);
  stamp.setSvg(1, 0xFFFF00);
  EXPECT_EQ(stamp.frameCount, 1);
  EXPECT_NE(stamp.frames[0].indexOf("stroke:#ffff00"), -1);
  EXPECT_TRUE(stamp.renderer->isValid());
  // Recolouring rewrites the SVG text of the frame already held, so the new colour must be found
  // in the frame itself and not just in a field.
  stamp.UpdateColor(0x0000FF);
  EXPECT_NE(stamp.frames[0].indexOf("stroke:#0000ff"), -1);

  // An index that gives no picture leaves the item usable but blank: the stamp index is -1 or the
  // renderer stays null, and nothing fails.
  SvgAnnotationItem empty(5);
  empty.setSvg(7, 0);  // empty entry
  EXPECT_EQ(empty.stampIndex, -1);
  empty.setSvg(64, 0);  // beyond the table
  EXPECT_EQ(empty.renderer, nullptr);

  std::vector<unsigned char> blob = {2, 0, 100, 40, 0, 20, 0, 3};
  for (const char *body : {"<rect fill='#COLOR' width='40' height='20'/>", "<rect fill='#STROKE' width='4' height='2'/>"}) {
    // The extra byte copies the terminating zero of each body, which is what separates one frame's
    // text from the next.
    blob.insert(blob.end(), body, body + std::strlen(body) + 1);
  }
  // Asserted rather than expected, because the animated stamp below is taken from this blob and
  // has no second frame without it.
  ASSERT_EQ(Annotation_LoadResources(blob.data(), int(blob.size())), 1);
  SvgAnnotationItem animated(6);
  animated.setSvg(1, 0x000000);
  ASSERT_NE(animated.stepTimer, nullptr);
  EXPECT_EQ(animated.stepTimer->interval(), 300);
  // The second body uses the #STROKE placeholder, which is filled with the contrast of the chosen
  // colour: black was asked for, so light grey is found here.
  EXPECT_NE(animated.frames[1].indexOf("#F0F0F0"), -1);
  animated.placeAt(QPoint(50, 50));
  // The timer's slot is called by hand so that the test need not wait. With two frames the first
  // step goes to frame 1 and the next wraps round to 0.
  animated.sl_updateStep();
  EXPECT_EQ(animated.currentFrame, 1);
  // The anchor (left edge, bottom) stays on its point from frame to frame.
  EXPECT_EQ(animated.pos() + animated.transformOriginPoint(), QPointF(50, 50));
  // The origin is in the item's own coordinates, so pos() alone is not the anchor: here pos() is
  // (50, 50) minus (0, 20), which is (50, 30). Code that compares positions has to add the two, as
  // the line above does.
  EXPECT_EQ(animated.transformOriginPoint(), QPointF(0, 20));
  animated.sl_updateStep();
  EXPECT_EQ(animated.currentFrame, 0);
}

// An own line drawn in pointer mode with fading: opaque until 600 ms after the release, then
// 0.80 ... 0.20, gone with a delete at 1000 ms. The fader's timer ticks every 100 ms.
TEST_F(SceneTest, OwnLineFadesAndIsDeleted) {
  AnnotationScene *s = NewScene(1);
  s->SetAnnotationMode(1, 0, 0xFF0000, 2);
  Press(s, QPointF(10, 10));
  // More than the 41 ms between line points has to pass, or the drag would not add its point.
  EngineClock_AdvanceMs(50);
  Drag(s, QPointF(20, 20));
  Release(s, QPointF(20, 20));
  // Own ids start at 1, so the first thing drawn sits in slot 1. The cast is unchecked and relies
  // on this mode having drawn a line.
  auto *line = static_cast<LineAnnotationItem *>(s->ownSlots[1].item);
  ASSERT_NE(line, nullptr);
  ASSERT_NE(line->fader, nullptr);
  EXPECT_EQ(line->fader->timer->interval(), 100);
  sent.clear();
  const double expected[] = {1, 1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};
  for (int tick = 1; tick <= 9; ++tick) {
    // The clock is not advanced in this loop: the fade counts the calls of its slot, each standing
    // for 100 ms. Calls 1 to 5 keep the line opaque, the sixth gives 0.8 and the ninth 0.2.
    line->fader->sl_updateOpacity();
    EXPECT_DOUBLE_EQ(line->opacity(), expected[tick - 1]) << tick * 100 << " ms";
    EXPECT_TRUE(sent.empty());
  }
  line->fader->sl_updateOpacity();  // 1000 ms
  // The tenth call takes the line off the scene but does not free it; the slot still holds the
  // item and is only marked deleted, which is why the pointer can still be read here.
  EXPECT_EQ(line->scene(), nullptr);
  EXPECT_EQ(s->ownSlots[1].deleted, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.flags, ANNOTATION_DELETE);
  EXPECT_EQ(sent[0].r.itemId, 1);
}

// ---- local actions and what they send

TEST_F(SceneTest, PointerSendsAtMostEvery41MsAndAnnouncesItselfAfterHiding) {
  for (const bool edits : {false, true}) {
    SCOPED_TRACE(edits ? "peer edits" : "peer does not edit");
    GlobalParams.annotationFlags = edits ? 0x06 : 0x02;
    sent.clear();
    AnnotationScene *s = NewScene();
    s->SetAnnotationMode(1, 0, 0x00FF00, 3);
    // The two words differ by 0x10, the flag with which the size goes along. It is sent only when
    // the peer edits.
    const uint32_t shown = edits ? 0x59u : 0x49u;
    struct Step {
      int advanceMs;
      QPointF at;
      std::vector<uint32_t> flags;  // what goes out
    };
    // The clock runs on from row to row, so the rows depend on their order: 30 + 11 and 40 + 1
    // both reach 41 ms. A position that comes too early is not sent later by itself; it takes
    // another hover.
    const std::vector<Step> steps = {
        {30, {320, 180}, {}},        // 30 ms after the scene's last send
        {11, {320, 180}, {shown}},   // 41 ms: the first position carries the pointer's look
        {40, {330, 180}, {}},        // 40 ms is not enough
        {1, {330, 180}, {0x08}},
        {41, {330, 180}, {}},        // unchanged
        {41, {640, 180}, {0x08}},    // x = 1000: the peers stop showing it
        {41, {100, 100}, {shown}},
    };
    for (const Step &step : steps) {
      sent.clear();
      EngineClock_AdvanceMs(step.advanceMs);
      Hover(s, step.at);
      EXPECT_EQ(Flags(sent), step.flags) << step.at.x() << " after " << step.advanceMs;
    }
    // The look: stamp, colour, and the size when the peer edits.
    Hover(s, QPointF(1, 1));
    // Leaving makes the peers drop the pointer, so the next position has to carry the full look
    // again. The 41 ms make sure that the interval is not what holds it back.
    s->MouseLeft();
    EngineClock_AdvanceMs(41);
    sent.clear();
    Hover(s, QPointF(64, 36));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].r.itemId, 0);
    // Positions travel as thousandths of the 640 x 360 scene: 64 * 1000 / 640 and 36 * 1000 / 360
    // are both 100.
    EXPECT_EQ(sent[0].r.x, 100);
    EXPECT_EQ(sent[0].r.y, 100);
    EXPECT_EQ(sent[0].r.colour, 0x00FF00u);
    EXPECT_EQ(sent[0].r.scale, edits ? 24 : 0);
    EXPECT_TRUE(s->ownPointerShown);
  }
}

TEST_F(SceneTest, LeavingThePictureHidesThePointerUnlessModeIsOff) {
  for (const int mode : {0, 1, 2}) {
    // Cleared before the mode is chosen, so the single record expected below also shows that
    // choosing a mode sends nothing. The delete goes out although this scene never had a hover.
    sent.clear();
    AnnotationScene *s = NewScene();
    s->SetAnnotationMode(mode, -1, -1, -1);
    s->MouseLeft();
    if (mode == 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u) << mode;
      EXPECT_EQ(sent[0].r.itemId, 0);
      EXPECT_EQ(sent[0].r.flags, ANNOTATION_DELETE);
    }
  }
}

TEST_F(SceneTest, EachDrawingModeSendsItsRecords) {
  struct Case {
    const char *name;
    int mode;
    bool edits;
    std::vector<uint32_t> atPress, atMove, atRelease;
  };
  const uint32_t LC = ANNOTATION_LINEPOINT | ANNOTATION_COLOUR;
  // A free-hand line sends points while it is drawn, whereas a straight line, a stamp and a text
  // wait for the release, when their final shape is known. The straight line then goes out as four
  // points and one position.
  const Case cases[] = {
      {"free-hand line", 2, false, {LC}, {LC, 0x08}, {}},
      {"stamp", 3, false, {}, {}, {0x49}},
      {"stamp, peer edits", 3, true, {}, {}, {0x79}},
      {"text", 4, false, {}, {}, {0x4C}},
      {"straight line", 10, false, {}, {}, {LC, LC, LC, LC, 0x08}},
      {"pointer without fading", 1, false, {}, {}, {}},
      {"off", 0, false, {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.annotationFlags = c.edits ? 0x06 : 0x02;
    AnnotationScene *s = NewScene();
    s->SetAnnotationMode(c.mode, 1, 0x112233, 2);
    QString words = QStringLiteral("hi");
    s->UpdateText(words);
    sent.clear();
    Press(s, QPointF(64, 36));
    EXPECT_EQ(Flags(sent), c.atPress);
    sent.clear();
    EngineClock_AdvanceMs(41);
    Drag(s, QPointF(128, 72));
    // In these two modes the drag counts as pointer movement and may send the pointer's record;
    // that is covered by the pointer test, so it is dropped here.
    if (c.mode == 1 || c.mode == 0) sent.clear();  // a hover step; no drawing
    EXPECT_EQ(Flags(sent), c.atMove);
    sent.clear();
    Release(s, QPointF(192, 108));
    EXPECT_EQ(Flags(sent), c.atRelease);
    for (const Sent &x : sent) {
      // Item 0 is the pointer, whose moves go out among the item's own records and need not carry
      // the item's id or colour.
      if (x.r.itemId == 0) continue;
      EXPECT_EQ(x.r.itemId, 1);
      EXPECT_EQ(x.r.colour, 0x112233u);
    }
    if (c.mode == 3) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].r.stampIndex, 1);
      // A stamp stays where the press was: (64, 36) is 100, 100, whatever the drag and the release
      // at (192, 108) did afterwards.
      EXPECT_EQ(sent[0].r.x, 100);
      EXPECT_EQ(sent[0].r.y, 100);
    }
    if (c.mode == 4) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, "hi");
      // 192 * 1000 / 640 and 108 * 1000 / 360 both give 300, so the box follows the release while
      // the press fixes the other end.
      EXPECT_EQ(sent[0].r.boxX, 300);  // the release point, rounded
      EXPECT_EQ(sent[0].r.boxY, 300);
      // Later text changes go to the edited item with its size.
      sent.clear();
      QString more = QStringLiteral("hello");
      s->UpdateText(more);
      ASSERT_EQ(sent.size(), 1u);
      // 0x4C of the first record plus 0x10 for the size, which a text change carries even though
      // the peer does not edit in this case.
      EXPECT_EQ(sent[0].r.flags, 0x5Cu);
      EXPECT_EQ(sent[0].r.scale, 2);
      EXPECT_EQ(sent[0].text, "hello");
    }
  }
}

TEST_F(SceneTest, LinePointsAreSentMoreThan40MsApart) {
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(2, -1, 0xFF, -1);
  Press(s, QPointF(10, 10));
  sent.clear();
  // Times add up until something is sent: 10 and 30 make 40, which is still too early, and 1 more
  // makes 41. After that 40 is held back again, and the next 41 makes 81.
  const std::pair<int, bool> moves[] = {{10, false}, {30, false}, {1, true}, {40, false}, {41, true}};
  int expected = 1;
  for (const auto &[ms, sends] : moves) {
    sent.clear();
    EngineClock_AdvanceMs(ms);
    Drag(s, QPointF(10 + ms, 20));
    // A drag that sends gives two records, the line's point and the position. One that is too
    // early sends neither.
    EXPECT_EQ(sent.size(), sends ? 2u : 0u) << ms;
    if (sends) ++expected;
  }
  // Points that were held back are missing from the local line too, so both sides draw the same
  // shape: the press and two moves make 3.
  EXPECT_EQ(static_cast<LineAnnotationItem *>(s->ownSlots[1].item)->pointCount, expected);
}

TEST_F(SceneTest, StampOrTextOnTheFarEdgeIsDrawnButNotSent) {
  for (const int mode : {3, 4}) {
    AnnotationScene *s = NewScene();
    s->SetAnnotationMode(mode, -1, -1, -1);
    sent.clear();
    Press(s, QPointF(640, 100));  // x = 1000
    Release(s, QPointF(640, 100));
    EXPECT_TRUE(sent.empty()) << mode;
    // 640 * 1000 / 640 is 1000, and at that value the record is held back. The slot is filled all
    // the same, so the user still sees the item.
    EXPECT_NE(s->ownSlots[1].item, nullptr);
  }
}

TEST_F(SceneTest, At511OwnItemsPressesDrawNothing) {
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(2, -1, -1, -1);
  // Jumps straight to the last usable id instead of drawing 510 items first.
  s->nextOwnId = 511;
  Press(s, QPointF(1, 1));
  Release(s, QPointF(1, 1));
  EXPECT_EQ(s->ownSlots[511].kind, kAnnotationLine);
  sent.clear();
  Press(s, QPointF(2, 2));
  EXPECT_TRUE(sent.empty());
  // The counter rests at 512, which means that no id is left. It must not grow further or be used
  // as an index.
  EXPECT_EQ(s->nextOwnId, 512);
  s->ClearAll();  // clearing does not give ids back
  Press(s, QPointF(2, 2));
  EXPECT_TRUE(s->items().isEmpty());
}

TEST_F(SceneTest, SelectionColourDeleteAndOneStepUndo) {
  GlobalParams.annotationFlags = 0x06;
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(2, -1, 0x0000FF, -1);
  Press(s, QPointF(10, 10));
  EngineClock_AdvanceMs(41);
  Drag(s, QPointF(30, 30));
  Release(s, QPointF(30, 30));
  auto *line = static_cast<LineAnnotationItem *>(s->ownSlots[1].item);
  // Selects the line explicitly, because the colour change and the Delete key below act on the
  // selection.
  s->SetHLB(line);
  ASSERT_NE(s->selection, nullptr);

  // A colour change in the line's mode recolours it, sends C, and keeps the old colour.
  sent.clear();
  s->SetAnnotationMode(2, -1, 0xFF0000, -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.flags, ANNOTATION_COLOUR);
  EXPECT_EQ(sent[0].r.colour, 0xFF0000u);
  EXPECT_EQ(line->colour, 0xFF0000u);
  EXPECT_EQ(s->undo.type, 64);
  sent.clear();
  Key(s, Qt::Key_Backspace);
  ASSERT_EQ(sent.size(), 1u);
  // An undo goes to the peers as an ordinary colour record with the old value; they need no notion
  // of undo.
  EXPECT_EQ(sent[0].r.colour, 0x0000FFu);
  EXPECT_EQ(line->colour, 0x0000FFu);

  // Delete, then Backspace brings it back and sends it again; a second Backspace does nothing.
  sent.clear();
  Key(s, Qt::Key_Delete);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.flags, ANNOTATION_DELETE);
  // Deleting only takes the line off the scene. The object has to live on, since Backspace puts
  // the very same one back.
  EXPECT_EQ(line->scene(), nullptr);
  EXPECT_EQ(s->selection, nullptr);
  sent.clear();
  Key(s, Qt::Key_Backspace);
  EXPECT_EQ(line->scene(), s);
  // The line has two points, from the press and from the one drag, so two point records are sent,
  // followed by a position.
  EXPECT_EQ(Flags(sent), (std::vector<uint32_t>{0xC0, 0xC0, 0x08}));
  sent.clear();
  Key(s, Qt::Key_Backspace);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SceneTest, RightPressDeletesOnlyOwnItems) {
  GlobalParams.annotationFlags = 0x06;
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(3, 1, 0xFF, -1);
  Press(s, QPointF(100, 100));
  Release(s, QPointF(100, 100));
  annotations_t peer{};
  peer.source = 2;
  peer.itemId = 9;
  peer.flags = ANNOTATION_NEWSTAMP | ANNOTATION_POSITION;
  peer.stampIndex = 1;
  // 100 * 1000 / 640 is 156.25 and 100 * 1000 / 360 is 277.7, both cut to whole numbers. Turned
  // back they give about (99.8, 99.7), so the two stamps overlap at the press point.
  peer.x = 156;  // (100, 100) in thousandths of 640 x 360
  peer.y = 277;
  s->ManageRemoteItem(&peer);  // on top of the own stamp
  QGraphicsItem *peerItem = s->remoteSlot(2, 9)->item;
  ASSERT_NE(peerItem, nullptr);
  sent.clear();
  Press(s, QPointF(100, 100), Qt::RightButton);  // the own stamp below the peer's goes
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.itemId, 1);
  EXPECT_EQ(s->ownSlots[1].deleted, 1);
  sent.clear();
  Press(s, QPointF(100, 100), Qt::RightButton);  // only the peer's is left
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(peerItem->scene(), s);
}

// A press that no item takes (a peer's item is not the local user's to drag) leaves nothing
// to undo: a later Backspace must not move the own item that shares the peer's id.
TEST_F(SceneTest, PressOnAPeersItemLeavesNothingToUndo) {
  GlobalParams.annotationFlags = 0x06;
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(3, 1, 0xFF, -1);
  Press(s, QPointF(100, 100));
  Release(s, QPointF(100, 100));
  auto *own = static_cast<SvgAnnotationItem *>(s->ownSlots[1].item);
  s->RemoveHLB();
  annotations_t peer{};
  peer.source = 2;
  // The same id as the own stamp on purpose: ids are unique only within one source, so an undo
  // step that kept just the id would find the wrong item.
  peer.itemId = 1;
  peer.flags = ANNOTATION_NEWSTAMP | ANNOTATION_POSITION;
  peer.stampIndex = 1;
  peer.x = 500;
  peer.y = 500;
  s->ManageRemoteItem(&peer);
  // In pointer mode without fading a press draws nothing, so nothing that happens here can come
  // from a new item.
  s->SetAnnotationMode(1, -1, -1, -1);
  sent.clear();
  Press(s, QPointF(320, 180));
  Release(s, QPointF(320, 180));
  Key(s, Qt::Key_Backspace);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(own->anchor, QPoint(100, 100));
}

// When the peer edits annotations, the local user drags an own stamp: its new place goes
// out on release, the stamp is selected, and Backspace puts it back where it was.
TEST_F(SceneTest, DraggingAnOwnStampSendsItsPlaceAndCanBeUndone) {
  GlobalParams.annotationFlags = 0x06;
  AnnotationScene *s = NewScene();
  s->SetAnnotationMode(3, 1, 0xFF, -1);
  Press(s, QPointF(100, 100));
  Release(s, QPointF(100, 100));
  // Drops whatever selection placing the stamp left behind, so the one checked at the end can only
  // come from the drag.
  s->RemoveHLB();
  auto *stamp = static_cast<SvgAnnotationItem *>(s->ownSlots[1].item);
  sent.clear();
  Press(s, QPointF(100, 100));
  // The last position is passed here to give the event a real movement of (64, 36).
  Mouse(s, QEvent::GraphicsSceneMouseMove, QPointF(164, 136), Qt::LeftButton, Qt::LeftButton, QPointF(100, 100));
  Release(s, QPointF(164, 136));
  EXPECT_EQ(stamp->anchor, QPoint(164, 136));
  // The anchor is kept apart from the item's drawn place, and a drag has to update both, or the
  // next record would name an old position.
  EXPECT_EQ(stamp->pos() + stamp->transformOriginPoint(), QPointF(164, 136));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.flags, ANNOTATION_POSITION);
  EXPECT_EQ(sent[0].r.x, 256);  // 164 * 1000 / 640, truncated
  // 136 * 1000 / 360 is 377.7, cut like x and not rounded up to 378.
  EXPECT_EQ(sent[0].r.y, 377);
  ASSERT_NE(s->selection, nullptr);
  EXPECT_EQ(s->selection->itemId, 1);
  EXPECT_EQ(s->ownSlots[2].item, nullptr);  // the press drew nothing new
  sent.clear();
  Key(s, Qt::Key_Backspace);
  EXPECT_EQ(stamp->anchor, QPoint(100, 100));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].r.x, 156);
  EXPECT_EQ(sent[0].r.y, 277);
}

// ---- the peers' records

annotations_t Rec(int source, int id, uint32_t flags) {
  annotations_t r{};
  r.source = static_cast<uint8_t>(source);
  r.itemId = static_cast<uint16_t>(id);
  r.flags = flags;
  return r;
}

TEST_F(SceneTest, RemoteStampsTextsAndPointers) {
  AnnotationScene *s = NewScene();
  annotations_t n = Rec(3, 5, ANNOTATION_NEWSTAMP | ANNOTATION_POSITION | ANNOTATION_COLOUR);
  n.stampIndex = 1;
  n.x = 500;
  n.y = 500;
  n.colour = 0x00FF00;
  s->ManageRemoteItem(&n);
  auto *stamp = static_cast<SvgAnnotationItem *>(s->remoteSlot(3, 5)->item);
  ASSERT_NE(stamp, nullptr);
  // The record has no size flag, so the stamp gets the default of one half.
  EXPECT_DOUBLE_EQ(stamp->scale(), 0.5);
  EXPECT_EQ(stamp->anchor, QPoint(320, 180));
  // Peers' items must not follow the local mouse; moving them is left to their owner's records.
  EXPECT_FALSE(stamp->flags() & QGraphicsItem::ItemIsMovable);
  annotations_t p = Rec(3, 5, ANNOTATION_POSITION);
  p.x = 100;
  p.y = 1000;
  s->ManageRemoteItem(&p);
  // 100 thousandths of 640 is 64, and 1000 thousandths of 360 is 360: a received position may lie
  // right on the bottom edge.
  EXPECT_EQ(stamp->anchor, QPoint(64, 360));
  annotations_t c = Rec(3, 5, ANNOTATION_COLOUR);
  c.colour = 0xABCDEF;
  s->ManageRemoteItem(&c);
  EXPECT_NE(stamp->frames[0].indexOf("abcdef"), -1);

  // A new stamp on a taken slot replaces the item.
  s->ManageRemoteItem(&n);
  EXPECT_NE(s->remoteSlot(3, 5)->item, nullptr);
  int stamps = 0;
  for (QGraphicsItem *item : s->items()) stamps += dynamic_cast<SvgAnnotationItem *>(item) != nullptr;
  EXPECT_EQ(stamps, 1);

  // Text: made once; T P S C later changes only its text and size.
  annotations_t t = Rec(3, 7, ANNOTATION_TEXT | ANNOTATION_POSITION | ANNOTATION_COLOUR);
  t.x = 100;
  t.y = 100;
  t.boxX = 300;
  t.boxY = 300;
  t.colour = 0x000000;
  char words[] = "a<b";
  t.text = words;
  s->ManageRemoteItem(&t);
  auto *text = static_cast<TextAnnotationItem *>(s->remoteSlot(3, 7)->item);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, QStringLiteral("a<b"));
  EXPECT_EQ(text->boxCentre, QPoint(192, 108));
  EXPECT_EQ(text->contrastColour, 0xF0F0F0u);
  annotations_t t2 = Rec(3, 7, 0x5C);
  t2.x = 900;
  t2.y = 900;
  t2.scale = 4;
  t2.colour = 0xFFFFFF;
  char other[] = "new";
  t2.text = other;
  s->ManageRemoteItem(&t2);
  EXPECT_EQ(text->text, QStringLiteral("new"));
  EXPECT_EQ(text->textSize, 4);
  // The second record asked for 900, 900, which would be (576, 324), and for white. Neither is
  // taken over, so the place and colour of the first record stand.
  EXPECT_EQ(text->anchor, QPoint(64, 36));
  EXPECT_EQ(text->colour, 0u);

  // Pointer: made with the first record's look, then only moved; D hides it.
  annotations_t ptr = Rec(3, 0, 0x59);
  ptr.x = 500;
  ptr.y = 500;
  ptr.colour = 0xFF0000;
  ptr.scale = 200;
  s->ManageRemoteItem(&ptr);
  auto *pointer = static_cast<SvgPointerItem *>(s->remotePointers[3].item);
  ASSERT_NE(pointer, nullptr);
  // Sizes travel in hundredths, so 200 doubles the pointer.
  EXPECT_DOUBLE_EQ(pointer->scale(), 2.0);
  EXPECT_EQ(pointer->colour, 0xFF0000u);
  annotations_t move = Rec(3, 0, ANNOTATION_POSITION | ANNOTATION_COLOUR);
  move.x = 250;
  move.y = 250;
  move.colour = 0x0000FF;
  s->ManageRemoteItem(&move);
  EXPECT_EQ(s->remotePointers[3].item, pointer);
  EXPECT_EQ(pointer->colour, 0xFF0000u);
  EXPECT_EQ(pointer->pos() + pointer->transformOriginPoint(), QPointF(160, 90));
  annotations_t hide = Rec(3, 0, ANNOTATION_DELETE);
  s->ManageRemoteItem(&hide);
  EXPECT_FALSE(s->remotePointers[3].present);

  // D for all items from any source clears everything, the local user's items included.
  s->SetAnnotationMode(2, -1, -1, -1);
  Press(s, QPointF(5, 5));
  Release(s, QPointF(5, 5));
  // Source 9 has drawn nothing in this test; the item 0xFFFF names no slot, it stands for
  // everything on the scene.
  annotations_t all = Rec(9, 0xFFFF, ANNOTATION_DELETE);
  s->ManageRemoteItem(&all);
  EXPECT_TRUE(s->items().isEmpty());
  EXPECT_EQ(s->ownSlots[1].item, nullptr);
}

TEST_F(SceneTest, PeerLinesFadeToAFifthAndStayUntilDeleted) {
  AnnotationScene *s = NewScene(1);
  annotations_t l = Rec(1, 4, ANNOTATION_LINEPOINT | ANNOTATION_COLOUR);
  l.x = 10;
  l.y = 10;
  s->ManageRemoteItem(&l);
  auto *line = static_cast<LineAnnotationItem *>(s->remoteSlot(1, 4)->item);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->fader, nullptr);  // the first point does not fade
  l.x = 20;
  s->ManageRemoteItem(&l);
  // The second record of the same item adds a point, and with it the fade begins.
  ASSERT_NE(line->fader, nullptr);
  // Fifteen steps are well past the tenth, at which an own line deletes itself. A peer's line
  // stops at 0.2 and sends nothing, since the delete has to come from its owner.
  for (int i = 0; i < 15; ++i) line->fader->sl_updateOpacity();
  EXPECT_DOUBLE_EQ(line->opacity(), 0.2);
  EXPECT_EQ(line->scene(), s);
  EXPECT_TRUE(sent.empty());
  annotations_t d = Rec(1, 4, ANNOTATION_DELETE);
  s->ManageRemoteItem(&d);
  EXPECT_EQ(s->remoteSlot(1, 4)->item, nullptr);

  // On hold nothing fades.
  GlobalParams.holdFlag = 1;
  l.itemId = 5;
  s->ManageRemoteItem(&l);
  // Two records for one item, just as above where the second one started the fade; only the hold
  // flag differs.
  s->ManageRemoteItem(&l);
  EXPECT_EQ(static_cast<LineAnnotationItem *>(s->remoteSlot(1, 5)->item)->fader, nullptr);
  GlobalParams.holdFlag = 0;
}

// Records from hostile peers: unknown sources, ids and stamp indices reach no table and never
// stop the local user from drawing.
TEST_F(SceneTest, HostileRecordsAreDroppedOrBounded) {
  AnnotationScene *s = NewScene();
  struct Case {
    const char *name;
    annotations_t r;
    bool drawsSomething;
  };
  auto stamp = [](int source, int id, int index) {
    annotations_t r = Rec(source, id, ANNOTATION_NEWSTAMP | ANNOTATION_POSITION);
    r.stampIndex = static_cast<uint8_t>(index);
    r.x = r.y = 500;
    return r;
  };
  // Each bound is tried with the first value beyond it and a far one: sources end at 15, ids at
  // 511 and stamp indices at 63. The last row sits on all three limits at once and must still get
  // through.
  const Case cases[] = {
      {"source 16", stamp(16, 1, 1), false},
      {"source 254", stamp(254, 1, 1), false},
      {"id 512", stamp(2, 512, 1), false},
      {"id 65534", stamp(2, 65534, 1), false},
      {"stamp index 64", stamp(2, 1, 64), false},
      {"stamp index 255", stamp(2, 1, 255), false},
      {"line point of item 0xFFFF", Rec(2, 0xFFFF, ANNOTATION_LINEPOINT), false},
      {"own pointer", Rec(255, 0, ANNOTATION_POSITION | ANNOTATION_NEWSTAMP), false},
      {"source 15", stamp(15, 511, 63), true},  // an empty entry: an item without picture
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an item drawn by one case would still be on the scene and decide the result of
    // the next.
    s->ClearAll();
    annotations_t r = c.r;
    s->ManageRemoteItem(&r);
    EXPECT_EQ(!s->items().isEmpty(), c.drawsSomething);
  }
  // A peer pointer asking for a stamp beyond the table gets the built-in shape.
  annotations_t ptr = Rec(4, 0, 0x49);
  ptr.stampIndex = 200;
  s->ManageRemoteItem(&ptr);
  ASSERT_NE(s->remotePointers[4].item, nullptr);
  EXPECT_TRUE(static_cast<SvgPointerItem *>(s->remotePointers[4].item)->renderer->isValid());

  // Own-source records use the own slots but never take the last own id.
  s->ClearAll();
  annotations_t own = stamp(255, 511, 1);
  s->ManageRemoteItem(&own);
  EXPECT_EQ(s->ownSlots[511].kind, kAnnotationStamp);
  EXPECT_TRUE(s->ownSlots[511].item->flags() & QGraphicsItem::ItemIsMovable);
  // Taking the item would normally push the next id to 512, and the local user could then never
  // draw again. The counter stops at 511 instead, so the next press reuses that slot and replaces
  // the stamp with a line.
  EXPECT_EQ(s->nextOwnId, 511);
  annotations_t ownDelete = Rec(255, 511, ANNOTATION_DELETE);
  s->ManageRemoteItem(&ownDelete);  // single deletes of the own source are ignored
  EXPECT_NE(s->ownSlots[511].item, nullptr);
  s->SetAnnotationMode(2, -1, -1, -1);
  sent.clear();
  Press(s, QPointF(3, 3));
  ASSERT_EQ(sent.size(), 1u);  // the local user still draws
  EXPECT_EQ(sent[0].r.itemId, 511);
  EXPECT_EQ(s->ownSlots[511].kind, kAnnotationLine);
}

// The slot bound at the last id and one past it, as a peer's records reach it, and the
// text size cap likewise.
TEST_F(SceneTest, SlotBoundAndTextSizeCapAtTheLimit) {
  AnnotationScene *s = NewScene();
  struct SlotCase {
    int source, id;
    // Item 0 is the pointer, which is kept in a table of its own and so has no slot here. A
    // negative source has to be turned away before it is used as an index.
    bool hasSlot;
  } slotCases[] = {{15, 511, true}, {15, 512, false}, {0, 1, true}, {0, 0, false}, {16, 1, false}, {-1, 1, false}};
  for (const SlotCase &c : slotCases) {
    SCOPED_TRACE(std::to_string(c.source) + "/" + std::to_string(c.id));
    EXPECT_EQ(s->remoteSlot(c.source, c.id) != nullptr, c.hasSlot);
  }
  // Source 15, item 512 is the slot just past the table's end.
  annotations_t made = Rec(15, 511, ANNOTATION_NEWSTAMP | ANNOTATION_POSITION);
  made.stampIndex = 1;
  made.x = made.y = 500;
  s->ManageRemoteItem(&made);
  ASSERT_EQ(s->items().size(), 1);
  annotations_t past = Rec(15, 512, ANNOTATION_DELETE);
  // This delete must be dropped without touching the neighbouring item, so the count stays at 1.
  s->ManageRemoteItem(&past);
  EXPECT_EQ(s->items().size(), 1);
  annotations_t last = Rec(15, 511, ANNOTATION_DELETE);
  s->ManageRemoteItem(&last);
  EXPECT_TRUE(s->items().isEmpty());

  for (unsigned size : {999u, 1000u, 1001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    TextAnnotationItem text(1, 0, QPoint(10, 10), 0xFF0000, 0x101010, size, QStringLiteral("a"));
    // The cap has to be applied while the value is still unsigned: 0xFFFFFFFF turned into an int
    // first would be -1 and slip under the limit.
    EXPECT_EQ(text.textSize, static_cast<int>(std::min(size, 1000u)));
  }
}

// Two scenes joined through the text form: what one draws, the other shows the same.
TEST_F(SceneTest, TwoScenesConverge) {
  GlobalParams.annotationFlags = 0x06;
  AnnotationScene *a = NewScene();
  AnnotationScene *b = NewScene();
  int decoded = 0;
  // Replaces the recorder from NewScene, so nothing of this scene reaches the sent list. An ASSERT
  // in here leaves only the lambda, and the count of decoded records further down shows whether
  // they got through.
  a->send = [&](annotations_t *r) {
    annotations_t copy = *r;
    copy.source = 6;  // the send path puts the sender's participant index in
    char text[ANNOTATION_TEXT_BUFFER];
    const int n = annotation_encode(&copy, text, sizeof text);
    ASSERT_GT(n, 0);
    annotations_t got{};
    ASSERT_EQ(annotation_decode(text, &got), 0) << text;
    ++decoded;
    b->ManageRemoteItem(&got);
    // The decoder gives the record its own text, which has to be freed here, and only after the
    // other scene has read it.
    annotation_free_text(&got);
  };
  a->SetAnnotationMode(2, -1, 0x123456, -1);
  Press(a, QPointF(64, 36));
  for (int i = 1; i <= 6; ++i) {
    // Each step is just long enough for its point to be sent, so the line ends up with seven
    // points on both sides.
    EngineClock_AdvanceMs(41);
    Drag(a, QPointF(64 + 20 * i, 36 + 10 * i));
  }
  Release(a, QPointF(184, 96));
  a->SetAnnotationMode(3, 1, 0x654321, -1);
  Press(a, QPointF(320, 180));
  Drag(a, QPointF(420, 180));
  EngineClock_AdvanceMs(41);
  Drag(a, QPointF(440, 200));
  Release(a, QPointF(440, 200));
  a->SetAnnotationMode(4, -1, 0x000000, 3);
  QString words = QStringLiteral("look here");
  a->UpdateText(words);
  Press(a, QPointF(500, 300));
  Release(a, QPointF(520, 250));
  // The line's seven points, the stamp and the text alone make nine records.
  EXPECT_GT(decoded, 8);

  // Ids follow the order of drawing: 1 is the line, 2 the stamp and 3 the text.
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    const AnnotationScene::OwnSlot &mine = a->ownSlots[static_cast<size_t>(id)];
    const AnnotationScene::RemoteSlot *theirs = b->remoteSlot(6, id);
    ASSERT_NE(theirs->item, nullptr);
    EXPECT_EQ(theirs->kind, mine.kind);
    EXPECT_NEAR(theirs->item->rotation(), mine.item->rotation(), 1.0);
    EXPECT_NEAR(theirs->item->scale(), mine.item->scale(), 0.01);
  }
  auto *lineA = static_cast<LineAnnotationItem *>(a->ownSlots[1].item);
  auto *lineB = static_cast<LineAnnotationItem *>(b->remoteSlot(6, 1)->item);
  EXPECT_EQ(lineB->pointCount, lineA->pointCount);
  EXPECT_EQ(lineB->colour, 0x123456u);
  for (int k = 0; k < lineA->pointCount; ++k) {
    // One thousandth is 0.64 wide and 0.36 high, so a trip through the record can shift a point
    // slightly: x = 84 goes out as 131 and comes back as 83.84.
    EXPECT_NEAR(lineB->points[k].x(), lineA->points[k].x(), 1);
    EXPECT_NEAR(lineB->points[k].y(), lineA->points[k].y(), 1);
  }
  auto *stampA = static_cast<SvgAnnotationItem *>(a->ownSlots[2].item);
  auto *stampB = static_cast<SvgAnnotationItem *>(b->remoteSlot(6, 2)->item);
  EXPECT_NEAR(stampB->anchor.x(), stampA->anchor.x(), 1);
  EXPECT_NEAR(stampB->anchor.y(), stampA->anchor.y(), 1);
  EXPECT_EQ(stampB->colour, 0x654321u);
  auto *textB = static_cast<TextAnnotationItem *>(b->remoteSlot(6, 3)->item);
  EXPECT_EQ(textB->text, QStringLiteral("look here"));

  // Moving an own stamp moves the peer's copy; the clear reaches it too.
  annotations_t clear{};
  clear.itemId = ANNOTATION_ITEM_ALL;
  clear.flags = ANNOTATION_DELETE;
  // Calling the send hook directly clears only the receiving scene; the sender keeps its items.
  a->send(&clear);
  EXPECT_TRUE(b->items().isEmpty());
}

// ---- snapshots

struct SnapshotWriter {
  // Builds a snapshot byte by byte. The first four bytes are room for the length, which done()
  // fills in when the records are complete.
  std::vector<unsigned char> bytes = {0, 0, 0, 0};
  // Low byte first: 500 is 0x01F4 and is written as F4 01.
  void i16(int v) {
    bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  }
  // Takes 64 bits so that ids and unsigned colours can share it without a sign change; the low 32
  // bits are written.
  void i32(int64_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>((v >> (8 * k)) & 0xFF));
  }
  // The 14 bytes with which each record begins, whatever its kind. What follows, and how long it
  // is, depends on the kind.
  void head(int id, int kind, int source, uint32_t colour, int x, int y) {
    i32(id);
    bytes.push_back(static_cast<unsigned char>(kind));
    bytes.push_back(static_cast<unsigned char>(source));
    i32(colour);
    i16(x);
    i16(y);
  }
  // Needs at least one point: the first is used as the record's position and is then repeated at
  // the head of the list.
  void line(int id, int source, std::vector<QPoint> points) {
    head(id, 2, source, 0xFF0000, points[0].x(), points[0].y());
    i16(0);
    i16(static_cast<int>(points.size()));
    for (QPoint p : points) {
      i16(p.x());
      i16(p.y());
    }
  }
  // Six more bytes after the head make 20 in all. The 150 is the size in hundredths and the 90 the
  // rotation in degrees.
  void stamp(int id, int source, int index) {
    head(id, 3, source, 0x00FF00, 500, 500);
    i16(150);
    i16(index);
    i16(90);
  }
  void text(int id, int source, const char *t) {
    head(id, 4, source, 0x000000, 100, 100);
    i16(3);
    i16(300);
    i16(300);
    bytes.insert(bytes.end(), t, t + std::strlen(t) + 1);
  }
  // Works on a copy and writes the length without its own four bytes. extraCount makes the length
  // lie: two stamps take 40 bytes, so -1 states 39 and 1000 states 1040.
  std::vector<unsigned char> done(int extraCount = 0) {
    std::vector<unsigned char> out = bytes;
    const int64_t n = static_cast<int64_t>(out.size()) - 4 + extraCount;
    for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<unsigned char>((n >> (8 * k)) & 0xFF);
    return out;
  }
};

TEST_F(SceneTest, LoadFillsSlotsAndStopsAtBadRecords) {
  struct Case {
    const char *name;
    std::function<void(SnapshotWriter &)> write;
    int extraCount;
    int items;  // items made
  };
  // Loading stops at the first record it cannot take and keeps what came before. With a length
  // that is too large, the size of the buffer is the limit; with one that is too small, the stated
  // length is.
  const Case cases[] = {
      {"three kinds",
       [](SnapshotWriter &w) {
         w.line(1, 255, {{100, 100}, {200, 200}, {300, 100}});
         w.stamp(2, 3, 1);
         w.text(3, 255, "note");
       },
       0, 3},
      {"unknown kind ends it",
       [](SnapshotWriter &w) {
         w.stamp(2, 3, 1);
         // A sound stamp behind the unknown kind is not made either: without knowing the kind
         // there is no telling where the next record starts.
         w.head(4, 7, 3, 0, 0, 0);
         w.stamp(5, 3, 1);
       },
       0, 1},
      {"source 16 ends it", [](SnapshotWriter &w) { w.stamp(1, 3, 1), w.stamp(2, 16, 1); }, 0, 1},
      {"id 512 ends it", [](SnapshotWriter &w) { w.stamp(1, 3, 1), w.stamp(512, 3, 1); }, 0, 1},
      {"stamp index 64 ends it", [](SnapshotWriter &w) { w.stamp(1, 3, 1), w.stamp(2, 3, 64); }, 0, 1},
      {"count past the bytes", [](SnapshotWriter &w) { w.stamp(1, 3, 1), w.stamp(2, 3, 1); }, 1000, 2},
      {"record cut by the count", [](SnapshotWriter &w) { w.stamp(1, 3, 1), w.stamp(2, 3, 1); }, -1, 1},
      {"line longer than its bytes",
       [](SnapshotWriter &w) {
         w.stamp(1, 3, 1);
         w.head(2, 2, 3, 0, 0, 0);
         w.i16(0);
         // Claims 30000 points, or 120000 bytes, with none following. The count has to be checked
         // against the bytes left before any point is read.
         w.i16(30000);
       },
       0, 1},
      {"text without its end",
       [](SnapshotWriter &w) {
         w.stamp(1, 3, 1);
         w.text(2, 3, "abc");
         // Takes off the terminating zero. done() then states the shorter length, so a search for
         // the end of the text would run out of the buffer.
         w.bytes.pop_back();
       },
       0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AnnotationScene *s = NewScene();
    SnapshotWriter w;
    c.write(w);
    const std::vector<unsigned char> snap = w.done(c.extraCount);
    // Exactly the given bytes: a read past them is a fault the sanitizer sees.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[snap.size()]);
    std::memcpy(exact.get(), snap.data(), snap.size());
    s->Load(exact.get(), int(snap.size()));
    EXPECT_EQ(s->items().size(), c.items);
  }

  AnnotationScene *s = NewScene();
  SnapshotWriter w;
  w.line(1, 255, {{100, 100}, {200, 200}, {300, 100}});
  w.stamp(2, 3, 1);
  w.text(3, 255, "note");
  const std::vector<unsigned char> snap = w.done();
  s->Load(snap.data(), int(snap.size()));
  EXPECT_TRUE(LogHas("REPORT_OXGUI : AnnotationScene::Load : " + std::to_string(snap.size() - 4) + " bytes"));
  ASSERT_EQ(s->ownSlots[1].kind, kAnnotationLine);
  EXPECT_EQ(static_cast<LineAnnotationItem *>(s->ownSlots[1].item)->pointCount, 3);
  EXPECT_EQ(static_cast<LineAnnotationItem *>(s->ownSlots[1].item)->firstPointNow(), QPointF(64, 36));
  // Source 255 stands for the local user, so the item goes to the own slots and can be dragged
  // again after loading.
  EXPECT_TRUE(s->ownSlots[1].item->flags() & QGraphicsItem::ItemIsMovable);
  ASSERT_EQ(s->remoteSlot(3, 2)->kind, kAnnotationStamp);
  EXPECT_DOUBLE_EQ(s->remoteSlot(3, 2)->item->scale(), 1.5);
  EXPECT_DOUBLE_EQ(s->remoteSlot(3, 2)->item->rotation(), 90);
  ASSERT_EQ(s->ownSlots[3].kind, kAnnotationText);
  EXPECT_EQ(static_cast<TextAnnotationItem *>(s->ownSlots[3].item)->text, QStringLiteral("note"));
  // One above the highest own id loaded, which is 3. The peer's stamp with id 2 does not count,
  // and the gap it leaves among the own ids is not filled.
  EXPECT_EQ(s->nextOwnId, 4);

  // Loading replaces what is on the scene, so even an empty snapshot clears it.
  s->Load(nullptr, 0);
  EXPECT_TRUE(s->items().isEmpty());
}

TEST_F(SceneTest, AvatarLabelsAreRebuiltOnlyWhenTheAvatarChanged) {
  AnnotationScene *s = NewScene();
  int count = 1, built = 0;
  // Returns the captured variable, so raising it further down looks like a changed avatar to the
  // scene.
  s->avatarChangeCount = [&](int) { return count; };
  s->avatarImage = [&](int) {
    ++built;
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
  };
  s->LoadRemoteAvatar(2);
  QGraphicsItem *first = s->remoteLabels[2].item;
  ASSERT_NE(first, nullptr);
  // The label is made hidden, since this participant has no pointer yet for it to go with.
  EXPECT_FALSE(first->isVisible());
  s->LoadRemoteAvatar(2);
  EXPECT_EQ(built, 1);
  count = 2;
  // The rebuild may replace the label, so later checks read it from the table again and not from
  // the first pointer.
  s->LoadRemoteAvatar(2);
  EXPECT_EQ(built, 2);
  s->LoadRemoteAvatar(16);
  s->LoadRemoteAvatar(-1);
  // Indices outside the table are turned away before the image is even asked for, so the count of
  // images built does not move.
  EXPECT_EQ(built, 2);
  // The label shows with its participant's pointer and outlives a clear.
  annotations_t ptr = Rec(2, 0, 0x49);
  s->ManageRemoteItem(&ptr);
  EXPECT_TRUE(s->remoteLabels[2].item->isVisible());
  s->ClearAll();
  EXPECT_EQ(s->remoteLabels[2].item->scene(), s);
}

}  // namespace

/*
 * Checks myPushButton from slice geometry through painted pixels to state rules and mouse signals.
 * Painting is judged by grabbing the widget into an image and reading single pixels, and input by
 * sending events straight to the button, so no real pointer is needed. A button is set up in a
 * fixed order: setMaxState makes room for the states, load gives a state its pictures, and
 * setState picks the one to show. Refused or incomplete steps show up as false results and as log
 * lines, which are counted before and after.
 */
#include "gui/myPushButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <memory>

#include "../app/EngineTestSupport.h"

namespace {

// One flat colour per picture, so a single pixel tells which picture was drawn.
QPixmap Solid(int w, int h, QColor colour) {
  QPixmap p(w, h);
  p.fill(colour);
  return p;
}

// 40 x 30: a 5-pixel red frame, blue inside, one green pixel at the inner top-left.
QPixmap Framed() {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  QPainter painter(&image);
  painter.fillRect(5, 5, 30, 20, Qt::blue);
  // The painter must be finished before the image is written to directly.
  painter.end();
  image.setPixel(5, 5, qRgb(0, 255, 0));
  return QPixmap::fromImage(image);
}

// Slices run left to right, then top to bottom. Corners keep their size and the rest takes what
// remains: in the first case the middle is 40 - 5 - 5 = 30 wide in the source and 80 - 5 - 5 = 70
// in the target. In the second, the target middle is 50 - 2 - 3 = 45 by 40 - 4 - 6 = 30.
TEST(myPushButtonSlices, NineRectangles) {
  struct Case {
    const char *name;
    int w, h, W, H, L, R, T, B;
    QRect source[9];
    QRect target[9];
  };
  const Case cases[] = {
      {"40 x 30 on 80 x 30, insets 5",
       40, 30, 80, 30, 5, 5, 5, 5,
       {{0, 0, 5, 5}, {5, 0, 30, 5}, {35, 0, 5, 5},
        {0, 5, 5, 20}, {5, 5, 30, 20}, {35, 5, 5, 20},
        {0, 25, 5, 5}, {5, 25, 30, 5}, {35, 25, 5, 5}},
       {{0, 0, 5, 5}, {5, 0, 70, 5}, {75, 0, 5, 5},
        {0, 5, 5, 20}, {5, 5, 70, 20}, {75, 5, 5, 20},
        {0, 25, 5, 5}, {5, 25, 70, 5}, {75, 25, 5, 5}}},
      {"uneven insets",
       20, 20, 50, 40, 2, 3, 4, 6,
       {{0, 0, 2, 4}, {2, 0, 15, 4}, {17, 0, 3, 4},
        {0, 4, 2, 10}, {2, 4, 15, 10}, {17, 4, 3, 10},
        {0, 14, 2, 6}, {2, 14, 15, 6}, {17, 14, 3, 6}},
       {{0, 0, 2, 4}, {2, 0, 45, 4}, {47, 0, 3, 4},
        {0, 4, 2, 30}, {2, 4, 45, 30}, {47, 4, 3, 30},
        {0, 34, 2, 6}, {2, 34, 45, 6}, {47, 34, 3, 6}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto slices = myPushButton::nineSlices(c.w, c.h, c.W, c.H, c.L, c.R, c.T, c.B);
    for (int i = 0; i < 9; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(slices[static_cast<size_t>(i)].source, c.source[i]);
      EXPECT_EQ(slices[static_cast<size_t>(i)].target, c.target[i]);
    }
  }
}

TEST(myPushButtonPaint, BordersKeepTheirSizeAndTheMiddleStretches) {
  QPixmap framed = Framed();
  myPushButton button;
  button.setMaxState(1);
  button.load(0, &framed, &framed, &framed, &framed);
  button.setResizeRatio(5, 5, 5, 5);
  button.setState(0);
  button.setFixedSize(80, 30);
  const QImage shown = button.grab().toImage();
  // The first and last column of each side border, then the same for the rows. A border that
  // stretched or shrank would move one of these edges.
  for (int x : {0, 4, 75, 79}) EXPECT_EQ(shown.pixel(x, 15), qRgb(255, 0, 0)) << x;
  for (int y : {0, 4, 25, 29}) EXPECT_EQ(shown.pixel(40, y), qRgb(255, 0, 0)) << y;
  // Columns 5 and 74 are the first and last of the stretched middle, right beside the borders.
  EXPECT_EQ(shown.pixel(5, 15), qRgb(0, 0, 255));
  EXPECT_EQ(shown.pixel(74, 15), qRgb(0, 0, 255));
  // The inner top-left pixel grows to 70 / 30 by 20 / 20 of the target.
  EXPECT_EQ(shown.pixel(5, 5), qRgb(0, 255, 0));
  // One source pixel becomes 70 / 30, about 2.33, wide and covers x from 5 to about 7.33. So 6 is
  // green and 8 is blue, while 7 lies on the edge and is not checked.
  EXPECT_EQ(shown.pixel(6, 5), qRgb(0, 255, 0));
  EXPECT_EQ(shown.pixel(8, 5), qRgb(0, 0, 255));

  // Without insets the whole picture stretches: the frame doubles in width.
  button.setResizeRatio(0, 0, 0, 0);
  const QImage plain = button.grab().toImage();
  // The scale is 80 / 40 = 2, so the 5-pixel frame covers columns 0 to 9 and 70 to 79. Columns 8
  // and 71 would be blue if the insets still applied.
  EXPECT_EQ(plain.pixel(8, 15), qRgb(255, 0, 0));
  EXPECT_EQ(plain.pixel(71, 15), qRgb(255, 0, 0));
}

// The pictures are fixture members, so the pointers given to load stay valid for the whole test.
// wideNormal has its own size as well as its own colour, which lets the size checks tell the
// states apart.
class ButtonStates : public ::testing::Test {
 protected:
  QPixmap normal = Solid(20, 10, Qt::white), pressed = Solid(20, 10, Qt::black),
          highlighted = Solid(20, 10, Qt::yellow), disabled = Solid(20, 10, Qt::gray),
          wideNormal = Solid(30, 12, Qt::cyan);
};

// Disabled is chosen before pressed, pressed before hovered, and normal comes last. A missing
// picture has no fallback to the normal one: nothing is drawn and one warning names the picture
// and the state.
TEST_F(ButtonStates, PictureChoiceAndMissingPictures) {
  struct Case {
    const char *name;
    int state;
    bool enabled, down, hovered;
    // Zero cannot clash with a real colour, because QColor::rgb() sets the alpha byte to 255.
    QRgb colour;  // 0: nothing drawn
    const char *log;
  };
  const Case cases[] = {
      {"normal", 0, true, false, false, QColor(Qt::white).rgb(), nullptr},
      {"pressed", 0, true, true, false, QColor(Qt::black).rgb(), nullptr},
      {"hovered", 0, true, false, true, QColor(Qt::yellow).rgb(), nullptr},
      {"pressed wins over hovered", 0, true, true, true, QColor(Qt::black).rgb(), nullptr},
      {"disabled wins", 0, false, true, true, QColor(Qt::gray).rgb(), nullptr},
      {"state 1 normal", 1, true, false, false, QColor(Qt::cyan).rgb(), nullptr},
      {"state 1 without a pressed picture", 1, true, true, false, 0,
       "WARNING_OXGUI : myPushButton::paintEvent::failed: _PixPressed 1 NULL\n"},
      {"state 1 without a highlighted picture", 1, true, false, true, 0,
       "WARNING_OXGUI : myPushButton::paintEvent::failed: _PixHighlighted 1 NULL\n"},
      {"state 1 without a disabled picture", 1, false, false, false, 0,
       "WARNING_OXGUI : myPushButton::paintEvent::failed: _PixDisabled 1 NULL\n"},
      {"no state", -1, true, false, false, 0, "WARNING_OXGUI : myPushButton::paintEvent::failed\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QWidget parent;
    // The magenta parent shows through wherever the button paints nothing, which turns "nothing
    // drawn" into a colour that can be checked.
    parent.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::magenta);
    parent.setPalette(palette);
    auto *button = new myPushButton(&parent);
    parent.show();
    ASSERT_EQ(button->setMaxState(2), 2);
    EXPECT_TRUE(button->load(0, &normal, &pressed, &highlighted, &disabled));
    // The result is false because three pictures are missing, yet the normal one is kept: the
    // "state 1 normal" case draws its cyan.
    EXPECT_FALSE(button->load(1, &wideNormal, nullptr, nullptr, nullptr));
    ASSERT_TRUE(button->setState(c.state));
    button->setEnabled(c.enabled);
    button->setDown(c.down);
    if (c.hovered) {
      QHoverEvent enter(QEvent::HoverEnter, QPointF(1, 1), QPointF(-1, -1));
      QApplication::sendEvent(button, &enter);
    }
    // Counted just before the grab, since showing the parent or an earlier case may already have
    // logged the same line. The grab must add exactly one.
    const int before = c.log ? enginetest::CountLogLines(c.log) : 0;
    const QImage shown = parent.grab(QRect(button->pos(), button->size())).toImage();
    // Pixel (3, 3) lies inside both the 20 x 10 and the 30 x 12 picture.
    EXPECT_EQ(shown.pixel(3, 3), c.colour ? c.colour : QColor(Qt::magenta).rgb());
    if (c.log) {
      EXPECT_EQ(enginetest::CountLogLines(c.log), before + 1);
    }
  }
}

// With two states the valid indexes are 0 and 1, and -1 stands for no state. A refused setState(2)
// leaves the state as it was, here still -1.
TEST_F(ButtonStates, LoadAndStateRules) {
  myPushButton button;
  EXPECT_FALSE(button.load(&normal, &pressed, &highlighted, &disabled));  // no state yet
  EXPECT_EQ(button.setMaxState(2), 2);
  EXPECT_FALSE(button.load(2, &normal, &pressed, &highlighted, &disabled));
  EXPECT_FALSE(button.setState(2));
  EXPECT_EQ(button.getState(), -1);

  const int warnings = enginetest::CountLogLines("WARNING_OXGUI : myPushButton::load::failed\n");
  // Two pictures are missing, but the call logs one warning, not one for each.
  EXPECT_FALSE(button.load(1, &wideNormal, nullptr, &highlighted, nullptr));
  EXPECT_EQ(enginetest::CountLogLines("WARNING_OXGUI : myPushButton::load::failed\n"), warnings + 1);
  EXPECT_NE(button.maximumSize(), QSize(30, 12));  // only state 0's picture sizes the button at load
  // Without an index the pictures go to state 0. State 1 keeps wideNormal, as its 30 x 12 size
  // further down shows.
  EXPECT_TRUE(button.load(&normal, &pressed, &highlighted, &disabled));
  EXPECT_EQ(button.minimumSize(), QSize(20, 10));
  EXPECT_EQ(button.maximumSize(), QSize(20, 10));

  // Without an index the text applies to both states. The next call then replaces it for state 1
  // alone, leaving "both" on state 0.
  button.setToolTips("both");
  button.setToolTips(1, "second");
  EXPECT_TRUE(button.toolTip().isEmpty());  // shown from the next setState
  EXPECT_TRUE(button.setState(1));
  EXPECT_EQ(button.toolTip(), "second");
  EXPECT_EQ(button.maximumSize(), QSize(30, 12));  // state 1's normal picture
  EXPECT_TRUE(button.setState(0));
  EXPECT_EQ(button.toolTip(), "both");
  EXPECT_EQ(button.maximumSize(), QSize(20, 10));
  // Going back to no state is accepted and clears the tooltip.
  EXPECT_TRUE(button.setState(-1));
  EXPECT_TRUE(button.toolTip().isEmpty());
}

// Qt passes a mouse event on to the parent widget when the child ignores it, so these counts show
// whether the button let the event through.
class ParentCounter : public QWidget {
 public:
  int presses = 0, releases = 0;

 protected:
  void mousePressEvent(QMouseEvent *) override { ++presses; }
  void mouseReleaseEvent(QMouseEvent *) override { ++releases; }
};

void Click(QWidget *w, Qt::MouseButton button) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), button, button, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  // The held buttons are NoButton here because a release reports what is still down after it.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// Opacity decides only whether the parent sees the press and release. The button's own signal
// fires either way.
TEST_F(ButtonStates, ClicksCarryTheStateAndReachTheParentUnlessOpaque) {
  struct Case {
    const char *name;
    Qt::MouseButton button;
    bool opaque;
    int left, right, parentSees;
  };
  const Case cases[] = {
      {"right click", Qt::RightButton, false, 0, 1, 1},
      {"left click", Qt::LeftButton, false, 1, 0, 1},
      {"left click, opaque", Qt::LeftButton, true, 1, 0, 0},
      {"right click, opaque", Qt::RightButton, true, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParentCounter parent;
    auto *button = new myPushButton(&parent);
    button->setMaxState(2);
    button->load(0, &normal, &pressed, &highlighted, &disabled);
    button->load(1, &normal, &pressed, &highlighted, &disabled);
    // State 1 rather than 0, so that a signal carrying a default zero would be noticed.
    button->setState(1);
    button->setMouseOpacity(c.opaque);
    QSignalSpy left(button, &myPushButton::si_leftclick);
    QSignalSpy right(button, &myPushButton::si_rightclick);
    Click(button, c.button);
    ASSERT_EQ(left.count(), c.left);
    ASSERT_EQ(right.count(), c.right);
    // Each case fires exactly one of the two signals, so the other spy is empty and must not be
    // indexed.
    const QSignalSpy &fired = c.left ? left : right;
    EXPECT_EQ(fired.at(0).at(0).toInt(), 1);
    EXPECT_EQ(parent.presses, c.parentSees);
    EXPECT_EQ(parent.releases, c.parentSees);
  }
}

TEST_F(ButtonStates, DoubleClickAndHover) {
  // No states or pictures are set up, which shows that these signals do not depend on them.
  myPushButton button;
  QSignalSpy doubles(&button, &myPushButton::si_doubleClicked);
  QSignalSpy in(&button, &myPushButton::si_focusIn);
  QSignalSpy out(&button, &myPushButton::si_focusOut);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&button, &dbl);
  EXPECT_EQ(doubles.count(), 1);
  // The second point is the previous position: (-1, -1) is outside, so the pointer comes in. The
  // leave event swaps the two.
  QHoverEvent enter(QEvent::HoverEnter, QPointF(1, 1), QPointF(-1, -1));
  QApplication::sendEvent(&button, &enter);
  QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(1, 1));
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(in.count(), 1);
  EXPECT_EQ(out.count(), 1);
}

}  // namespace

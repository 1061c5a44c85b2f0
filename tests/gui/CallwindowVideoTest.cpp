/*
 * Checks call window tiles one at a time, without a call: their layout, painting, annotations,
 * subtitles, avatars and names. The tests build tiles under widgets that are never shown, feed
 * them through setDataContext() or direct calls, then read back labels, scenes, grabbed pixels and
 * recorded service calls. Tiles take their settings from GlobalParams and reach the outside
 * through CallwindowTiles_Services(). Both are shared by the whole process, so the fixture sets
 * them before a test creates its first tile. Where a subtitle check depends on text width or row
 * height, it measures the tile's own font, so it holds with whatever fonts are installed.
 */
#include "gui/CallwindowVideo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsRectItem>
#include <QResizeEvent>
#include <vector>

#include "../app/EngineTestSupport.h"
#include "app/GlobalParams.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationText.h"

namespace {

// Format_RGB32 takes four bytes a pixel and has no padding between rows, so bits() can be passed
// on as a plain w x h buffer.
QImage Filled(int w, int h, QRgb colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// Qt holds back the resize event of a hidden widget until it is shown, and these tiles stay
// hidden, so the event is sent by hand. Without it the layout code in the tile's resize handler
// would not run. The old size in the event equals the new one, because setFixedSize() has already
// taken effect.
void Resize(QWidget *w, QSize size) {
  w->setFixedSize(size);
  QResizeEvent event(size, w->size());
  QApplication::sendEvent(w, &event);
}

class TileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalParams_Clear();
    GlobalParams_SetDefaults();
    services = CallwindowTileServices{};
    // Copies the record but not the characters its text pointer refers to, so a test may compare
    // that pointer but should not read through it later.
    services.sendAnnotation = [this](annotations_t *r) { sent.push_back(*r); };
    services.avatar = [this](int index) {
      ++avatarAsks;
      // The red value names the owner: participant 5 gets qRgb(50, 0, 0), so one pixel tells whose
      // avatar a tile shows. An index outside 0 to 15 gives a null image.
      return index >= 0 && index < 16 ? Filled(200, 200, qRgb(10 * index, 0, 0)) : QImage();
    };
    // Read through the fixture at each call, so a test reports a new avatar just by changing
    // counts[index].
    services.avatarChangeCount = [this](int index) { return index >= 0 && index < 16 ? counts[index] : 0; };
    CallwindowTiles_Services() = services;
    parent.resize(1280, 720);
  }
  // The installed lambdas hold a pointer to this fixture, so they must be gone before it is
  // destroyed.
  void TearDown() override { CallwindowTiles_Services() = CallwindowTileServices{}; }

  CallwindowTileServices services;
  std::vector<annotations_t> sent;
  int avatarAsks = 0;
  int counts[16] = {};
  // Tiles are locals of the test body and die before this member. Each one leaves its parent's
  // child list as it goes, so the parent does not delete it a second time.
  QWidget parent;
};

// ---- video tiles

TEST_F(TileTest, AnnotationPictureSizeFollowsTheTile) {
  // The picture keeps the tile's shape, and the scale maps it back onto the tile: 100x50 becomes
  // 640x320, and 100 / 640 = 50 / 320 = 0.15625. A tile with a zero side has no shape to follow
  // and gets 640x360 at scale 1.
  struct Case {
    QSize tile;
    QSize picture;
    double scale;
  };
  const Case cases[] = {
      {{1280, 720}, {640, 360}, 2.0},  {{360, 640}, {360, 640}, 1.0}, {{640, 640}, {640, 640}, 1.0},
      {{100, 50}, {640, 320}, 0.15625}, {{0, 0}, {640, 360}, 1.0},     {{0, 300}, {640, 360}, 1.0},
  };
  // One tile goes through all the rows, so a value left over from the row before shows up too: 0x0
  // has to bring the scale back from 0.15625 to 1.
  CallwindowVideoTitled tile(0, &parent);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.tile.width() << "x" << c.tile.height());
    Resize(&tile, c.tile);
    EXPECT_EQ(QSize(tile.annotationScene()->pictureWidth, tile.annotationScene()->pictureHeight), c.picture);
    EXPECT_DOUBLE_EQ(tile.annotationView()->transform().m11(), c.scale);
    EXPECT_DOUBLE_EQ(tile.annotationView()->transform().m22(), c.scale);
    if (!c.tile.isEmpty()) {
      EXPECT_EQ(tile.annotationView()->sceneRect(), QRectF(0, 0, c.tile.width(), c.tile.height()));
    }
  }
}

TEST_F(TileTest, FramesAreCopiedAndPaintedOverTheWholeTile) {
  CallwindowVideoTitled tile(0, &parent);
  // Four times the 16x9 frame in both directions, so the pixels checked near two opposite corners
  // show that the frame is stretched over the tile.
  Resize(&tile, QSize(64, 36));
  EXPECT_EQ(tile.grab().toImage().pixel(30, 20), qRgb(0, 0, 0));  // no picture yet: black

  QImage frame = Filled(16, 9, qRgb(0, 200, 0));
  tile.updatePixmap(frame.bits(), 16, 9);
  // No other QImage shares this data, so fill() writes into the very memory that was passed in. A
  // tile that had kept the pointer would now turn red.
  frame.fill(qRgb(200, 0, 0));  // the caller reuses its buffer at once
  EXPECT_EQ(tile.picture().pixel(3, 3), qRgb(0, 200, 0));
  const QImage shown = tile.grab().toImage();
  EXPECT_EQ(shown.pixel(1, 1), qRgb(0, 200, 0));
  EXPECT_EQ(shown.pixel(62, 34), qRgb(0, 200, 0));

  // A snapshot's copy keeps its frame while new frames of the same size arrive.
  const QImage held = tile.picture();
  // The buffer has been red since the fill above, so green in the held copy and red in the tile
  // tell the two frames apart.
  tile.updatePixmap(frame.bits(), 16, 9);
  EXPECT_EQ(held.pixel(3, 3), qRgb(0, 200, 0));
  EXPECT_EQ(tile.picture().pixel(3, 3), qRgb(200, 0, 0));
  // A null buffer or a zero width is ignored, and the last good picture stays.
  tile.updatePixmap(nullptr, 16, 9);
  tile.updatePixmap(frame.bits(), 0, 9);
  EXPECT_EQ(tile.picture().size(), QSize(16, 9));
}

TEST_F(TileTest, SelfViewPaintingSwitch) {
  CallwindowVideoButtonTitled self(-2, &parent);
  Resize(&self, QSize(32, 18));
  self.updateImage(Filled(32, 18, qRgb(0, 0, 220)));
  ASSERT_EQ(self.grab().toImage().pixel(5, 5), qRgb(0, 0, 220));
  self.setDataContext(WindowInfoType_PipOnOff, {0});
  EXPECT_FALSE(self.painting());
  // This attribute promises Qt that the widget fills its whole area. While painting is off the
  // promise does not hold, and keeping it could leave old pixels on screen.
  EXPECT_FALSE(self.testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_NE(self.grab().toImage().pixel(5, 5), qRgb(0, 0, 220));
  self.setDataContext(WindowInfoType_PipOnOff, {1});
  EXPECT_TRUE(self.testAttribute(Qt::WA_NoSystemBackground));
  // No new image was passed in since painting went off, so the tile must have kept the last one.
  EXPECT_EQ(self.grab().toImage().pixel(5, 5), qRgb(0, 0, 220));
}

TEST_F(TileTest, PointerModes) {
  CallwindowVideoTitled tile(0, &parent);
  // Stands in for a drawing: modes 1 and 2 must leave it in the scene, and mode 15 must remove it.
  tile.annotationScene()->addRect(0, 0, 10, 10);

  tile.setCallPointerMode(1, 0, 0xFF0000, 2);
  EXPECT_EQ(tile.cursor().shape(), Qt::BlankCursor);
  tile.setCallPointerMode(2, 0, 0xFF0000, 2);
  EXPECT_EQ(tile.cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(tile.annotationScene()->items().size(), 1);
  EXPECT_TRUE(sent.empty());

  // Mode 15 clears the local scene and also sends one record that deletes all items, so that the
  // other side can follow.
  tile.setCallPointerMode(15, 0, 0, 0);
  EXPECT_TRUE(tile.annotationScene()->items().isEmpty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, ANNOTATION_DELETE);
  EXPECT_EQ(sent[0].itemId, ANNOTATION_ITEM_ALL);
  EXPECT_EQ(sent[0].source, 0);
  EXPECT_EQ(sent[0].text, nullptr);
  EXPECT_EQ(sent[0].colour, 0u);

  // Without a layer, remote data is ignored; a pointer mode builds the layer again first.
  tile.disableAnnotations();
  EXPECT_EQ(tile.annotationScene(), nullptr);
  EXPECT_EQ(tile.annotationView(), nullptr);
  // With the layer gone, these calls have nothing to draw on; the test only needs them to return
  // without touching the null scene or view.
  annotations_t remote{};
  tile.updateRemoteDrawingPainter(&remote);
  QString text("x");
  tile.updateAnnotationText(text);
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {3});
  // This resize finds no layer to adjust. The one built next gets no resize event of its own, so
  // it has to take its size and scale from the tile.
  Resize(&tile, QSize(1280, 720));
  tile.setCallPointerMode(15, 0, 0, 0);
  ASSERT_NE(tile.annotationScene(), nullptr);
  EXPECT_EQ(tile.annotationScene()->sceneRect(), QRectF(0, 0, 1280, 720));
  // The new layer fits the tile as the first one did.
  EXPECT_DOUBLE_EQ(tile.annotationView()->transform().m11(), 2.0);
  EXPECT_EQ(tile.annotationScene()->pictureHeight, 360);
  EXPECT_EQ(tile.annotationView()->size(), QSize(1280, 720));
  EXPECT_EQ(tile.annotationView()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(sent.size(), 2u);
  tile.setCallPointerMode(1, 0, 0, 0);
  EXPECT_EQ(tile.cursor().shape(), Qt::BlankCursor);
  // Taking the layer away must also bring back the arrow, or the blank cursor of mode 1 would stay
  // over the tile.
  tile.disableAnnotations();
  EXPECT_EQ(tile.cursor().shape(), Qt::ArrowCursor);
}

// ---- subtitles

class SubtitleTest : public TileTest {
 protected:
  void SetUp() override {
    // Has to come first, since it clears GlobalParams and would wipe the settings below.
    TileTest::SetUp();
    SubtitleParams &p = GlobalParams.subtitleParams;
    p.displayTimeMs = 0;  // the clearing timer fires at the next turn of the event loop
    p.fontPixelSize = 16;
    p.areaPercent = 20;
    p.showSpeakerNames = 0;
    // The top hex digit is the index: entry 3 is 0x3000AB, shown as #3000ab. Entry 0 checks that
    // leading zeros are kept, as in #0000ab.
    for (int i = 0; i < 8; ++i) p.speakerColours[i] = 0x100000u * static_cast<unsigned>(i) + 0xAB;
  }
};

TEST_F(SubtitleTest, LineTextColourAndMarkup) {
  struct Case {
    const char *name;
    int speakerNames;
    QString text, from;
    int pid;
    QString line;
  };
  // The colour index is pid & 7, so 0x10F gives 7 and #7000ab. The label shows rich text, so names
  // and words from the call must arrive escaped, or their tags would take effect.
  const Case cases[] = {
      {"speaker name on", 1, "hi", "Ann", 3, "<font color='#3000ab'>Ann: hi"},
      {"speaker name off", 0, "hi", "Ann", 3, "<font color='#3000ab'>hi"},
      {"colour from the low three bits", 0, "hi", "Ann", 0x10F, "<font color='#7000ab'>hi"},
      {"markup stays text", 1, "<b>bold</b> & <img src=x>", "<i>Eve</i>", 0,
       "<font color='#0000ab'>&lt;i&gt;Eve&lt;/i&gt;: &lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=x&gt;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.subtitleParams.showSpeakerNames = c.speakerNames;
    CallwindowVideoTitled tile(0, &parent);
    Resize(&tile, QSize(1280, 720));
    tile.setSubtitles(c.text, c.from, c.pid, 1);
    EXPECT_EQ(tile.subtitleLabel()->text(), c.line + "<br></font>");
    EXPECT_EQ(tile.subtitleLabel()->textFormat(), Qt::RichText);
  }
}

TEST_F(SubtitleTest, InterimLineIsReplacedAndOnlyTheFinalOneClears) {
  CallwindowVideoTitled tile(0, &parent);
  Resize(&tile, QSize(1280, 720));
  tile.setSubtitles("hel", "Ann", 0x201, 1);
  // 0x201 has the same low three bits as pid 1, so it is the same speaker, with 0x200 marking the
  // line as interim. A subtitle takes two list entries, the text being the second, so a size of 2
  // means it was replaced; an appended one would give 4.
  tile.setSubtitles("hello", "Ann", 0x201, 1);
  QApplication::processEvents();
  ASSERT_EQ(tile.subtitleList().size(), 2);  // no timer for interim lines
  EXPECT_EQ(tile.subtitleList()[1], "hello");

  tile.setSubtitles("hello there", "Ann", 1, 1);
  ASSERT_EQ(tile.subtitleList().size(), 2);
  EXPECT_EQ(tile.subtitleList()[1], "hello there");
  // The clearing timer needs a running event loop, so the condition itself processes events each
  // time it is tried.
  EXPECT_TRUE(enginetest::WaitFor([&] {
    QApplication::processEvents();
    return tile.subtitleList().isEmpty();
  }));
  EXPECT_EQ(tile.subtitleLabel()->size(), QSize(0, 0));
  EXPECT_TRUE(tile.subtitleLabel()->text().isEmpty());

  GlobalParams.subtitleParams.displayTimeMs = -5;  // a bad setting still clears
  tile.setSubtitles("bye", "Ann", 1, 1);
  EXPECT_TRUE(enginetest::WaitFor([&] {
    QApplication::processEvents();
    return tile.subtitleList().isEmpty();
  }));
}

TEST_F(SubtitleTest, OnlyTheNewestRowsThatFitAreShown) {
  // Long enough that no line expires while rows are being counted.
  GlobalParams.subtitleParams.displayTimeMs = 60000;
  CallwindowVideoTitled tile(0, &parent);
  Resize(&tile, QSize(1280, 360));
  tile.setSubtitles("first", "", 0, 1);
  // Read only after the first subtitle, because setSubtitles() is what gives the label its font.
  const int L = QFontMetrics(tile.subtitleLabel()->font()).lineSpacing();
  ASSERT_GT(L, 0);
  // Room for exactly two rows: H x 20 / 100 - 20 = 2L.
  const int H = (2 * L + 20) * 5;
  Resize(&tile, QSize(1280, H));
  tile.setSubtitles("second", "", 1, 1);
  tile.setSubtitles("third", "", 2, 1);
  EXPECT_EQ(tile.subtitleLabel()->text(),
            "<font color='#1000ab'>second<br></font><font color='#2000ab'>third<br></font>");
  // The label ends at the tile's bottom edge. With L = 19, H is 290, the top is 290 - 20 - 38 =
  // 232 and the height is 58, which adds up to 290 again.
  EXPECT_EQ(tile.subtitleLabel()->geometry(), QRect(0, H - 20 - 2 * L, 1280, 2 * L + 20));

  // A line that wraps into three rows keeps only its last two: a tile width that allows
  // six characters per row breaks "aaaa bbbb cccc" at both spaces.
  const QString three = "aaaa bbbb cccc";
  const int P = QFontMetrics(tile.subtitleLabel()->font()).horizontalAdvance(three);
  // A row has the tile width less 40, and the division rounds up so that six characters really
  // fit. With P = 100 it gives 43, and 14 * 43 / 100 = 6; rounding down to 42 would give 5.
  Resize(&tile, QSize(40 + (P * 6 + 13) / 14, H));
  tile.setSubtitles(three, "", 3, 1);
  // The list keeps the whole wrapped line; only the label's text is cut to the rows that fit.
  EXPECT_EQ(tile.subtitleList().last(), "aaaa<br>bbbb<br>cccc");
  EXPECT_EQ(tile.subtitleLabel()->text(), "<font color='#3000ab'>bbbb<br>cccc<br></font>");
  EXPECT_EQ(tile.subtitleLabel()->height(), 2 * L + 20);
}

TEST_F(SubtitleTest, WrappingAtSpaces) {
  GlobalParams.subtitleParams.displayTimeMs = 60000;
  CallwindowVideoTitled tile(0, &parent);
  Resize(&tile, QSize(1280, 720));
  tile.setSubtitles("x", "", 0, 1);  // sets the font
  const QFontMetrics fm(tile.subtitleLabel()->font());
  const QString words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";

  struct Case {
    const char *name;
    int width;
    // 1 gives the text the tile's width less 40; 0 takes off another quarter of the tile.
    int whole;
    QString text;
    bool wraps;
    bool emergency;
    int breaks;  // -1: any number
  };
  // In the shared row, text 400 wide gets a 460 tile: 460 - 40 = 420 would hold it, but 420 - 115
  // = 305 does not, so the quarter alone forces the wrap. The 30 pixel tile leaves 30 - 40 = -10
  // for a row, and its text must come through unbroken and without the log line.
  const Case cases[] = {
      {"fits one row", 1280, 1, words, false, false, 0},
      {"narrow tile wraps", 200, 1, words, true, false, -1},
      {"shared tile leaves a quarter", fm.horizontalAdvance(words) + 60, 0, words, true, false, -1},
      {"no space to break at", 200, 1, QString(80, QChar('w')), false, true, 0},
      // One break after "cd"; the space before it lies in a row already closed.
      {"long word after a short start", 200, 1, "ab cd " + QString(80, QChar('w')), true, true, 1},
      {"tile too narrow for a row", 30, 1, words, false, false, 0},
      {"empty line", 200, 1, "", false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Resize(&tile, QSize(c.width, 720));
    // The log keeps growing over the cases, so only the difference counts.
    const int before = enginetest::CountLogLines("ERROR_OXGUI : CallwindowVideo::setSubtitles : Emergency loop exit");
    tile.setSubtitles(c.text, "", 0, c.whole);
    const QString line = tile.subtitleList().last();
    EXPECT_EQ(line.contains("<br>"), c.wraps) << line.toStdString();
    // A break takes the place of exactly one space, so turning breaks back into spaces must
    // restore the text with nothing lost or doubled.
    EXPECT_EQ(QString(line).replace("<br>", " "), c.text);
    if (c.breaks >= 0) {
      EXPECT_EQ(line.count("<br>"), c.breaks);
    }
    EXPECT_EQ(enginetest::CountLogLines("ERROR_OXGUI : CallwindowVideo::setSubtitles : Emergency loop exit") - before,
              c.emergency ? 1 : 0);
    // A word longer than a row cannot meet the limit, so emergency cases are left out. The wraps
    // test also keeps the empty text, whose advance is 0, away from the division below.
    if (c.wraps && !c.emergency) {
      // Every row but the last is near the width the estimate allows.
      const int A = c.width - 40 - (c.whole ? 0 : c.width / 4);
      // The limit is in characters, from the average width: if the 66 characters measure 480
      // pixels and A is 160, a row may hold 66 * 160 / 480 = 22.
      const int perRow = c.text.length() * A / fm.horizontalAdvance(c.text);
      for (const QString &row : line.split("<br>")) EXPECT_LE(row.length(), perRow) << row.toStdString();
    }
  }
}

// ---- no-video tiles

TEST_F(TileTest, NoVideoLayoutByWidth) {
  struct Case {
    int width;
    int namePixels;
    int avatarHeight;
    int nameShift;
  };
  // The widths sit on both sides of the steps at 180 and 320. The name moves down by a quarter of
  // the avatar's height: at 320 that is 96 / 4 = 24, so its top is at 90 + 24 = 114.
  const Case cases[] = {{100, 10, 32, 8}, {179, 10, 32, 8}, {180, 14, 48, 12}, {319, 14, 48, 12}, {320, 20, 96, 24}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    // Set before the tile exists, because no later call here announces the avatar.
    counts[2] = 1;
    CallwindowNoVideoTitled tile(2, &parent);
    tile.setDisplayname("A rather long display name that needs eliding somewhere");
    Resize(&tile, QSize(c.width, 200));
    EXPECT_EQ(tile.nameLabel()->font().pixelSize(), c.namePixels);
    ASSERT_FALSE(tile.avatarLabel()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(tile.avatarLabel()->pixmap(Qt::ReturnByValue).height(), c.avatarHeight);
    EXPECT_EQ(tile.avatarLabel()->pixmap(Qt::ReturnByValue).toImage().pixel(1, 1), qRgb(20, 0, 0));  // participant 2's avatar
    EXPECT_EQ(tile.avatarLabel()->geometry(), QRect(0, -c.avatarHeight / 2, c.width, 200));
    EXPECT_EQ(tile.nameLabel()->geometry(), QRect(0, (200 - 20) / 2 + c.nameShift, c.width, 20));
    EXPECT_LE(QFontMetrics(tile.nameLabel()->font()).horizontalAdvance(tile.nameLabel()->text()), c.width - 24);
    EXPECT_TRUE(tile.nameLabel()->text().endsWith(QChar(0x2026)));
  }
}

TEST_F(TileTest, NoVideoTileStartsWithTheLocalizedNameAndItsOwnAvatar) {
  // The tile takes this text when it is built, so the string must be in place first. It is UTF-8,
  // and the accents show whether it is decoded as such.
  GlobalParams_CopyText(LocalizedStrings[kLocalizedVideoDisabled], "CAMÉRA COUPÉE");
  counts[5] = 1;
  CallwindowNoVideoTitled tile(5, &parent);
  EXPECT_EQ(tile.displayname(), QString::fromUtf8("CAMÉRA COUPÉE"));
  EXPECT_EQ(tile.shownAvatarIndex(), 5);
  ASSERT_FALSE(tile.avatarLabel()->pixmap(Qt::ReturnByValue).isNull());
  EXPECT_EQ(tile.avatarLabel()->pixmap(Qt::ReturnByValue).toImage().pixel(1, 1), qRgb(50, 0, 0));
}

TEST_F(TileTest, AvatarRedrawsOncePerChange) {
  CallwindowNoVideoTitled tile(3, &parent);
  // Taken after construction, so requests made while building the tile do not count.
  const int asked = avatarAsks;
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {3});  // count unchanged: nothing
  EXPECT_EQ(avatarAsks, asked);
  counts[3] = 1;
  // Participant 3's change is waiting, but this notice names 4, so the tile must not use it up;
  // the next notice for 3 still has to cause one request.
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {4});  // another participant's
  EXPECT_EQ(avatarAsks, asked);
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {3});
  EXPECT_EQ(avatarAsks, asked + 1);
  counts[3] = 2;
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {3});
  // The count is still 2, so the repeated notice must not fetch the avatar again.
  tile.setDataContext(WindowInfoType_ParticipantAvatar, {3});
  EXPECT_EQ(avatarAsks, asked + 2);
}

// ---- data context

struct GeometryCase {
  const char *name;
  WindowInfoType_t type;
  // The participant index, then position and size where the case has them.
  QList<QVariant> values;
  bool visible;
  QRect geometry;
};

TEST_F(TileTest, GeometryDataShowAndHideTheirOwnTile) {
  const QRect start(5, 5, 50, 50);
  const GeometryCase cases[] = {
      {"speaker", WindowInfoType_ParticipantSpeaker, {1, QPoint(10, 20), QSize(160, 90)}, true, {10, 20, 160, 90}},
      {"main speaker", WindowInfoType_ParticipantMainSpeaker, {1, QPoint(0, 0), QSize(320, 180)}, true,
       {0, 0, 320, 180}},
      {"another index", WindowInfoType_ParticipantSpeaker, {2, QPoint(10, 20), QSize(160, 90)}, false, start},
      {"no size hides", WindowInfoType_ParticipantSpeaker, {1, QPoint(10, 20), QSize(-1, -1)}, false, start},
      {"no position hides", WindowInfoType_ParticipantMainSpeaker, {1, QPoint(-1, -1), QSize(160, 90)}, false, start},
      {"short list", WindowInfoType_PipEnable, {1}, false, start},
      {"name is not geometry", WindowInfoType_ParticipantName, {1, QString("x")}, false, start},
  };
  for (const GeometryCase &c : cases) {
    SCOPED_TRACE(c.name);
    CallwindowVideoTitled video(1, &parent);
    CallwindowNoVideoTitled noVideo(1, &parent);
    for (CallwindowAbstractVideo *tile : {static_cast<CallwindowAbstractVideo *>(&video),
                                          static_cast<CallwindowAbstractVideo *>(&noVideo)}) {
      tile->setGeometry(start);
      // Starting hidden means that only the data can make the tile visible. The parent is never
      // shown, hence isVisibleTo(), which asks whether the tile would appear along with it.
      tile->hide();
      tile->setDataContext(c.type, c.values);
      EXPECT_EQ(tile->isVisibleTo(&parent), c.visible);
      EXPECT_EQ(tile->geometry(), c.geometry);
    }
  }
}

TEST_F(TileTest, ShownTilesAreLoweredUnlessTheMainTileKeepsItsOrder) {
  struct Case {
    const char *name;
    WindowInfoType_t type;
    int keepZ;
    bool lowered;
  };
  const Case cases[] = {
      {"speaker", WindowInfoType_ParticipantSpeaker, 0, true},
      {"speaker, keep order", WindowInfoType_ParticipantSpeaker, 1, true},
      {"main speaker", WindowInfoType_ParticipantMainSpeaker, 0, true},
      {"main speaker, keep order", WindowInfoType_ParticipantMainSpeaker, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlobalParams.keepZOrder = c.keepZ;
    QWidget window;
    QWidget other(&window);
    // Created after its sibling, so it starts on top: other is child 0 and tile is child 1.
    // Lowering moves it to the front of the child list, which makes its index the smaller one. The
    // window owns the tile and deletes it.
    auto *tile = new CallwindowVideoTitled(4, &window);
    tile->setDataContext(c.type, {4, QPoint(0, 0), QSize(100, 100)});
    EXPECT_EQ(window.children().indexOf(tile) < window.children().indexOf(&other), c.lowered);
  }
}

TEST_F(TileTest, NamesAndSessionStateForNoVideoTiles) {
  CallwindowNoVideoTitled tile(3, &parent);
  Resize(&tile, QSize(320, 180));
  tile.setDataContext(WindowInfoType_ParticipantName, {4, QString("Eve")});
  EXPECT_NE(tile.displayname(), "Eve");
  tile.setDataContext(WindowInfoType_ParticipantName, {3, QString("Bob")});
  EXPECT_EQ(tile.displayname(), "Bob");
  EXPECT_EQ(tile.nameLabel()->text(), "Bob");
  tile.setDataContext(WindowInfoType_ParticipantName, {3, QString("<b>Bob</b>")});
  EXPECT_EQ(tile.nameLabel()->textFormat(), Qt::PlainText);
  // Hidden by hand, so that only the session state can bring the label back.
  tile.nameLabel()->hide();
  tile.setDataContext(WindowInfoType_SessionState, {0x2306, 0});
  EXPECT_TRUE(tile.nameLabel()->isVisibleTo(&tile));
}

TEST_F(TileTest, TilesNameTheDataContextInterface) {
  CallwindowVideoTitled video(0, &parent);
  CallwindowVideoButtonTitled self(-2, &parent);
  CallwindowNoVideoTitled noVideo(1, &parent);
  // The lookup by name works only if the class or a base declares the interface to Qt's
  // meta-object system; plain C++ inheritance alone would give null here.
  for (QObject *o : {static_cast<QObject *>(&video), static_cast<QObject *>(&self), static_cast<QObject *>(&noVideo)})
    EXPECT_NE(o->qt_metacast("WindowContextInterface"), nullptr);
}

}  // namespace

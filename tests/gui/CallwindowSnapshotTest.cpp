/*
 * Checks how a video tile's picture becomes a JPEG and then goes either to a file below the
 * Pictures folder or, as base64, to the page. The first two tests call Snapshot_WriteFile and
 * Snapshot_EncodeJpeg directly. The SnapshotSave tests drive whole saves with a running message
 * engine, a temporary Pictures folder and a recorder registered as SM_ID_LUCLSM, so that both the
 * file and the posted message can be seen. The engine and its machines last for the whole suite,
 * while the folder, the tile and the replaced services are new for each test.
 */
#include "gui/CallwindowSnapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsRectItem>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../app/EngineTestSupport.h"
#include "app/GlobalParams.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclBlob.h"
#include "gui/AnnotationLayer.h"
#include "gui/CallwindowVideo.h"
#include "gui/Sharewindow.h"
#include "platform/WindowHelpers.h"

namespace {

QByteArray ReadFile(const QString &path) {
  QFile f(path);
  // A file that cannot be opened reads as empty, so a missing picture shows up as a failed
  // comparison with the expected bytes.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The file is flushed and closed when `f` goes out of scope, so the bytes are on disk when the
  // helper returns.
  f.write(bytes);
}

// Every file below a folder, relative to it, sorted.
QStringList Files(const QString &root) {
  QStringList out;
  QDir dir(root);
  for (const QFileInfo &info : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    // A link to a folder is listed by its own name but not entered, so files behind it are not
    // counted as lying below the root.
    if (info.isDir() && !info.isSymLink()) {
      for (const QString &f : Files(info.filePath())) out << info.fileName() + "/" + f;
    } else {
      out << info.fileName();
    }
  }
  // Directory order is not fixed; sorting makes the list comparable with an expected one.
  out.sort();
  return out;
}

TEST(SnapshotFiles, NamesStayInsidePicturesAndNeverReplaceAFile) {
  QTemporaryDir top;
  ASSERT_TRUE(top.isValid());
  const QString pictures = top.path() + "/Pictures";
  const QString outside = top.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(pictures) && QDir().mkpath(outside));
  WriteFile(pictures + "/kept.jpg", "keep");
  WriteFile(pictures + "/plain.txt", "a file, not a folder");
  // The link leads to a folder that really exists, so a writer that followed it would succeed and
  // leave a file in `outside` for the check at the end to find.
  ASSERT_EQ(::symlink(outside.toUtf8().constData(), (pictures + "/link").toUtf8().constData()), 0);
  // This is not a decodable picture: the writer stores the bytes as they come, and the test
  // compares them one for one.
  const QByteArray jpeg("\xFF\xD8 picture \xFF\xD9");

  struct Step {
    const char *name;
    QString requested;
    QString written;  // relative to Pictures; empty: nothing written
  };
  // The steps share one folder and build on each other. A taken name gets -2, then -3; a missing
  // name becomes Video1, then Video2, counted separately in each folder, which is why "calls/"
  // starts at Video1 again. The last name has 300 characters, more than the 255 bytes common file
  // systems allow, and is refused here and not shortened.
  const Step steps[] = {
      {"folder and name", "calls/shot", "calls/shot.jpg"},
      {"the same again", "calls/shot", "calls/shot-2.jpg"},
      {"and again", "calls/shot", "calls/shot-3.jpg"},
      {"no name", "", "Video1.jpg"},
      {"no name again", "", "Video2.jpg"},
      {"folder without a name", "calls/", "calls/Video1.jpg"},
      {"an existing file is kept", "kept", "kept-2.jpg"},
      {"nested folders are made", "a/b/c/deep", "a/b/c/deep.jpg"},
      {"unicode name", QString::fromUtf8("été/photo ñ"), QString::fromUtf8("été/photo ñ.jpg")},
      {"parent step", "../escape", ""},
      {"parent step inside", "calls/../../escape", ""},
      {"parent as the name", "calls/..", ""},
      {"current step", "./shot", ""},
      {"absolute path", outside + "/abs", ""},
      {"through a link", "link/shot", ""},
      {"a file in the way", "plain.txt/shot", ""},
      {"name too long", QString(300, QChar('n')), ""},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    const QString result = Snapshot_WriteFile(pictures, s.requested, jpeg);
    // An empty result is how the writer reports that nothing was written.
    if (s.written.isEmpty()) {
      EXPECT_TRUE(result.isEmpty()) << result.toStdString();
    } else {
      EXPECT_EQ(result, pictures + "/" + s.written);
      EXPECT_EQ(ReadFile(pictures + "/" + s.written), jpeg);
    }
  }
  EXPECT_EQ(ReadFile(pictures + "/kept.jpg"), "keep");
  EXPECT_TRUE(Files(outside).isEmpty());
  // The search starts above Pictures because that is where a stray file would land:
  // Pictures/calls/../../escape is `escape` beside Pictures, not in it.
  EXPECT_TRUE(Files(top.path()).filter(QRegularExpression("escape|abs")).isEmpty());
  // Folders below Pictures are made on demand, but the Pictures folder itself has to exist
  // already, and an empty path for it is refused too.
  EXPECT_TRUE(Snapshot_WriteFile(top.path() + "/missing", "shot", jpeg).isEmpty());
  EXPECT_TRUE(Snapshot_WriteFile("", "shot", jpeg).isEmpty());
  EXPECT_TRUE(enginetest::HasLogLine("REPORT_OXGUI : CallwindowVideo::st_save filedir:calls, filename:shot\n"));
  EXPECT_TRUE(enginetest::HasLogLine("REPORT_OXGUI : Saving video to " + (pictures + "/calls/shot.jpg").toStdString() +
                                     "\n"));
}

TEST(SnapshotJpeg, EncodesThePictureOrNothing) {
  QImage picture(320, 180, QImage::Format_RGB32);
  picture.fill(qRgb(30, 140, 220));
  const QByteArray jpeg = Snapshot_EncodeJpeg(picture, 85);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(jpeg, "JPEG"));
  EXPECT_EQ(decoded.size(), QSize(320, 180));
  const QColor c = decoded.pixelColor(160, 90);
  // JPEG is lossy, so even a single flat colour may come back a few steps off.
  EXPECT_NEAR(c.red(), 30, 6);
  EXPECT_NEAR(c.green(), 140, 6);
  EXPECT_NEAR(c.blue(), 220, 6);
  // The same picture at a lower quality takes fewer bytes, which shows that the quality argument
  // reaches the encoder.
  EXPECT_LT(Snapshot_EncodeJpeg(picture, 20).size(), jpeg.size());

  EXPECT_TRUE(Snapshot_EncodeJpeg(QImage(), 85).isEmpty());
  // Noise that does not fit the 2 MiB buffer fails cleanly instead of overrunning it.
  QImage noise(2000, 1500, QImage::Format_RGB32);
  // A fixed seed gives the same noise on every run. The generator wraps modulo 2^32, which is well
  // defined for unsigned values, and fills whole 32-bit pixels. Three million such pixels hardly
  // compress at quality 100, so the output passes 2 MiB.
  uint32_t seed = 1;
  for (int y = 0; y < noise.height(); ++y) {
    auto *row = reinterpret_cast<uint32_t *>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) row[x] = (seed = seed * 1664525u + 1013904223u);
  }
  EXPECT_TRUE(Snapshot_EncodeJpeg(noise, 100).isEmpty());
  // Larger than the format allows: the library's error comes back as a failure.
  EXPECT_TRUE(Snapshot_EncodeJpeg(QImage(70000, 1, QImage::Format_RGB32), 85).isEmpty());
}

// ---- st_save through the message engine

struct Posted {
  int message;
  msg_SaveDataToJS_t blob;
  // The recorder's own copy of the block. Tests read this one, because blob.data dangles once the
  // block has been freed.
  QByteArray data;
};

class LuclRecorder : public SM {
 public:
  LuclRecorder() : SM(0) {}
  int message(int msg, void *payload) override {
    // Other messages are dropped, so the counts in the tests cover finished saves and data for the
    // page only.
    if (msg != MSG_OXGUI_VIDEOSAVE_COMPLETE && msg != MSG_OXGUI_SAVEDATATOJS) return 0;
    Posted p{msg, {}, {}};
    if (msg == MSG_OXGUI_SAVEDATATOJS && payload != nullptr) {
      std::memcpy(&p.blob, payload, sizeof p.blob);
      // This constructor makes a deep copy, so it has to come before the free below.
      p.data = QByteArray(p.blob.data, p.blob.length);
      std::free(p.blob.data);  // the block is the receiver's
    }
    std::lock_guard<std::mutex> g(mutex);
    posted.push_back(p);
    return 0;
  }
  std::vector<Posted> take() {
    std::lock_guard<std::mutex> g(mutex);
    auto out = posted;
    posted.clear();
    return out;
  }
  std::mutex mutex;
  std::vector<Posted> posted;
};

// OxboEngineInit is given a machine; this one accepts every message and does nothing with it.
class IdleSM : public SM {
 public:
  IdleSM() : SM(0) {}
  int message(int, void *) override { return 0; }
};

// Stands for a peer's pointer: drawn only while the scene shows its pointers.
class PointerItem : public QGraphicsRectItem {
 public:
  using QGraphicsRectItem::QGraphicsRectItem;
  void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override {
    auto *scene = static_cast<AnnotationScene *>(this->scene());
    // The flag is read at paint time, so a save has to set it before it draws the scene and reset
    // it afterwards.
    if (scene->pointersHidden == 0) painter->fillRect(rect(), Qt::blue);
  }
};

class SnapshotSave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(OxboEngineInit(&gsm), 0);
    OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl);
  }
  static void TearDownTestSuite() {
    OxboEngineClose();
    OxboEngine_RegisterSM(SM_ID_LUCLSM, nullptr);
  }
  void SetUp() override {
    ASSERT_TRUE(top.isValid());
    pictures = top.path() + "/Pictures";
    ASSERT_TRUE(QDir().mkpath(pictures));
    // The services are global. Starting from defaults, each test supplies just the Pictures
    // folder, and the lambda reads `pictures` when it is called, so it refers to this fixture
    // object.
    CallwindowTiles_Services() = CallwindowTileServices{};
    CallwindowTiles_Services().picturesFolder = [this] { return pictures; };
    savedRevealer = platform::fileRevealer;
    // Collects the paths a save wants to show to the user, so that the tests can check them and no
    // file manager opens.
    platform::fileRevealer = [this](const std::string &path) { revealed.push_back(path); };
    parent.resize(640, 360);
    // The tile is a child of `parent`, which deletes it along with itself; the tests must not
    // delete it.
    tile = new CallwindowVideoTitled(0, &parent);
    tile->setVideoSize(QSize(640, 360));
    tile->show();
    parent.show();
    QImage frame(640, 360, QImage::Format_RGB32);
    // A flat green of 160 is the background the saved pictures are checked against later.
    frame.fill(qRgb(0, 160, 0));
    tile->updatePixmap(frame.bits(), 640, 360);
    lucl.take();
  }
  void TearDown() override {
    // Both replacements captured `this`, so they have to be gone before the fixture object is
    // destroyed.
    platform::fileRevealer = savedRevealer;
    CallwindowTiles_Services() = CallwindowTileServices{};
  }

  // Waits for what the engine delivered: `count` messages.
  std::vector<Posted> Delivered(size_t count) {
    std::vector<Posted> all;
    // take() empties the recorder at every poll, so the messages are gathered in `all`. After ten
    // seconds without enough of them the shorter list is returned, which is why callers check its
    // size before they index it.
    enginetest::WaitFor(
        [&] {
          for (const Posted &p : lucl.take()) all.push_back(p);
          return all.size() >= count;
        },
        std::chrono::seconds(10));
    return all;
  }
  // Nothing arrives: a marker posted after the snapshot comes back first.
  std::vector<Posted> NothingMore() {
    Oxbo_SendMessage(SM_ID_LUCLSM, MSG_OXGUI_VIDEOSAVE_COMPLETE, nullptr, 0);
    auto seen = Delivered(1);
    seen.pop_back();
    return seen;
  }

  static IdleSM gsm;
  static LuclRecorder lucl;
  QTemporaryDir top;
  QString pictures;
  std::function<void(const std::string &)> savedRevealer;
  std::vector<std::string> revealed;
  QWidget parent;
  CallwindowVideoTitled *tile = nullptr;
};
IdleSM SnapshotSave::gsm;
LuclRecorder SnapshotSave::lucl;

TEST_F(SnapshotSave, FilesBelowPictures) {
  struct Case {
    const char *name;
    // -2 writes the file quietly and -1 writes it and then reveals it. An id such as 7, used
    // further down, sends the picture to the page instead.
    int id;
    QString path;
    QString file;
    bool revealed;
  };
  // The cases run in one folder, so the second "calls/shot" becomes shot-2 and the second unnamed
  // one Video2. In the long path the limit applies to the requested text, 102 + 152 = 254 bytes,
  // and ".jpg" is added after the cut.
  const Case cases[] = {
      {"named, in a folder", -2, "calls/shot", "calls/shot.jpg", false},
      {"named again", -2, "calls/shot", "calls/shot-2.jpg", false},
      {"unnamed, shown", -1, "", "Video1.jpg", true},
      {"unnamed again", -1, "", "Video2.jpg", true},
      // 102 bytes of folder leave 153 of the 255 for two-byte characters: 76 of them.
      {"a long path is cut on a whole character", -2, QString(101, 'a') + "/" + QString(100, QChar(0xE9)),
       QString(101, 'a') + "/" + QString(76, QChar(0xE9)) + ".jpg", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    revealed.clear();
    EXPECT_TRUE(CallwindowVideo::st_save(tile, c.id, c.path));
    QImage saved;
    ASSERT_TRUE(saved.load(pictures + "/" + c.file, "JPEG")) << Files(pictures).join(",").toStdString();
    EXPECT_EQ(saved.size(), QSize(640, 360));
    // Saved with JPEG's loss, the frame's green of 160 still has to be clearly there; a black or
    // empty picture would fail.
    EXPECT_GT(qGreen(saved.pixel(320, 180)), 140);
    EXPECT_EQ(revealed.size(), c.revealed ? 1u : 0u);
    if (c.revealed) {
      EXPECT_EQ(revealed[0], (pictures + "/" + c.file).toStdString());
    }
    const auto seen = Delivered(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, MSG_OXGUI_VIDEOSAVE_COMPLETE);
  }
}

TEST_F(SnapshotSave, FailuresAreNotAnnouncedAsDone) {
  struct Case {
    const char *name;
    bool withTile;
    QString path;
  };
  const Case cases[] = {
      {"no tile", false, "shot"},
      {"path leaving Pictures", true, "../shot"},
      {"folder that cannot be made", true, "plain.txt/shot"},
  };
  WriteFile(pictures + "/plain.txt", "x");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The id is -1 so that a save which wrongly succeeded would also reveal a file; with -2 the
    // check on `revealed` would prove nothing.
    EXPECT_FALSE(CallwindowVideo::st_save(c.withTile ? tile : nullptr, -1, c.path));
    EXPECT_TRUE(NothingMore().empty());
    EXPECT_TRUE(revealed.empty());
  }
  EXPECT_TRUE(enginetest::HasLogLine("ERROR_OXGUI : CallwindowVideo::st_save CallwindowVideo is null\n"));
  // No partly written picture stays behind: the blocking file is still the single one in the
  // folder.
  EXPECT_EQ(Files(pictures), QStringList{"plain.txt"});

  // Calling an empty std::function throws std::bad_function_call, so st_save has to test for it;
  // the save is then reported as failed.
  CallwindowTiles_Services().picturesFolder = nullptr;  // no Pictures folder known
  EXPECT_FALSE(CallwindowVideo::st_save(tile, -2, "shot"));
  EXPECT_TRUE(NothingMore().empty());
}

TEST_F(SnapshotSave, ToThePageAsBase64) {
  // For the page the path has no effect: no folder is made from it and no file appears, as the
  // checks at the end show.
  EXPECT_TRUE(CallwindowVideo::st_save(tile, 7, "ignored/for/the/page"));
  const auto seen = Delivered(1);
  ASSERT_EQ(seen.size(), 1u);
  const Posted &p = seen[0];
  EXPECT_EQ(p.message, MSG_OXGUI_SAVEDATATOJS);
  EXPECT_EQ(p.blob.kind, 1);
  EXPECT_EQ(p.blob.uniqId, 7);
  // The id is a text of exactly sixteen lower-case letters or digits.
  EXPECT_TRUE(QRegularExpression("^[a-z0-9]{16}$").match(QString::fromLatin1(p.blob.id)).hasMatch()) << p.blob.id;
  QImage sent;
  // Undoing the base64 must give a complete JPEG, which also shows that blob.length covers the
  // whole text.
  ASSERT_TRUE(sent.loadFromData(QByteArray::fromBase64(p.data), "JPEG"));
  EXPECT_EQ(sent.size(), QSize(640, 360));
  EXPECT_TRUE(Files(pictures).isEmpty());
  EXPECT_TRUE(revealed.empty());
}

// The share viewer's snapshot for the page is a share picture, which the page tells from a
// call window's by the blob's kind.
TEST_F(SnapshotSave, ShareSnapshotToThePageIsAShareBlob) {
  Sharewindow_Mainwindow viewer;
  QImage frame(320, 200, QImage::Format_RGB32);
  frame.fill(qRgb(0, 0, 200));
  ASSERT_TRUE(viewer.video()->save(9, QString(), frame));
  const auto seen = Delivered(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, MSG_OXGUI_SAVEDATATOJS);
  // The call window's blob in the test above has kind 1, with everything else of the same form.
  EXPECT_EQ(seen[0].blob.kind, 2);
  EXPECT_EQ(seen[0].blob.uniqId, 9);
  QImage sent;
  ASSERT_TRUE(sent.loadFromData(QByteArray::fromBase64(seen[0].data), "JPEG"));
  EXPECT_EQ(sent.size(), QSize(320, 200));
}

TEST_F(SnapshotSave, AnnotationsButNoPointers) {
  AnnotationScene *scene = tile->annotationScene();
  ASSERT_NE(scene, nullptr);
  // The scene and the tile are both 640 by 360 here, so scene coordinates are also picture pixels.
  // The two squares reach from 100 to 160 and from 400 to 460 and are sampled at their centres,
  // 130 and 430, away from edges that JPEG would blur.
  scene->addRect(100, 100, 60, 60, QPen(Qt::NoPen), QBrush(Qt::red));
  scene->addItem(new PointerItem(400, 100, 60, 60));
  // Proves that the pointer is really drawn on screen; otherwise its absence from the saved file
  // would mean nothing.
  ASSERT_EQ(tile->grab().toImage().pixel(430, 130), QColor(Qt::blue).rgb());  // on screen it shows

  EXPECT_TRUE(CallwindowVideo::st_save(tile, -2, "annotated"));
  // Takes this save's completion message out of the recorder before the test goes on.
  Delivered(1);
  QImage saved;
  ASSERT_TRUE(saved.load(pictures + "/annotated.jpg", "JPEG"));
  const QColor line = saved.pixelColor(130, 130);
  EXPECT_GT(line.red(), 200);
  EXPECT_LT(line.green(), 60);
  const QColor pointer = saved.pixelColor(430, 130);
  // Where the pointer stood, the frame's green has to show through: little blue, and green near
  // 160.
  EXPECT_LT(pointer.blue(), 60);
  EXPECT_GT(pointer.green(), 120);
  EXPECT_EQ(scene->pointersHidden, 0);  // shown again afterwards
  // The tile's own picture is untouched by the drawing.
  EXPECT_EQ(tile->picture().pixel(130, 130), qRgb(0, 160, 0));
}

}  // namespace

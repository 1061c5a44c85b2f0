/*
 * Draws the call window's tiles: video tiles paint the latest frame scaled to their size, with an
 * annotation view and a subtitle label above it, and no-video tiles show an avatar and a name.
 * Frames enter through updatePixmap or updateImage and are drawn at the next paint event. Window
 * data enter through setDataContext, where indexed tiles pick out the geometry meant for them and
 * move, show or hide themselves. Annotations and avatars go through one shared set of service
 * callbacks, which may be unset. The scene and view can be removed and rebuilt during a tile's
 * life, so methods test them for null before use.
 */
#include "gui/CallwindowVideo.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "gui/AnnotationLayer.h"
#include "gui/AnnotationStamps.h"
#include "gui/AnnotationText.h"

// One instance serves all tiles. Its callbacks may be empty, so callers test each one before
// calling it.
CallwindowTileServices &CallwindowTiles_Services() {
  static CallwindowTileServices services;
  return services;
}

namespace {

// Far beyond any picture the media layer delivers; keeps width * 4 and the copy's size in range.
constexpr int kMaxFrameSide = 16384;

// Hands the record to the sender if one is set; otherwise the record is dropped, with a log line
// for anything but a pointer move.
void SendAnnotation(annotations_t *record) {
  CallwindowTileServices &services = CallwindowTiles_Services();
  if (services.sendAnnotation)
    services.sendAnnotation(record);
  else if (record->itemId != ANNOTATION_ITEM_POINTER)  // pointer moves come many times a second
    LogWriteText("REPORT_OXGUI : CallwindowVideo::setCallPointerMode : no annotation sender\n");
}

void NewScene(QObject *owner, AnnotationScene *&scene) {
  scene = new AnnotationScene(owner, 1);
  scene->setAvatarLabels(1);
  scene->setSceneRect(0, 0, 1280, 720);
  // The services are read at each use: start-up may fill them after the tile exists.
  scene->send = SendAnnotation;
  // Without an avatar service the scene gets a null image.
  scene->avatarImage = [](int index) {
    CallwindowTileServices &services = CallwindowTiles_Services();
    return services.avatar ? services.avatar(index) : QImage();
  };
  scene->avatarChangeCount = [](int index) {
    CallwindowTileServices &services = CallwindowTiles_Services();
    return services.avatarChangeCount ? services.avatarChangeCount(index) : 0;
  };
}

// A pixel size of 0 or less keeps the 12-point default.
QFont TileFont(int pixelSize) {
  QFont font(QStringLiteral("Arial"), 12, QFont::Normal);
  if (pixelSize > 0) font.setPixelSize(pixelSize);
  font.setStyleHint(QFont::AnyStyle, QFont::PreferAntialias);
  return font;
}

// Geometry data (5, 6, 7) for the tile's own index: (-1, -1) as position or size hides it.
void ApplyGeometry(CallwindowAbstractVideo *tile, int index, const QList<QVariant> &values, bool lower) {
  // Expects index, position and size in that order; shorter lists and data for another tile are
  // ignored.
  if (values.size() < 3 || values[0].toInt() != index) return;
  const QPoint pos = values[1].toPoint();
  const QSize size = values[2].toSize();
  if (pos == QPoint(-1, -1) || size == QSize(-1, -1)) {
    tile->hide();
    return;
  }
  // Position and size are set before show, so a hidden tile doesn't appear at its old place first.
  tile->setVideoPos(pos);
  tile->setVideoSize(size);
  tile->show();
  // Moves the tile beneath its sibling widgets, so those that overlap it stay visible.
  if (lower) tile->lower();
}

// A transparent view over the picture that only the annotation layer moves: no scroll bars,
// scene origin at the top-left, no anchor for its own transformations.
AnnotationView *NewView(AnnotationScene *scene, QWidget *tile) {
  auto *view = new AnnotationView(scene, tile);
  view->setStyleSheet(QStringLiteral("background: transparent"));
  view->setMouseTracking(true);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  view->setTransformationAnchor(QGraphicsView::NoAnchor);
  view->setResizeAnchor(QGraphicsView::NoAnchor);
  return view;
}

bool IsGeometry(WindowInfoType_t type) {
  return type == WindowInfoType_ParticipantSpeaker || type == WindowInfoType_ParticipantMainSpeaker ||
         type == WindowInfoType_PipEnable;
}

}  // namespace

// ---- abstract tile

CallwindowAbstractVideo::CallwindowAbstractVideo(QWidget *parent) : QWidget(parent) {}

// A fixed size sets both minimum and maximum, so the tile keeps it until the next geometry data.
void CallwindowAbstractVideo::setVideoSize(QSize size) { setFixedSize(size); }

void CallwindowAbstractVideo::setVideoPos(QPoint pos) { move(pos); }

// ---- video tile

CallwindowVideo::CallwindowVideo(QWidget *parent) : CallwindowAbstractVideo(parent) {
  LogWrite("REPORT_OXGUI : CallwindowVideo::CallwindowVideo :this %p\n", static_cast<void *>(this));
  // Delivers mouse moves without a pressed button. The two attributes after it tell Qt not to
  // clear the background, which holds only as long as paintEvent covers the whole tile.
  setAttribute(Qt::WA_MouseTracking);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);

  NewScene(this, scene);
  view = NewView(scene, this);

  subtitles = new QLabel(this);
  subtitles->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  // Our own tags colour and break the lines; the peer's text inside them is escaped.
  subtitles->setTextFormat(Qt::RichText);
  QPalette palette = subtitles->palette();
  // An alpha of 128 lets the picture show through at about half strength behind the text.
  palette.setColor(QPalette::All, subtitles->backgroundRole(), QColor(64, 64, 64, 128));
  subtitles->setPalette(palette);
  subtitles->setAutoFillBackground(true);
  // 10 pixels on each side; refreshSubtitles counts the upper and lower margin as its 20 extra
  // pixels.
  subtitles->setMargin(10);
}

CallwindowVideo::~CallwindowVideo() = default;

void CallwindowVideo::updatePixmap(uchar *pixels, int width, int height) {
  // The side limit bounds a row to 65536 bytes and a frame to 1 GiB, so the int arithmetic below
  // can't overflow.
  if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return;
  // Only wraps the caller's memory, with rows of exactly width * 4 bytes. The pixels must be
  // copied before returning, since the tile may repaint after the caller has reused them.
  const QImage frame(pixels, width, height, width * 4, QImage::Format_RGB32);
  if (image.size() == frame.size() && image.format() == QImage::Format_RGB32 &&
      image.bytesPerLine() == frame.bytesPerLine()) {
    // Same size as the last frame: reuse the picture (bits() detaches it from a snapshot
    // copy still holding it).
    std::memcpy(image.bits(), frame.constBits(), static_cast<size_t>(frame.sizeInBytes()));
  } else {
    image = frame.copy();
  }
  update();
}

void CallwindowVideo::updateImage(const QImage &picture) {
  if (picture.isNull()) return;
  // The picture is kept in RGB32, so updatePixmap can reuse its memory when a frame of the same
  // size follows.
  image = picture.format() == QImage::Format_RGB32 ? picture : picture.convertToFormat(QImage::Format_RGB32);
  update();
}

void CallwindowVideo::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  // Every pixel must be painted here, hence the black fill before the first frame. The picture is
  // stretched to the tile without keeping its proportions.
  painter.setBackgroundMode(Qt::OpaqueMode);
  if (image.isNull())
    painter.fillRect(rect(), Qt::black);
  else
    painter.drawImage(rect(), image);
  event->accept();
}

void CallwindowVideo::resizeEvent(QResizeEvent *event) {
  const int W = event->size().width();
  const int H = event->size().height();
  LogWrite("REPORT_OXGUI : CallwindowVideo::resizeEvent : %d %d [%d %d]\n", W, H,
           GlobalParams_Load(GlobalParams.displayedFrameSize[0]), GlobalParams_Load(GlobalParams.displayedFrameSize[1]));
  layoutAnnotations(W, H);
  // Collapses the label, whose geometry belongs to the old size; the next refreshSubtitles lays it
  // out again.
  subtitles->resize(0, 0);
  QWidget::resizeEvent(event);
}

void CallwindowVideo::layoutAnnotations(int W, int H) {
  if (view == nullptr) return;
  // The annotations' picture keeps 640 on its longer side; the view scales it to the tile.
  view->setSceneRect(0, 0, W, H);
  // scale() multiplies the current transformation, so without the reset each resize would add to
  // the last.
  view->resetTransform();
  double scale = 1.0;
  // Avoids dividing by zero for an empty tile and falls back to a 640x360 picture at scale 1.
  if (W == 0 || H == 0) {
    scene->pictureWidth = 640;
    scene->pictureHeight = 360;
  } else if (W > H) {
    // A 1280x720 tile gives a 640x360 picture at scale 2.0.
    scene->pictureWidth = 640;
    scene->pictureHeight = H * 640 / W;
    scale = W / 640.0;
  } else {
    // Tall and square tiles: 360x720 gives a 320x640 picture at scale 1.125.
    scene->pictureWidth = W * 640 / H;
    scene->pictureHeight = 640;
    scale = H / 640.0;
  }
  view->scale(scale, scale);
  view->resize(W, H);
}

void CallwindowVideo::leaveEvent(QEvent *event) {
  if (scene != nullptr) scene->MouseLeft();
  QWidget::leaveEvent(event);
}

void CallwindowVideo::updateRemoteDrawingPainter(annotations_t *annotation) {
  if (scene != nullptr) scene->ManageRemoteItem(annotation);
}

void CallwindowVideo::updateAnnotationText(QString &text) {
  if (scene != nullptr) scene->UpdateText(text);
}

void CallwindowVideo::enableAnnotations() {
  LogWrite("REPORT_OXGUI : CallwindowVideo::enableAnnotations (%p): %p\n", static_cast<void *>(this),
           static_cast<void *>(scene));
  // An existing scene is kept with its drawings, so repeated calls are harmless to them.
  if (scene != nullptr) return;
  NewScene(this, scene);
  // The same view as the first one, laid out for the tile as it stands now (a child made
  // after the tile was shown stays hidden until shown; the subtitles stay on top).
  view = NewView(scene, this);
  layoutAnnotations(width(), height());
  view->show();
  subtitles->raise();
}

void CallwindowVideo::loadStoredAnnotations() {
  // Holding the shared pointer keeps the stored bytes alive while Load reads them.
  const std::shared_ptr<const std::vector<unsigned char>> stored = Annotation_StoredScene();
  if (scene == nullptr || stored == nullptr || stored->empty()) return;
  scene->Load(stored->data(), static_cast<int>(stored->size()));
}

void CallwindowVideo::disableAnnotations() {
  LogWrite("REPORT_OXGUI : CallwindowVideo::disableAnnotations : %p\n", static_cast<void *>(scene));
  // Done even without a scene, so that a cursor blanked by pointer mode comes back.
  setCursor(Qt::ArrowCursor);
  if (scene == nullptr) return;
  // The view goes before the scene it displays. Both pointers are then nulled, because the null
  // scene is what makes enableAnnotations build a new pair.
  delete view;
  view = nullptr;
  delete scene;
  scene = nullptr;
}

void CallwindowVideo::setCallPointerMode(int mode, int parameter, int colour, int size) {
  LogWrite("REPORT_OXGUI : CallwindowVideo::setCallPointerMode : %d,%d,%06x,%d\n", mode, parameter, colour, size);
  // Guarantees a scene, so the code below uses it without a test.
  enableAnnotations();
  // Mode 15 is a command, not a drawing mode: it sends a delete-all record, clears the local scene
  // and leaves the current mode as it was.
  if (mode == 15) {
    annotations_t all{};
    all.flags = ANNOTATION_DELETE;
    all.itemId = ANNOTATION_ITEM_ALL;
    SendAnnotation(&all);
    scene->ClearAll();
    return;
  }
  scene->SetAnnotationMode(mode, parameter, colour, size);
  refreshCursorStatus();
}

void CallwindowVideo::refreshCursorStatus() {
  // The system cursor is hidden only while the scene's pointer mode is active.
  setCursor(scene != nullptr && scene->pointerModeActive() ? Qt::BlankCursor : Qt::ArrowCursor);
}

// Adds or replaces one subtitle. The low three bits of pid choose the speaker colour, and bit
// 0x200 marks an interim text that the next call will overwrite. subtitleLines holds pairs: an
// opening font tag, then the escaped text.
void CallwindowVideo::setSubtitles(QString text, QString from, int pid, int whole) {
  const SubtitleParams &params = GlobalParams.subtitleParams;
  QString line = params.showSpeakerNames ? from + QStringLiteral(": ") + text : text;

  // Wrap at spaces to the rows' width in characters, estimated from the whole line's width.
  const int W = width();
  const int n = line.length();
  const int P = QFontMetrics(subtitles->font()).horizontalAdvance(line);
  // Leaves 40 pixels free, and another quarter of the tile unless whole is set: a 640-pixel tile
  // gives 440 or 600.
  const int A = W - 40 - (whole ? 0 : W / 4);
  // Characters per row from the average character width: 100 characters measuring 900 pixels in
  // 440 available give 48. The product is formed in 64 bits because long lines could overflow an
  // int. An empty line or a very narrow tile gives 0 or less, which skips wrapping.
  const long long perRow = P > 0 ? static_cast<long long>(n) * A / P : 0;
  const int c = static_cast<int>(perRow > n ? n : perRow);
  if (c > 0) {
    int previous = 0;
    for (int d = c; d < n;) {
      int b = -1;
      // Searches backwards from the row's limit for a space, stopping at the previous break. With
      // 48 per row and a space at 45, the break falls at 45 and the next search starts at 93.
      for (int i = d; i >= 1 && i > previous; --i) {
        if (line[i] == QLatin1Char(' ')) {
          b = i;
          break;
        }
      }
      // A word longer than a row has no usable space; the rest of the line then stays unbroken.
      if (b < 0) {
        LogWrite("ERROR_OXGUI : CallwindowVideo::setSubtitles : Emergency loop exit :  width:%d w:%d sublen:%d wline:%d\n",
                 W, P, n, c);
        break;
      }
      line[b] = QLatin1Char('\n');
      previous = b;
      d = b + c;
    }
  }
  // The peer's words are text, never markup: escape them, then break the rows.
  line = line.toHtmlEscaped();
  // Must follow the escaping, which would otherwise turn the break tags into visible text.
  // Newlines already in the text become breaks too.
  line.replace(QLatin1Char('\n'), QStringLiteral("<br>"));

  // interim still holds the previous call's flag here. If that text was interim, only the text is
  // replaced, and the pair keeps its original colour tag.
  if (interim != 0 && !subtitleLines.isEmpty()) {
    subtitleLines.last() = line;
  } else {
    const uint colour = params.speakerColours[pid & 7] & 0xFFFFFFu;
    // Zero-padded to six hex digits, so 0xFF becomes 0000ff.
    subtitleLines.append(QStringLiteral("<font color='#%1'>").arg(colour, 6, 16, QLatin1Char('0')));
    subtitleLines.append(line);
  }
  // Only a finished text starts a timer, so a subtitle revised several times still gets a single
  // removal.
  interim = pid & 0x200;
  // A negative time would start no timer at all and keep the line for good.
  if (interim == 0) QTimer::singleShot(std::max(0, params.displayTimeMs), this, &CallwindowVideo::sl_clearSub);
  refreshSubtitles();
}

void CallwindowVideo::sl_clearSub() {
  // Drops the oldest pair, tag and text together; removing just one entry would put every later
  // pair out of step.
  if (subtitleLines.size() >= 2) {
    subtitleLines.removeFirst();
    subtitleLines.removeFirst();
  }
  refreshSubtitles();
}

void CallwindowVideo::refreshSubtitles() {
  if (subtitleLines.isEmpty()) {
    subtitles->clear();
    subtitles->resize(0, 0);
    // With no text left to overwrite, the next subtitle must start a new pair.
    interim = 0;
    return;
  }
  const SubtitleParams &params = GlobalParams.subtitleParams;
  // The font is rebuilt only when the configured size differs from the one last applied.
  if (params.fontPixelSize != subtitleFontSize) {
    subtitles->setFont(TileFont(params.fontPixelSize));
    subtitleFontSize = params.fontPixelSize;
  }
  const int L = QFontMetrics(subtitles->font()).lineSpacing();
  const int H = height();
  // Rows that fit in the subtitle area after the margins: a height of 720, 30 percent and 20-pixel
  // lines give (216 - 20) / 20 = 9.
  const int rows = L > 0 ? (H * params.areaPercent / 100 - 20) / L : 0;

  const QString br = QStringLiteral("<br>");
  QString shown;
  int taken = 0;
  int free = rows;
  // Walks from the newest pair to the oldest, with i on the text and i - 1 on its tag. Each piece
  // is put in front of shown, so the newest ends up at the bottom.
  for (int i = subtitleLines.size() - 1; i >= 1 && free > 0; i -= 2) {
    const QString &tag = subtitleLines[i - 1];
    const QString &line = subtitleLines[i];
    const QStringList sections = line.split(br);
    const int k = sections.size() - 1;
    // k breaks make k + 1 rows. A text that doesn't fit keeps only its last rows: three rows with
    // two free lose the first one.
    if (k >= free) {
      shown = tag + sections.mid(sections.size() - free).join(br) + QStringLiteral("<br></font>") + shown;
      taken += free;
      free = 0;
      break;
    }
    shown = tag + line + QStringLiteral("<br></font>") + shown;
    taken += k + 1;
    free -= k + 1;
  }
  subtitles->setText(shown);
  // Aligns the label with the tile's lower edge: three 20-pixel rows in a height of 720 start at
  // 640 and are 80 high.
  subtitles->move(0, H - 20 - taken * L);
  subtitles->resize(width(), taken * L + 20);
}

// ---- indexed video tiles

CallwindowVideoIndexed::CallwindowVideoIndexed(int i, QWidget *parent) : CallwindowVideo(parent), index(i) {}

void CallwindowVideoIndexed::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  if (type == WindowInfoType_ParticipantAvatar) {
    // Avatar data isn't filtered by the tile's index, because this scene may show the avatars of
    // other participants.
    if (annotationScene() != nullptr && !values.isEmpty()) annotationScene()->LoadRemoteAvatar(values[0].toInt());
  } else if (IsGeometry(type)) {
    // A non-zero keepZOrder spares main-speaker geometry from being lowered, so the tile keeps its
    // place in the stack.
    const bool lower = !(type == WindowInfoType_ParticipantMainSpeaker && GlobalParams_Load(GlobalParams.keepZOrder) != 0);
    ApplyGeometry(this, index, values, lower);
  }
}

CallwindowVideoTitled::CallwindowVideoTitled(int i, QWidget *parent) : CallwindowVideoIndexed(i, parent) {}

void CallwindowVideoTitled::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  CallwindowVideoIndexed::setDataContext(type, values);
}

CallwindowVideoButtonTitled::CallwindowVideoButtonTitled(int i, QWidget *parent) : CallwindowVideoTitled(i, parent) {}

void CallwindowVideoButtonTitled::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  CallwindowVideoTitled::setDataContext(type, values);
  // Carries no tile index: the first value alone switches painting on or off.
  if (type != WindowInfoType_PipOnOff || values.isEmpty()) return;
  paintingOn = values[0].toInt() != 0;
  // With painting off, paintEvent draws nothing, so Qt has to fill the background again; the
  // opaque attributes therefore follow the switch.
  setAttribute(Qt::WA_NoSystemBackground, paintingOn);
  setAttribute(Qt::WA_OpaquePaintEvent, paintingOn);
  update();
}

void CallwindowVideoButtonTitled::paintEvent(QPaintEvent *event) {
  if (paintingOn) CallwindowVideo::paintEvent(event);
}

// ---- no-video tiles

CallwindowNoVideo::CallwindowNoVideo(QWidget *parent) : CallwindowAbstractVideo(parent) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(62, 62, 62));
  setPalette(palette);

  name = new QLabel(this);
  name->setAlignment(Qt::AlignCenter);
  QPalette namePalette = name->palette();
  namePalette.setColor(QPalette::WindowText, Qt::white);
  name->setPalette(namePalette);
  name->setTextFormat(Qt::PlainText);
  avatar = new QLabel(this);
  avatar->setAlignment(Qt::AlignCenter);
  name->raise();

  displayName = QString::fromUtf8(LocalizedStrings[kLocalizedVideoDisabled],
                                  static_cast<int>(strnlen(LocalizedStrings[kLocalizedVideoDisabled],
                                                           kLocalizedStringSize)));
  NoVideoUpdate();
}

// Recomputes the whole layout from the tile's width, the name and the avatar; resizes and changes
// of name or avatar all end here.
void CallwindowNoVideo::NoVideoUpdate() {
  const int W = width();
  const int H = height();
  int namePixels, side, nameShift;
  // The width picks one of three size sets: a 240-pixel tile gets a 14-pixel name, a 48-pixel
  // avatar and a shift of 12.
  if (W <= 179) {
    namePixels = 10;
    side = 32;
    nameShift = 8;
  } else if (W <= 319) {
    namePixels = 14;
    side = 48;
    nameShift = 12;
  } else {
    namePixels = 20;
    side = 96;
    nameShift = 24;
  }
  avatarSide = side;

  CallwindowTileServices &services = CallwindowTiles_Services();
  if (services.avatar) {
    const QImage source = services.avatar(avatarIndex);
    // A null image leaves the avatar shown before in place. Scaling by height keeps the picture's
    // proportions.
    if (!source.isNull())
      avatar->setPixmap(QPixmap::fromImage(source.scaledToHeight(side, Qt::FastTransformation)));
  }
  // Moving the full-size label up by half the avatar's side puts the avatar's lower edge at
  // mid-height: a 96-pixel avatar in a 360-pixel tile spans 84 to 180.
  avatar->setGeometry(0, -side / 2, W, H);

  const int h = name->height();
  // Places the name just below the middle: at height 360, a 20-pixel label with a shift of 24
  // starts at 194, clear of the avatar.
  name->setGeometry(0, (H - h) / 2 + nameShift, W, 20);
  const QFont font = TileFont(namePixels);
  name->setFont(font);
  // Long names end in an ellipsis, leaving 24 pixels of the width free.
  name->setText(QFontMetrics(font).elidedText(displayName, Qt::ElideRight, W - 24));
}

void CallwindowNoVideo::resizeEvent(QResizeEvent *event) {
  NoVideoUpdate();
  QWidget::resizeEvent(event);
}

void CallwindowNoVideo::setDisplayname(QString text) {
  displayName = text;
  NoVideoUpdate();
}

void CallwindowNoVideo::setAvatar(int index) {
  CallwindowTileServices &services = CallwindowTiles_Services();
  const int count = services.avatarChangeCount ? services.avatarChangeCount(index) : 0;
  // An unchanged count means the avatar shown is still current, which saves fetching and scaling
  // it again.
  if (count == avatarCountShown) return;
  avatarCountShown = count;
  avatarIndex = index;
  NoVideoUpdate();
}

void CallwindowNoVideo::startWithAvatar(int index) {
  CallwindowTileServices &services = CallwindowTiles_Services();
  // Records the count without comparing it, so the first avatar is loaded whatever the count is;
  // setAvatar then reacts only to later changes.
  avatarCountShown = services.avatarChangeCount ? services.avatarChangeCount(index) : 0;
  avatarIndex = index;
  NoVideoUpdate();
}

CallwindowNoVideoIndexed::CallwindowNoVideoIndexed(int i, QWidget *parent) : CallwindowNoVideo(parent), index(i) {
  startWithAvatar(i);
}

void CallwindowNoVideoIndexed::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  // Handled before the index test, so session state shows the name whatever its values are.
  if (type == WindowInfoType_SessionState) {
    nameLabel()->show();
    return;
  }
  // The remaining data start with a participant index, and only those for this tile are applied.
  // Geometry here always lowers the tile, regardless of keepZOrder.
  if (values.isEmpty() || values[0].toInt() != index) return;
  if (type == WindowInfoType_ParticipantName && values.size() >= 2)
    setDisplayname(values[1].toString());
  else if (type == WindowInfoType_ParticipantAvatar)
    setAvatar(index);
  else if (IsGeometry(type))
    ApplyGeometry(this, index, values, true);
}

CallwindowNoVideoTitled::CallwindowNoVideoTitled(int i, QWidget *parent) : CallwindowNoVideoIndexed(i, parent) {}

void CallwindowNoVideoTitled::setDataContext(WindowInfoType_t type, QList<QVariant> values) {
  CallwindowNoVideoIndexed::setDataContext(type, values);
}

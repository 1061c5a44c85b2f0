#include "gui/oxGui.h"

#include <libyuv/convert_argb.h>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPainter>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"
#include "gui/Callwindow.h"
#include "gui/CallwindowVideo.h"
#include "gui/GuiResources.h"
#include "gui/Sharewindow.h"
#include "gui/SharewindowDesktopPointer.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaJPEG.h"
#include "platform/KeyboardLayout.h"
#include "control/LuclSM.h"

uint8_t VKMAC2PCLUT[256];
uint8_t VKPC2MACLUT[256];
const uint16_t MacKeysToMap[kMacKeysToMapCount] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12,
                                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25,
                                                   26, 28, 29, 31, 32, 34, 35, 37, 38, 40, 45, 46};
LockedPoint CallwindowPos;
OxMediaAudioParams_t AudioTestParams;

namespace {

// Keys whose PC code does not depend on the layout (macOS code, PC code).
constexpr uint8_t kFixedKeyPairs[][2] = {
    {0x24, 0x0D}, {0x30, 0x09}, {0x33, 0x08}, {0x35, 0x1B}, {0x47, 0x0C}, {0x4C, 0x0D},
    {0x60, 0x74}, {0x61, 0x75}, {0x62, 0x76}, {0x63, 0x72}, {0x64, 0x77}, {0x65, 0x78},
    {0x67, 0x7A}, {0x6D, 0x79}, {0x6F, 0x7B}, {0x74, 0x21}, {0x75, 0x2E}, {0x76, 0x73},
    {0x78, 0x71}, {0x79, 0x22}, {0x7A, 0x70}, {0x7B, 0x25}, {0x7C, 0x27}, {0x7D, 0x28},
    {0x7E, 0x26},
};

uint16_t LayoutTranslate(uint16_t macKeyCode, uint32_t *) {
  return uint16_t(uchar(platform::KeyboardLayout_Character(macKeyCode)));
}

QString DeviceName(const OxMediaAudio_Devices_t *list, int index) {
  if (list == nullptr || index < 0 || index >= list->count || index >= 32) return {};
  const char *d = list->entries[index].description;
  return QString::fromUtf8(d, int(strnlen(d, sizeof list->entries[index].description)));
}

constexpr size_t kAvatarWorkBytes = 3276800;
constexpr size_t kAvatarArgbOffset = 1638400;

QImage RoundMask() {
  QImage mask(QStringLiteral(":/rezuzuz/DragAndDrop/roundmask.png"));
  if (!mask.isNull()) return mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Without the resource the same disc is drawn here, so avatars stay round.
  QImage disc(kAvatarSize, kAvatarSize, QImage::Format_ARGB32_Premultiplied);
  disc.fill(Qt::transparent);
  QPainter p(&disc);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(0, 0, kAvatarSize, kAvatarSize);
  return disc;
}

// The ARGB half of the work buffer holds at most 409,600 pixels.
constexpr uint64_t kAvatarMaxPixels = (kAvatarWorkBytes - kAvatarArgbOffset) / 4;
// Each scan of a progressive picture walks its components' blocks again: encoders write
// about ten scans (about five passes over every block), while a peer's 32 KB picture of
// thousands of scans would hold the engine's event thread for seconds. Thirty-two passes
// over every block of the largest picture, 4:4:4, are allowed.
constexpr uint64_t kAvatarScanBlocks = 32 * 3 * (kAvatarMaxPixels / 64);

// The decoded picture as RGB32, or a null image (logged) when it cannot be used. A peer
// chooses the picture: its size is checked from the header before anything is decoded, and
// its scans are bounded.
QImage DecodeAvatarPicture(const unsigned char *jpeg, unsigned int length) {
  auto *work = static_cast<uint8_t *>(std::malloc(kAvatarWorkBytes));
  if (work == nullptr) return {};
  QImage out;
  OxMediaJPEGDec_t *ctx = nullptr;
  OxMediaVideo_InitJPEG(&ctx, work, kAvatarArgbOffset, 0);
  OxMediaVideo_SetJPEGLimits(ctx, kAvatarMaxPixels, kAvatarScanBlocks);
  if (ctx != nullptr && OxMediaVideo_DecodeJPEG(ctx, jpeg, length) != nullptr) {
    unsigned w = 0, h = 0, x = 0, y = 0;
    OxMediaVideo_GetLastDecodedSize(ctx, &w, &h, &x, &y);
    const OxMediaJPEGLayout layout = OxMediaVideo_GetLastLayout(ctx);
    const uint8_t *py = work;
    const uint8_t *pu = py + size_t(layout.yStride) * layout.yRows;
    const uint8_t *pv = pu + size_t(layout.cStride) * layout.cRows;
    uint8_t *argb = work + kAvatarArgbOffset;
    const int ys = int(layout.yStride), cs = int(layout.cStride);
    // The ARGB half holds at most 409,600 pixels.
    if (w == 0 || h == 0 || uint64_t(w) * h * 4 > kAvatarWorkBytes - kAvatarArgbOffset) {
      LogWrite("ERROR_OXGUI : buildAvatar, jpeg too large : %ux%u\n", w, h);
    } else {
      // JPEG's YCbCr spans the full 0-255 range (the J conversions); the video ones would
      // stretch the picture's contrast.
      int rc = -1;
      if (x == 2 && y == 2)
        rc = libyuv::J420ToARGB(py, ys, pu, cs, pv, cs, argb, int(w) * 4, int(w), int(h));
      else if (x == 2 && y == 1)
        rc = libyuv::J422ToARGB(py, ys, pu, cs, pv, cs, argb, int(w) * 4, int(w), int(h));
      else if (x == 1 && y == 1)
        rc = libyuv::J444ToARGB(py, ys, pu, cs, pv, cs, argb, int(w) * 4, int(w), int(h));
      else
        LogWrite("ERROR_OXGUI : buildAvatar, jpeg pixel format not supported : uvx:%d uvy:%d\n",
                 int(x), int(y));
      if (rc == 0) out = QImage(argb, int(w), int(h), int(w) * 4, QImage::Format_RGB32).copy();
    }
  } else {
    unsigned w = 0, h = 0;
    OxMediaVideo_GetLastDecodedSize(ctx, &w, &h, nullptr, nullptr);
    if (uint64_t(w) * h > kAvatarMaxPixels)
      LogWrite("ERROR_OXGUI : buildAvatar, jpeg too large : %ux%u\n", w, h);
    else
      LogWrite("ERROR_OXGUI : buildAvatar, jpeg not decoded : %u bytes\n", length);
  }
  OxMediaVideo_CloseJPEG(ctx);
  std::free(work);
  return out;
}

}  // namespace

void oxGui_BuildKeyTables(KeyTranslateFn translate) {
  std::memset(VKMAC2PCLUT, 0, sizeof VKMAC2PCLUT);
  for (const auto &pair : kFixedKeyPairs) VKMAC2PCLUT[pair[0]] = pair[1];
  if (translate != nullptr) {
    uint32_t deadState = 0;
    for (uint16_t key : MacKeysToMap) {
      uint16_t unit = translate(key, &deadState);
      if (unit >= 0x20 && unit <= 0x7F) {
        if (unit >= 'a' && unit <= 'z') unit -= 0x20;
        VKMAC2PCLUT[key] = uint8_t(unit);
      }
    }
  }
  std::memset(VKPC2MACLUT, 0, sizeof VKPC2MACLUT);
  for (int m = 0; m < 256; ++m)
    if (VKMAC2PCLUT[m] != 0) VKPC2MACLUT[VKMAC2PCLUT[m]] = uint8_t(m);
}

QString oxGui_AvatarInitials(const char *name) {
  if (name == nullptr || name[0] == '\0') return QStringLiteral("G");
  QString text = QChar(uchar(std::toupper(uchar(name[0]))));
  if (const char *space = std::strchr(name, ' '); space != nullptr && space[1] != '\0')
    text += QChar(uchar(std::toupper(uchar(space[1]))));
  return text;
}

int oxGui_AvatarTextGrey(unsigned int red, unsigned int green, unsigned int blue) {
  // Relative luminance in 1/10000: light text on dark fills. 64-bit, since out-of-range
  // components reach here too.
  const uint64_t lum = 2126ull * red + 7152ull * green + 722ull * blue;
  return lum < 1280002ull ? 240 : 16;
}

QImage oxGui_DrawAvatar(const unsigned char *jpeg, unsigned int length, const char *name,
                        unsigned int red, unsigned int green, unsigned int blue, bool *failed) {
  if (failed != nullptr) *failed = false;
  QImage avatar = RoundMask();
  if (jpeg != nullptr && length != 0) {
    QImage picture = DecodeAvatarPicture(jpeg, length);
    if (picture.isNull()) {
      if (failed != nullptr) *failed = true;
      return avatar;
    }
    // The centre square covers the disc. Cut before scaling: scaling a long thin picture of a
    // peer up to cover 128 x 128 first could take hundreds of megabytes.
    const int side = std::min(picture.width(), picture.height());
    QImage square = picture.copy((picture.width() - side) / 2, (picture.height() - side) / 2, side, side)
                        .scaled(kAvatarSize, kAvatarSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&avatar);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.drawImage(0, 0, square);
    return avatar;
  }
  QImage fill(kAvatarSize, kAvatarSize, QImage::Format_ARGB32_Premultiplied);
  fill.fill(red < 256 && green < 256 && blue < 256 ? QColor(int(red), int(green), int(blue))
                                                   : QColor());
  {
    QPainter p(&fill);
    QFont font(QStringLiteral("Arial"), 48);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    const int grey = oxGui_AvatarTextGrey(red, green, blue);
    p.setPen(QColor(grey, grey, grey));
    p.drawText(QRect(0, 0, kAvatarSize, kAvatarSize), Qt::AlignCenter, oxGui_AvatarInitials(name));
  }
  QPainter p(&avatar);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.drawImage(0, 0, fill);
  return avatar;
}

oxGui::oxGui() : QObject(nullptr) {
  LogWriteText("REPORT_OXGUI : oxGui : oxGui\n");
  GuiResources_Init();  // the pictures of every window, the avatars' round mask first
  connect(this, &oxGui::si_copyToClipBoard, this, &oxGui::sl_copyToClipBoard);
  connect(this, &oxGui::si_openAudioTest, this, &oxGui::sl_openAudioTest);
  connect(this, &oxGui::si_displayDummyMBWindow, this, &oxGui::sl_displayDummyMBWindow);
  qRegisterMetaType<QImage>("QImage");
  connect(this, &oxGui::si_avatarBuilt, this, &oxGui::sl_avatarBuilt);
  // The desktop's layout is a fixed US table here, so there is always layout data.
  oxGui_BuildKeyTables(LayoutTranslate);

  CallwindowTileServices &tiles = CallwindowTiles_Services();
  tiles.avatar = [this](int index) { return avatarImage(index); };
  tiles.avatarChangeCount = [this](int index) { return avatarChangeCount(index); };
  // Start-up fills the page services after the GUI manager exists: read at snapshot time.
  tiles.picturesFolder = [] { return QString::fromStdString(LuclSM_GetServices().picturesFolder); };
  SharewindowServices &share = Sharewindow_Services();
  share.avatar = tiles.avatar;
  share.avatarChangeCount = tiles.avatarChangeCount;
  share.picturesFolder = tiles.picturesFolder;
  Sharewindow_DesktopPointer::avatar = tiles.avatar;
  Sharewindow_DesktopPointer::avatarChangeCount = tiles.avatarChangeCount;
}

oxGui::~oxGui() {
  CallwindowTileServices &tiles = CallwindowTiles_Services();
  tiles.avatar = nullptr;
  tiles.avatarChangeCount = nullptr;
  tiles.picturesFolder = nullptr;
  SharewindowServices &share = Sharewindow_Services();
  share.avatar = nullptr;
  share.avatarChangeCount = nullptr;
  share.picturesFolder = nullptr;
  Sharewindow_DesktopPointer::avatar = nullptr;
  Sharewindow_DesktopPointer::avatarChangeCount = nullptr;
  if (callwindow_ != nullptr) callwindow_->deleteLater();
  if (meterTimer_ != nullptr) meterTimer_->stop();
}

void oxGui::DebugWindowCopyToClipBoard(QString text) { emit si_copyToClipBoard(text); }

void oxGui::DebugWindowCopyToClipBoard(const std::string &text) {
  DebugWindowCopyToClipBoard(QString::fromStdString(text));
}

void oxGui::sl_copyToClipBoard(QString text) {
  if (QClipboard *clipboard = QApplication::clipboard()) clipboard->setText(text);
  auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Plenvox"),
                              QStringLiteral("Logs have been copied to clipboard."), QMessageBox::Ok, nullptr,
                              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

void oxGui::displayDummyMBWindow() { emit si_displayDummyMBWindow(); }

void oxGui::sl_displayDummyMBWindow() {
  auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Plenvox"),
                              QStringLiteral("Plenvox"), QMessageBox::Ok, nullptr,
                              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
  box->move(-10000, -10000);
  box->show();
  box->hide();
  delete box;
}

QString oxGui::truncateString(QString text, QFont font, int width) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

// ---- avatars ---------------------------------------------------------------------------------

void oxGui::buildAvatar(int index, unsigned char *jpeg, unsigned int length, char *name,
                        unsigned int red, unsigned int green, unsigned int blue) {
  if (index < -1 || index >= kAvatarParticipants) return;  // no slot for it
  bool failed = false;
  QImage picture = oxGui_DrawAvatar(jpeg, length, name, red, green, blue, &failed);
  emit si_avatarBuilt(index, picture, failed ? 0 : 1);
}

void oxGui::sl_avatarBuilt(int index, QImage picture, int counted) {
  if (index < -1 || index >= kAvatarParticipants) return;
  avatarImages_[index + 1] = picture;
  avatars_[index + 1] = QPixmap::fromImage(picture);
  if (counted && index >= 0) ++avatarChanges_[index];
}

QPixmap oxGui::avatarPixmap(int index) const {
  if (index < -1 || index >= kAvatarParticipants) return {};
  return avatars_[index + 1];
}

QImage oxGui::avatarImage(int index) const {
  if (index < -1 || index >= kAvatarParticipants) return {};
  return avatarImages_[index + 1];
}

int oxGui::avatarChangeCount(int index) const {
  if (index < 0 || index >= kAvatarParticipants) return 0;
  return avatarChanges_[index];
}

// ---- call window ---------------------------------------------------------------------------------

QObject *oxGui::checkValidWindowPointer(QObject *window) {
  if (window == nullptr) return nullptr;
  const QWidgetList all = QApplication::allWidgets();
  for (QWidget *w : all)
    if (static_cast<QObject *>(w) == window) return window;
  return nullptr;
}

void oxGui::sl_OxGui_InitWindow(void *emitter) {
  callwindow_ = new Callwindow(static_cast<WindowContextEmitter *>(emitter), nullptr);
  callwindow_->move(CallwindowPos);
  connect(callwindow_, &QObject::destroyed, this, &oxGui::sl_CallwindowCleaner);
}

void oxGui::sl_OxGui_DisplayWindow(QObject *window) {
  LogWrite("REPORT_OXGUI : oxGui : sl_OxGui_DisplayWindow : %p\n", static_cast<void *>(window));
  if (auto *w = qobject_cast<QWidget *>(checkValidWindowPointer(window)))
    w->showNormal();
  else
    LogWriteText("ERROR_OXGUI :  oxGui : sl_OxGui_DisplayWindow : GuiPointer NULL\n");
}

void oxGui::sl_OxGui_HideWindow(QObject *window) {
  LogWrite("REPORT_OXGUI : oxGui : sl_OxGui_HideWindow %p\n", static_cast<void *>(window));
  if (auto *w = qobject_cast<QWidget *>(checkValidWindowPointer(window)))
    w->hide();
  else
    LogWriteText("ERROR_OXGUI :  oxGui : sl_OxGui_HideWindow : GuiPointer NULL\n");
}

void oxGui::sl_OxGui_CloseWindow(QObject *window) {
  LogWrite("REPORT_OXGUI : oxGui : sl_OxGui_CloseWindow %p\n", static_cast<void *>(window));
  if (auto *w = qobject_cast<QWidget *>(checkValidWindowPointer(window)))
    w->deleteLater();
  else
    LogWriteText("ERROR_OXGUI :  oxGui : sl_OxGui_CloseWindow : GuiPointer NULL\n");
}

void oxGui::sl_CallwindowCleaner() {
  // A window replaced by a newer one may end later: only the kept one is forgotten.
  QObject *gone = sender();
  if (gone == nullptr || gone == static_cast<QObject *>(callwindow_)) callwindow_ = nullptr;
}

void oxGui::sl_Oxgui_SetCallwindowDefaultPosition(QPoint position) {
  CallwindowPos = position;
  if (callwindow_ != nullptr) callwindow_->move(position);
}

// ---- audio test ---------------------------------------------------------------------------------

void oxGui::OpenAudioTest(int show) { emit si_openAudioTest(show); }

bool oxGui::audioTestRunning() const { return meterTimer_ != nullptr && meterTimer_->isActive(); }

void oxGui::sl_openAudioTest(int show) {
  if (audioDialog_ != nullptr) {
    // A second open replaces the dialog; closing the old one must not end the new test.
    QProgressDialog *old = audioDialog_;
    audioDialog_ = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->close();
  }
  audioTestShow_ = show;
  if (show != 0) {
    OxMediaAudio_Devices_t *play = nullptr, *cap = nullptr;
    int playIndex = -1, capIndex = -1;
    OxMediaAudio_GetCaptureDevices(&cap, &capIndex);
    OxMediaAudio_GetPlaybackDevices(&play, &playIndex);
    const QString label = QStringLiteral("Playback:%1\nRecording:%2\n")
                              .arg(DeviceName(play, playIndex), DeviceName(cap, capIndex));
    audioDialog_ = new QProgressDialog(label, QStringLiteral("Close"), 0, 100, nullptr,
                                       Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                           Qt::WindowSystemMenuHint);
    audioDialog_->setWindowTitle(QStringLiteral("Audio Test"));
    audioDialog_->setAttribute(Qt::WA_DeleteOnClose);
    // A progress dialog shows itself after a delay unless told otherwise; the meter is no
    // progress to wait for.
    audioDialog_->setMinimumDuration(0);
    connect(audioDialog_, &QProgressDialog::canceled, this, &oxGui::sl_endAudioTest);
    audioDialog_->show();
    audioDialog_->raise();
  }
  if (meterTimer_ == nullptr) {
    meterTimer_ = new QTimer(this);
    connect(meterTimer_, &QTimer::timeout, this, &oxGui::sl_updatevumeter);
  }
  meterTimer_->start(100);
  // A second open while the test runs must not clear the record under the audio threads.
  if (AudioTestParams.initialised) OxMediaAudio_Close(&AudioTestParams);
  std::memset(&AudioTestParams, 0, sizeof AudioTestParams);
  AudioTestParams.frameLength = 320;
  AudioTestParams.sampleRate = 16000;
  AudioTestParams.audioTest = 1;
  OxMediaAudio_Init(&AudioTestParams);
}

void oxGui::sl_updatevumeter() {
  const int level = int(std::lround(AudioTestParams.testLevel));
  if (audioTestShow_ != 0) {
    if (audioDialog_ != nullptr) audioDialog_->setValue(level);
    return;
  }
  auto *status = static_cast<msg_Lucl_t *>(std::calloc(1, sizeof(msg_Lucl_t)));
  if (status == nullptr) return;
  status->type = lucl_AudioTest;
  status->body.audiotest.level = level;
  status->uniqId = -1;
  Oxbo_SendMessage(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, status, int(sizeof(msg_Lucl_t)));
  std::free(status);
}

void oxGui::sl_endAudioTest() {
  if (meterTimer_ != nullptr) meterTimer_->stop();
  OxMediaAudio_Close(&AudioTestParams);
  // Cancelled by its button the dialog only hides: it goes here (a closed one is on its way).
  if (audioDialog_ != nullptr) audioDialog_->deleteLater();
  audioDialog_ = nullptr;
  audioTestShow_ = 0;
}

void oxGui::closeAudioTestOnGuiThread() {
  if (audioTestShow_ != 0 && audioDialog_ != nullptr) {
    // Closing cancels the dialog, which runs sl_endAudioTest.
    QProgressDialog *dialog = audioDialog_;
    dialog->close();
    if (audioDialog_ != dialog) return;
  }
  sl_endAudioTest();
}

void oxGui::CloseAudioTest() {
  QMetaObject::invokeMethod(this, [this] { closeAudioTestOnGuiThread(); }, Qt::AutoConnection);
}

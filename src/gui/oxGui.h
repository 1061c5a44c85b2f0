// The GUI manager: the one Qt object of the user interface that the rest of the client
// knows (through QtManager). Lives on the main thread from start-up until the event loop
// ended. It creates, shows, hides and closes the call window, runs the audio test dialog,
// copies text to the clipboard, builds the participants' round avatars and, at
// construction, the two key-code tables of remote keyboard control.
//
// Avatars are drawn into QImages on whatever thread asks (the state machines, the engine's
// event callback) and handed to the GUI thread by a queued signal; only there do they become
// pixmaps, and only there does a participant's change count move.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/CoreDump.h"
#include "media/OxMedia.h"

class Callwindow;
class QFont;
class QProgressDialog;
class QTimer;

constexpr int kAvatarSize = 128;
constexpr int kAvatarParticipants = 16;
constexpr int kMacKeysToMapCount = 36;

// Key-code tables (filled by the oxGui constructor): macOS virtual key code -> PC virtual-key
// code, and back; 0 = no mapping.
extern uint8_t VKMAC2PCLUT[256];
extern uint8_t VKPC2MACLUT[256];
// The letter and digit keys whose PC code comes from the keyboard layout.
extern const uint16_t MacKeysToMap[kMacKeysToMapCount];

// The character a layout gives one macOS key code with no modifier (first UTF-16 unit, 0 =
// none); deadState carries a pending dead key from key to key. Null: no layout data.
using KeyTranslateFn = uint16_t (*)(uint16_t macKeyCode, uint32_t *deadState);
// Builds both tables: the fixed pairs, the layout's letters and digits (when translate is
// given), then the inverse. Runs at oxGui construction; tests call it directly.
void oxGui_BuildKeyTables(KeyTranslateFn translate);

// The position for the next call window. Every move of the call window writes it on the GUI
// thread, and the call machine reads it on the engine thread: a point behind a lock.
class LockedPoint {
 public:
  LockedPoint &operator=(const QPoint &point) {
    std::lock_guard<std::mutex> hold(lock_);
    point_ = point;
    return *this;
  }
  operator QPoint() const {
    std::lock_guard<std::mutex> hold(lock_);
    return point_;
  }

 private:
  mutable std::mutex lock_;
  QPoint point_;
};
extern LockedPoint CallwindowPos;
// The audio test's record (OxMediaAudio_Init), its show flag and meter state.
extern OxMediaAudioParams_t AudioTestParams;

// The avatar picture of buildAvatar, drawn into a QImage (any thread). When a picture cannot
// be used (not decodable, a chroma layout without conversion, too large for the work
// buffer) the bare round mask is returned and *failed is set.
QImage oxGui_DrawAvatar(const unsigned char *jpeg, unsigned int length, const char *name,
                        unsigned int red, unsigned int green, unsigned int blue,
                        bool *failed = nullptr);
// The initials drawn on an avatar without a picture ("G" without a name).
QString oxGui_AvatarInitials(const char *name);
// Light (240) or dark (16) text on a fill of that colour.
int oxGui_AvatarTextGrey(unsigned int red, unsigned int green, unsigned int blue);

class oxGui : public QObject, public DebugClipboardWriter {
  Q_OBJECT

 public:
  oxGui();
  ~oxGui() override;

  // Any thread: the text goes to the clipboard on the main thread.
  void DebugWindowCopyToClipBoard(QString text);
  void DebugWindowCopyToClipBoard(const std::string &text) override;
  // Any thread: the audio test runs on the GUI thread.
  void OpenAudioTest(int show);
  // The control state machine's thread: ends the test on the GUI thread (queued, so a GUI
  // thread that has left its event loop never holds the caller).
  void CloseAudioTest();
  // Any thread: shows and hides an off-screen message box.
  void displayDummyMBWindow();

  // index -1 = own avatar, 0..15 participants. Any thread.
  void buildAvatar(int index, unsigned char *jpeg, unsigned int length, char *name,
                   unsigned int red, unsigned int green, unsigned int blue);
  // GUI thread: the avatar picture (null before the first build) and the number of builds
  // of a participant (0 for an index outside 0..15).
  QPixmap avatarPixmap(int index) const;
  QImage avatarImage(int index) const;
  int avatarChangeCount(int index) const;

  static QString truncateString(QString text, QFont font, int width);

  // The call window kept now, or null.
  Callwindow *callwindow() const { return callwindow_; }
  // Returns the window when it is one of the application's widgets, else null.
  static QObject *checkValidWindowPointer(QObject *window);
  // The audio test's state, for the GUI thread.
  bool audioTestRunning() const;
  QProgressDialog *audioTestDialog() const { return audioDialog_; }

 signals:
  void si_copyToClipBoard(QString text);
  void si_openAudioTest(int show);
  void si_displayDummyMBWindow();
  void si_avatarBuilt(int index, QImage picture, int counted);

 public slots:
  void sl_copyToClipBoard(QString text);
  void sl_openAudioTest(int show);
  void sl_displayDummyMBWindow();
  void sl_updatevumeter();
  void sl_endAudioTest();

  void sl_OxGui_InitWindow(void *emitter);
  void sl_OxGui_DisplayWindow(QObject *window);
  void sl_OxGui_HideWindow(QObject *window);
  void sl_OxGui_CloseWindow(QObject *window);
  void sl_CallwindowCleaner();
  void sl_Oxgui_SetCallwindowDefaultPosition(QPoint position);

 private slots:
  void sl_avatarBuilt(int index, QImage picture, int counted);

 private:
  void closeAudioTestOnGuiThread();

  Callwindow *callwindow_ = nullptr;
  QPixmap avatars_[kAvatarParticipants + 1];  // [0] own, [1 + i] participant i
  QImage avatarImages_[kAvatarParticipants + 1];
  int avatarChanges_[kAvatarParticipants] = {};
  int audioTestShow_ = 0;
  QProgressDialog *audioDialog_ = nullptr;
  QTimer *meterTimer_ = nullptr;
};

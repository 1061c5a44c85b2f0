// The consent dialog: each way it can end answers exactly once, and only "allow" allows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "gui/ShareConsentDialog.h"

namespace {

// Runs the event loop until `pred` holds or 5 s pass.
template <typename Pred>
bool Pump(Pred pred) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // not run by processEvents
  }
  // The condition is checked once more after the loop, so one that came true in the last pass
  // still counts even if the 5 s ran out.
  return pred();
}

TEST(ShareConsentDialog, EveryEndAnswersOnce) {
  enum class End { Allow, Deny, Close, Unanswered };
  struct Case {
    const char *name;
    int kind;
    End end;
    bool allowed;
  } cases[] = {
      {"allow control", 8, End::Allow, true},
      {"deny control", 8, End::Deny, false},
      {"window closed", 8, End::Close, false},
      {"unanswered", 8, End::Unanswered, false},
      {"allow a whole-screen share", 40, End::Allow, true},
  };
  // Shortened so that the unanswered case ends well within Pump's 5 s. The limit applies to the
  // other cases as well, which therefore act as soon as the dialog is visible.
  ShareConsent_SetTimeout(std::chrono::milliseconds(200));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answers{0};
    std::atomic<bool> allowed{false};
    // Asked from another thread, as the engine's callback thread does.
    std::thread asker([&] {
      ShareConsent_Ask(c.kind, 3, [&](bool a) {
        allowed = a;
        answers++;
      });
    });
    // Joined before any event is processed: ShareConsent_Ask has to return without waiting for the
    // answer, because the dialog can only run on this thread.
    asker.join();
    ASSERT_TRUE(Pump([] { return ShareConsent_OpenDialog() != nullptr && ShareConsent_OpenDialog()->isVisible(); }));
    QWidget *dialog = ShareConsent_OpenDialog();
    EXPECT_EQ(dialog->objectName(), "shareConsentDialog");
    EXPECT_EQ(answers.load(), 0);
    switch (c.end) {
      case End::Allow:
        dialog->findChild<QAbstractButton *>("allow")->click();
        break;
      case End::Deny:
        dialog->findChild<QAbstractButton *>("deny")->click();
        break;
      case End::Close:
        dialog->close();
        break;
      case End::Unanswered:
        break;
    }
    // Waits for the dialog to go as well as for the answer, so the next case cannot pick up this
    // one's dialog, and a second answer given while it closes is still counted below.
    ASSERT_TRUE(Pump([&] { return answers.load() > 0 && ShareConsent_OpenDialog() == nullptr; }));
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(allowed.load(), c.allowed);
  }
  ShareConsent_SetTimeout(kShareConsentTimeout);
}

}  // namespace

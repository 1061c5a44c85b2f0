// The local user's answer before a peer may drive this desktop or start a share of it: a
// small dialog of the client's own (allow / deny) that denies by itself when unanswered.
#pragma once

#include <chrono>
#include <functional>

class QWidget;

constexpr std::chrono::milliseconds kShareConsentTimeout{30000};

// Opens the dialog on the GUI thread (callable from any thread). `kind` 8: control of the
// mouse and keyboard; 40: a share of the whole screen. `answer` runs once, on the GUI thread.
void ShareConsent_Ask(int kind, int participant, std::function<void(bool)> answer);
// Makes the share module ask through this dialog.
void ShareConsent_Install();
// How long the dialog waits before it denies (tests shorten it).
void ShareConsent_SetTimeout(std::chrono::milliseconds timeout);
// The dialog opened last, null once closed (object name "shareConsentDialog"; buttons
// "allow" and "deny").
QWidget *ShareConsent_OpenDialog();

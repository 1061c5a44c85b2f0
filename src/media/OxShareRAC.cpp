// Remote control of a sending share: the handshake (request, grant, takeover, stop,
// revoke), the local user's consent before a peer may drive this desktop, and the event
// broker that turns a controller's commands into injected input.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SM.h"
#include "gui/AnnotationText.h"
#include "media/OxShare.h"
#include "media/OxShareInternal.h"
#include "platform/KeyboardLayout.h"
#include "platform/ScreenCapture.h"

namespace {

enum : int {
  kRacMove = 0,
  kRacKeyDown = 6,
  kRacKeyUp = 7,
  kRacRequest = 8,
  kRacStop = 9,
  kRacWheel = 13,
  kRacGranted = 24,
  kRacRevoked = 25,
  kRacShareRequest = 40,
};

// Event broker state (process-wide).
std::atomic<uint8_t> brokerthreadenabled{0};
std::atomic<int> registratedshareindex{-1};
std::atomic<int> prevbuttonstatus{0};

std::atomic<void (*)()> g_grantHook{nullptr};

std::mutex g_consentMutex;
OxShareConsentAsker g_consentAsker;
std::atomic<uint64_t> g_nextConsent{1};

void PostStatus(int value) {
  const int32_t v = value;
  OxShare_Engine().post(SM_ID_CALLSM, MSG_OXSHARE_RACSTATUS, &v, sizeof v);
}

void Send(int kind, int x) { OxShare_Engine().racSend(kind, x, 0); }

void SetFps(OxShareRecord *s, int index) {
  const int fps = GlobalParams.shareFps[index];
  s->periodUs = 1000000 / (fps > 0 ? fps : (index ? 15 : 5));
}

// The status change on the sharing side, for a record the caller holds.
void StatusChange(OxShareRecord *s, int start) {
  LogWrite("REPORT_OXSHARE : OxShare_RACStatusChange : startnotstop:%d RACenabled:%d", start, s->RACenabled.load());
  if (start == s->RACenabled) return;
  s->RACenabled = start;
  const int controller = s->controllerIndex;
  if (start) {
    OxShare_SendPointerDelete(GlobalParams.ownParticipantIndex);
    PostStatus(1 | (controller << 8));
    Send(kRacGranted, controller);
  } else {
    PostStatus(0 | (controller << 8));
    Send(kRacRevoked, controller);
  }
}

int BrokerStart(OxShareRecord *s) {
  LogWriteText("INFO_OXMEDIA : OxEventBrokerStart\n");
  if (brokerthreadenabled) {
    LogWriteText("ERROR_OXMEDIA : OxEventBrokerStart: already running\n");
    return -1;
  }
  brokerthreadenabled = 1;
  registratedshareindex = s->handle;
  prevbuttonstatus = 0;
  // The local user's consent was the gate; there is no system permission to ask for here.
  LogWriteText("REPORT_OXMEDIA : Accessibility permissions are enabled.\n");
  StatusChange(s, 1);
  return 0;
}

void BrokerStop(OxShareRecord *s) {
  if (!brokerthreadenabled) return;
  LogWriteText("INFO_OXMEDIA : OxEventBrokerStop\n");
  brokerthreadenabled = 0;
  if (s != nullptr && s->handle == registratedshareindex) StatusChange(s, 0);
}

// Control to `participant` on a sending whole-display share (first grant or takeover).
void Grant(OxShareRecord *s, int participant) {
  if (!s->RACenabled) {
    s->controllerIndex = participant;
    if (BrokerStart(s) != 0) {  // another share holds the injection
      s->controllerIndex = -1;
      return;
    }
    OxShare_Engine().setEncoderParametersSet(1);
    SetFps(s, 1);
  } else if (participant != s->controllerIndex) {
    s->controllerIndex = participant;
    s->RACenabled = 0;
    StatusChange(s, 1);
  }
}

void EndControl(OxShareRecord *s) {
  BrokerStop(s);
  s->RACenabled = 0;
  OxShare_Engine().setEncoderParametersSet(0);
  SetFps(s, 0);
  s->controllerIndex = -1;
}

bool SharesWholeDisplay(const OxShareRecord *s) { return s->SendnotReceive && s->running && s->windowId == 0; }

// Runs the request once the user answered; the record may have stopped or gone meanwhile.
void ConsentAnswered(int handle, uint64_t recordSerial, uint64_t token, bool allowed) {
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  // The slot may hold a newer record by now: the serial tells.
  if (s == nullptr || s->serial != recordSerial) return;
  uint64_t expected = token;
  if (!s->consentSerial.compare_exchange_strong(expected, 0)) return;
  const int kind = s->consentKind, participant = s->consentParticipant;
  LogWrite("REPORT_OXSHARE : remote control consent : kind:%d participant:%d allowed:%d", kind, participant,
           allowed ? 1 : 0);
  if (!allowed) return;
  if (kind == kRacRequest) {
    // The check and the grant are one step under the record's lock: a stop waits for the
    // grant and then ends it, and a grant after a stop finds the share gone.
    std::lock_guard<std::mutex> guard(s->lock);
    if (SharesWholeDisplay(s)) {
      if (void (*hook)() = g_grantHook.load()) hook();
      Grant(s, participant);
    }
  } else if (kind == kRacShareRequest) {
    if (!s->running) {
      const uint64_t window = 0;
      OxShare_Engine().post(SM_ID_CALLSM, MSG_OXGUI_START_OXSHARE, &window, sizeof window);
    }
  }
}

// Asks the user; 0 when the question is out, -1 when one is already open for the record.
int AskConsent(OxShareRecord *s, int kind, int participant) {
  OxShareConsentAsker asker;
  {
    std::lock_guard<std::mutex> guard(g_consentMutex);
    asker = g_consentAsker;
  }
  if (!asker) {
    LogWrite("REPORT_OXSHARE : remote control consent : kind:%d participant:%d allowed:0", kind, participant);
    return -1;
  }
  const uint64_t token = g_nextConsent++;
  uint64_t none = 0;
  if (!s->consentSerial.compare_exchange_strong(none, token)) return -1;
  s->consentKind = kind;
  s->consentParticipant = participant;
  const int handle = s->handle;
  const uint64_t serial = s->serial;
  asker(kind, participant, [handle, serial, token](bool allowed) { ConsentAnswered(handle, serial, token, allowed); });
  return 0;
}

// Thousandths of the shared area to global display points.
void ToDisplay(OxShareRecord *s, int x, int y, int *outX, int *outY) {
  std::lock_guard<std::mutex> guard(s->lock);
  const uint32_t ax = uint32_t(std::clamp(x, 0, 1000)), ay = uint32_t(std::clamp(y, 0, 1000));
  const OxShareRect &d = s->displayBounds[s->currentDisplay];
  *outX = int(uint32_t(int(d.x)) + uint32_t(int(s->capturedRect.x)) + ax * uint32_t(s->captureWidth) / 1000u);
  *outY = int(uint32_t(int(d.y)) + uint32_t(int(s->capturedRect.y)) + ay * uint32_t(s->captureHeight) / 1000u);
}

}  // namespace

void OxShare_SetConsentAsker(OxShareConsentAsker asker) {
  std::lock_guard<std::mutex> guard(g_consentMutex);
  g_consentAsker = std::move(asker);
}

void OxShare_SendPointerDelete(int source) {
  annotations_t a{};
  a.source = static_cast<uint8_t>(source);
  a.flags = 0x02;
  char text[ANNOTATION_TEXT_BUFFER];
  const int length = annotation_encode(&a, text, sizeof text);
  if (length > 0) OxShare_Engine().sendInband(text, length);
}

void OxShareRAC_OnStop(OxShareRecord *s) {
  if (brokerthreadenabled && registratedshareindex == s->handle) BrokerStop(s);
  s->consentSerial = 0;
}

void OxShareRAC_SetGrantHook(void (*hook)()) { g_grantHook = hook; }

void OxShareRAC_Reset() {
  brokerthreadenabled = 0;
  registratedshareindex = -1;
  prevbuttonstatus = 0;
}

int OxShare_RequestRACStartStop(int handle, int start) {
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  if (s == nullptr) return -1;
  LogWrite("REPORT_OXSHARE : OxShare_RequestRACStartStop : startnotstop:%d RACenabled:%d", start,
           s->RACenabled.load());
  if (s->SendnotReceive) {
    if (s->RACenabled && !start) EndControl(s);
    return 0;
  }
  if (s->RACenabled) {
    if (!start && s->controllerIndex == GlobalParams.ownParticipantIndex)
      Send(kRacStop, 0);
    else if (start && s->controllerIndex != GlobalParams.ownParticipantIndex)
      Send(kRacRequest, 0);
  } else if (start) {
    Send(kRacRequest, 0);
  }
  return 0;
}

int OxShare_RACStatusChange(int handle, int start) {
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  if (s == nullptr) return -1;
  StatusChange(s, start ? 1 : 0);
  return 0;
}

int OxShare_RACParticipantListChange(int handle, int participant, int present) {
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  if (s == nullptr || !s->SendnotReceive || !s->RACenabled) return 0;
  if (present)
    Send(kRacGranted, s->controllerIndex);
  else if (participant == s->controllerIndex)
    EndControl(s);
  return 0;
}

int OxShare_IncomingRACcmd(int handle, int kind, int sender, int x, int y) {
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  if (s == nullptr) return -1;
  switch (kind) {
    case kRacRequest:
      if (!SharesWholeDisplay(s)) return -1;
      if (s->RACenabled && sender == s->controllerIndex) return 0;
      // The first grant and a takeover both wait for the local user.
      return AskConsent(s, kind, sender);
    case kRacStop:
      if (!s->SendnotReceive || !s->RACenabled || sender != s->controllerIndex) return -1;
      EndControl(s);
      return 0;
    case kRacGranted:
    case kRacRevoked:
      // Only a viewer mirrors grants: on the sharer a forged grant would hand over control.
      // A viewer takes them before its share runs too: a newcomer's grant from the sharer
      // and the share's start come by different paths, in either order.
      if (s->SendnotReceive) return -1;
      if (kind == kRacGranted) {
        s->RACenabled = 1;
        s->controllerIndex = x;
        PostStatus(x * 256 + 1);
      } else {
        s->RACenabled = 0;
        PostStatus(0);
      }
      return 0;
    case kRacShareRequest:
      if (s->running || x != GlobalParams.ownParticipantIndex) return -1;
      return AskConsent(s, kind, sender);
    default:
      break;
  }
  if (!s->SendnotReceive || !s->RACenabled || sender != s->controllerIndex) return -1;
  if (kind == kRacKeyDown || kind == kRacKeyUp) {
    OxEventBrokerSendKeyboardEvent(x, kind == kRacKeyUp ? 1 : 0, y);
  } else if (kind == kRacWheel) {
    OxEventBrokerSendMouseEvent(x, 0, 13);
  } else {
    const int buttons = kind == kRacMove ? 0 : kind - 10;
    if (buttons < 0 || buttons > 3) return -1;
    int px = 0, py = 0;
    ToDisplay(s, x, y, &px, &py);
    OxEventBrokerSendMouseEvent(px, py, buttons);
  }
  return 0;
}

int OxEventBrokerStart(int handle, int) {
  if (handle == -1) {
    if (!brokerthreadenabled) return -1;
    OxShare_RACStatusChange(registratedshareindex, 1);
    return 0;
  }
  const std::shared_ptr<OxShareRecord> held = OxShare_Record(handle);
  OxShareRecord *const s = held.get();
  if (s == nullptr) return -1;
  return BrokerStart(s);
}

int OxEventBrokerStop() {
  BrokerStop(OxShare_Record(registratedshareindex).get());
  return 0;
}

int OxEventBrokerSendMouseEvent(int x, int y, int buttons) {
  if (!brokerthreadenabled) return -1;
  const std::shared_ptr<platform::InputInjector> injector = platform::ScreenBackends::injector();
  if (buttons == 13) {
    const int lines = int16_t(uint16_t(x)) / 120;
    if (injector != nullptr && lines != 0) injector->wheel(lines);
    return 0;
  }
  const int previous = prevbuttonstatus.exchange(buttons);
  if (injector == nullptr) return 0;
  if (buttons != previous) {
    if ((buttons ^ previous) & 1) injector->mouseButton(platform::MouseButton::Left, (buttons & 1) != 0, x, y);
    if ((buttons ^ previous) & 2) injector->mouseButton(platform::MouseButton::Right, (buttons & 2) != 0, x, y);
  } else {
    injector->mouseMove(x, y);
  }
  return 0;
}

int OxEventBrokerSendKeyboardEvent(int character, int upNotDown, int y) {
  if (!brokerthreadenabled) return -1;
  // Typed keys never reach the log: the key itself is written as a mark.
  LogWrite("ERROR_OXMEDIA : OxEventBrokerStart: unicode :* upnotdown:%d, modvk:%x pc2mac:*", upNotDown,
           unsigned(y) & 0xFF00u);
  const std::shared_ptr<platform::InputInjector> injector = platform::ScreenBackends::injector();
  if (injector == nullptr) return 0;
  const bool down = upNotDown == 0;
  if (character != 0) {
    injector->character(char32_t(uint32_t(character) & 0xFFFF), down);
    return 0;
  }
  const int pc = y & 0xFF;
  if (pc == 16 || pc == 17 || pc == 18) return 0;  // modifiers travel as bits with each key
  int count = 0;
  const platform::KeyboardLayoutKey *keys = platform::KeyboardLayout_Keys(&count);
  int linuxCode = 0;
  for (int i = 0; i < count && linuxCode == 0; ++i)
    if (keys[i].pcCode == pc) linuxCode = keys[i].linuxCode;
  if (linuxCode == 0) return 0;
  uint32_t modifiers = 0;
  if (y & 0x200) modifiers |= platform::kKeyModifierShift;
  if (y & 0x400) modifiers |= platform::kKeyModifierControl;
  if (y & 0x800) modifiers |= platform::kKeyModifierAlt;
  injector->key(linuxCode, down, modifiers);
  return 0;
}

/*
 * Runs a state machine that brings the client's connection up, passes connection and registration
 * news to the other machines, and takes everything down again. A message goes first to the handler
 * for the current state, and what that leaves unhandled goes to a handler common to all states.
 * Watchdog ticks bypass both. Closing takes several steps: a request records the exit code and
 * asks for a disconnect, later ticks ask the remaining machines to close, and the event loop is
 * told to quit only when none is registered. The handlers share state, registered and the global
 * closing flag.
 */
#include "app/gSM.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/AppLinks.h"
#include "app/ConnectSM.h"
#include "app/ExitCode.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/SmKill.h"
#include "app/Startup.h"
#include "control/LuclRecord.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"
#include "oxtools/updater.h"
#include "plv_deployment.h"

namespace {

const char kAmpersands[] = "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&";
// The size includes the terminating zero, so the log line shows 73 ampersands.
static_assert(sizeof(kAmpersands) == 74);

// The static record keeps its contents between calls, so it is cleared each time; otherwise fields
// of an earlier status would go out with this one.
void SendDirectStatus(int type) {
  static msg_Lucl_t status;  // engine thread only; too large for its stack budget
  std::memset(&status, 0, sizeof status);
  status.type = type;
  status.uniqId = -1;
  Links().sendStatusDirect(&status);
}

}  // namespace

const char *gSMStateName(int state) {
  switch (state) {
    case ST_GSM_INIT: return "ST_GSM_INIT";
    case ST_GSM_CONNECTING: return "ST_GSM_CONNECTING";
    case ST_GSM_CONNECTING_ANSWER: return "ST_GSM_CONNECTING_ANSWER";
    case ST_GSM_IDLE_OK: return "ST_GSM_IDLE_OK";
    case ST_GSM_CLOSING: return "ST_GSM_CLOSING";
    case ST_GSM_CLOSED: return "ST_GSM_CLOSED";
    case ST_GSM_EXITED: return "ST_GSM_EXITED";
    default: return "?";
  }
}

// The message carries the machine's pointer as well as its id, because an id can be taken over by
// a newer machine. The handler in anyState compares the two and ignores a kill that comes too
// late.
int SM_PostKill(uint8_t id, SM *sm) {
  SmKillMsg kill{};
  kill.id = id;
  kill.sm = sm;
  return Links().postSM(SM_ID_GSM, MSG_SM_KILLSM, &kill, sizeof kill);
}

gSM::gSM(int initialState) : SM(initialState), registered(0), Updater(nullptr) {
  LogWriteText("REPORT_OXSM : gSM : gSM\n");
  LogWrite("REPORT_OXSM : \nStarting :\nProvider : %s\nDomain : %s\nDefault VPN : %s:%d\nDefault VPN IPUB : %s\nHAP : %s\n\n",
           "Zozaveriru", PLV_SERVICE_DOMAIN, PLV_DEFAULT_VPN_HOST, 443, PLV_DEFAULT_VPN_IPUB, "v4/");
  // Reserves an OpenSSL slot for application data. With null callbacks OpenSSL does not create,
  // copy or free what is stored there, so that stays the program's task.
  GlobalParams.tlsExDataIndex = CRYPTO_get_ex_new_index(0, 0, nullptr, nullptr, nullptr, nullptr);
  Updater = new updater(&TriskCloseError, QString::fromUtf8(RootDirectory));
  LogWriteText("INFO_OXSM : gSM : gSM end\n");
}

gSM::~gSM() {
  LogWriteText("REPORT_OXSM : GSM : ~GSM\n");
  delete Updater;
  Updater = nullptr;
  LogWriteText("INFO_OXSM : GSM : ~GSM : end\n");
}

void gSM::stopUpdater() {
  if (Updater) Updater->stop();
}

// The order matters: a tick must not count as the first message that starts the client, and
// anyState sees only what stateMessage answers with false. The result is 0 in every case.
int gSM::message(int msg, void *payload) {
  if (msg == MSG_ENGINE_WATCHDOG) {
    watchdogTick();
    return 0;
  }
  if (stateMessage(msg, payload)) return 0;
  anyState(msg, payload);
  return 0;
}

void gSM::watchdogTick() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  LogWrite("REPORT_OXSM : Current time : %02d:%02d:%02d\n", local.tm_hour, local.tm_min, local.tm_sec);
  // This is the last step of a close. Moving to ST_GSM_EXITED makes sure that later ticks do not
  // ask the event loop to quit again.
  if (state == ST_GSM_CLOSED) {
    if (TriskCloseErrorGet() != kExitCodeUpdate) LogWriteText("INFO_OXSM : TriskCloseError 0\n");
    Links().quitEventLoop(TriskCloseErrorGet());
    state = ST_GSM_EXITED;
    return;
  }
  // Both conditions are needed: MSG_PLUGINCLEANCONNECTION also enters ST_GSM_CLOSING just to end a
  // call, and then the other machines must stay.
  if (state == ST_GSM_CLOSING && closing.load()) {
    // Asks again until every machine has gone; stays closing while any is left.
    closeRemaining();
    return;
  }
  // The two branches above return before this, so ticks that drive a shutdown do not reset the
  // watchdog.
  Links().watchdogReset();
}

// The defaults come before the device id and the machines, so nothing created here runs on unset
// parameters. LuclSM must exist before MSG_LUCL_START is posted to it.
void gSM::initialise() {
  LogWrite("----------STATE: : TOGSM : %s : %s\n", gSMStateName(state), boMessageTypeName(MSG_SM_INIT));
  GlobalParams_SetDefaults();
  Links().initMediaModules();
  int first = rand();
  int second = rand();
  // The cast keeps the low 16 bits: the low byte comes from first alone, the high byte mixes both.
  // With first 0x1234 and second 0x00AB, 0x1234 ^ 0xAB00 gives 0xB934.
  GlobalParams.deviceId = static_cast<uint16_t>(first ^ (second << 8));
  LogWrite("INFO_OXSM : GSM : new IDDEVICE is %u\n", static_cast<unsigned>(GlobalParams.deviceId));
  Links().createLuclSM();
  Links().createConnectSM();
  Links().monitorInit();
  Links().watchdogSpeed(5000, 3);
  Links().postSM(SM_ID_LUCLSM, MSG_LUCL_START, nullptr, 0);
  state = ST_GSM_CONNECTING;
  LogWrite("----------STATE: : TOGSM : %s : %s end\n", gSMStateName(ST_GSM_INIT), boMessageTypeName(MSG_SM_INIT));
}

// True ends the handling; false passes the message on to anyState. The closing, closed and exited
// states have no case of their own, so their messages all take the second way.
bool gSM::stateMessage(int msg, void *) {
  AppLinks &links = Links();
  switch (state) {
    case ST_GSM_INIT:
      // Whichever message arrives first starts the client and is used up by it; its number is not
      // checked.
      initialise();
      return true;

    case ST_GSM_CONNECTING:
      if (msg == MSG_MONITOR_CONNECTED) {
        LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING : %s\n", boMessageTypeName(msg));
        links.postSM(SM_ID_LUCLSM, MSG_MONITOR_CONNECTED, nullptr, 0);
        state = ST_GSM_CONNECTING_ANSWER;
        return true;
      }
      LogWriteText("----------STATE: : TOGSM : ST_GSM_CONNECTING : default\n");
      return false;

    case ST_GSM_CONNECTING_ANSWER:
      switch (msg) {
        case MSG_OXPHONE_REGISTER_KO:
          LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING_ANSWER : %s\n", boMessageTypeName(msg));
          // The refusal is turned into a connection error posted to this machine. The state is not
          // idle, so anyState both tells LuclSM and schedules a retry.
          links.postSM(SM_ID_GSM, MSG_MONITOR_ERROR, nullptr, 0);
          return true;
        case MSG_AUTO_UPDATE_OK:
          LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING_ANSWER : %s\n", boMessageTypeName(msg));
          SendDirectStatus(lucl_Updating);
          // An update counts as an answer even without the configuration. From idle, a later
          // MSG_MONITOR_ERROR is still reported but no longer schedules a retry.
          state = ST_GSM_IDLE_OK;
          return true;
        case MSG_MONITOR_CONNECTED:
          LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING_ANSWER : %s\n", boMessageTypeName(msg));
          links.postSM(SM_ID_LUCLSM, MSG_MONITOR_CONNECTED, nullptr, 0);
          return true;
        case MSG_MONITOR_GETCONFIGPROV_OK:
          LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING_ANSWER : %s\n", boMessageTypeName(msg));
          links.postSM(SM_ID_LUCLSM, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0);
          state = ST_GSM_IDLE_OK;
          return true;
        default:
          LogWrite("----------STATE: : TOGSM : ST_GSM_CONNECTING_ANSWER : %d\n", msg);
          return false;
      }

    case ST_GSM_IDLE_OK:
      switch (msg) {
        case MSG_OXPHONE_REGISTER_OK:
        case MSG_OXPHONE_REGISTER_KO: {
          LogWrite("----------STATE: : TOGSM : ST_GSM_IDLE_OK : %s\n", boMessageTypeName(msg));
          // Only a change of registration reaches the control machine, not every repeat.
          const uint8_t now = msg == MSG_OXPHONE_REGISTER_OK ? 1 : 0;
          // The field starts at 0, so the sequence KO, OK, OK, KO posts only the second and the
          // fourth message. A wake-up sets it back to 0, and the next OK is then posted again.
          if (registered != now) {
            registered = now;
            links.postSM(SM_ID_LUCLSM, msg, nullptr, 0);
          }
          return true;
        }
        case MSG_AUTO_UPDATE_OK:
          LogWrite("----------STATE: : TOGSM : ST_GSM_IDLE_OK : %s\n", boMessageTypeName(msg));
          SendDirectStatus(lucl_Updating);
          return true;
        case MSG_OXMEDIAAUDIO_DEVICECHANGED: {
          LogWrite("----------STATE: : TOGSM : ST_GSM_IDLE_OK : %s\n", boMessageTypeName(msg));
          static msg_Lucl_t cmd;  // engine thread only
          std::memset(&cmd, 0, sizeof cmd);
          // A changed audio device is handled as if a peripherals command had come in, so LuclSM
          // answers it through its normal command path.
          cmd.type = lucl_GetPeripherals;
          cmd.uniqId = -1;
          links.postSM(SM_ID_LUCLSM, MSG_LUCL_GETCMD, &cmd, sizeof cmd);
          return true;
        }
        case MSG_MONITOR_GETCONFIGPROV_OK:
          LogWrite("----------STATE: : TOGSM : ST_GSM_IDLE_OK : %s\n", boMessageTypeName(msg));
          // Here the connection machine is told as well, unlike in ST_GSM_CONNECTING_ANSWER, where
          // only LuclSM gets this message.
          links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0);
          links.postSM(SM_ID_LUCLSM, MSG_MONITOR_GETCONFIGPROV_OK, nullptr, 0);
          return true;
        default:
          LogWriteText("----------STATE: : TOGSM : ST_GSM_IDLE_OK : default\n");
          // This line also appears for messages that are handled next in anyState, such as
          // MSG_SM_KILLSM or MSG_CLOSE_REZUZUZ.
          LogWrite("ERROR_OXSM : TOGSM : Unrecognized message :%d\n", msg);
          return false;
      }

    default:
      LogWriteText("----------STATE: : TOGSM : default\n");
      LogWriteText("ERROR_OXSM : Unrecognized state\n");
      return false;
  }
}

// The loop needs the ids from SM_ID_CALLSM to SM_ID_CONNECTSM to be consecutive. A request does
// not unregister a machine; that happens when its MSG_SM_KILLSM arrives, which is why the ticks
// call this again.
void gSM::closeRemaining() {
  bool any = false;
  for (uint8_t id = SM_ID_CALLSM; id <= SM_ID_CONNECTSM; ++id) {
    if (!Links().getSM(id)) continue;
    any = true;
    Links().postSM(id, MSG_OXGUI_CLOSE_REQUEST, nullptr, 0);
    LogWrite("INFO_OXSM : GSM : CLOSE OXAN : remaining Session : %d\n", id);
  }
  // With two machines left, the state is ST_GSM_CLOSING. Once both are unregistered, the next call
  // gives ST_GSM_CLOSED, and the tick after that quits the event loop.
  state = any ? ST_GSM_CLOSING : ST_GSM_CLOSED;
}

void gSM::anyState(int msg, void *payload) {
  AppLinks &links = Links();
  switch (msg) {
    case MSG_SM_KILLSM: {
      SmKillMsg kill{};
      // Without a payload the record stays zeroed, and its null pointer matches no registered
      // machine, so nothing is unregistered.
      if (payload) std::memcpy(&kill, payload, sizeof kill);
      LogWriteText("----------STATE: : TOGSM : ? : MSG_SM_KILLSM\n");
      LogWrite("INFO_OXSM : %s  boEngine: %d\n", kAmpersands, kill.id);
      // Only the machine that ended: a newer machine under the same id stays registered.
      SM *current = links.getSM(kill.id);
      if (current && current == kill.sm) {
        // This must come before LuclSM_CallMachineGone, which may start a new call under the same
        // id; clearing the entry afterwards would drop the new machine.
        links.registerSM(kill.id, nullptr);
        if (kill.id == SM_ID_CALLSM) {
          LogCallClear();
          // A close that found a call running waits for it: the engine is disconnected only now
          // that the call machine has ended.
          if (state == ST_GSM_CLOSING) {
            links.engineDisconnect();
            links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_DISCONNECT, nullptr, 0);
          }
          // A standby that waited for the call to end can now close the engine.
          SM *connect = links.getSM(SM_ID_CONNECTSM);
          if (connect && connect->state == ST_MONITOR_STANDBY)
            links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_STANDBY, nullptr, 0);
          // A "createcall" that waited for this machine to go runs now (not while closing).
          if (state != ST_GSM_CLOSING) LuclSM_CallMachineGone();
        }
      }
      LogWriteText("----------STATE: : TOGSM : ? : MSG_SM_KILLSM end\n");
      return;
    }
    case MSG_RESTART_REZUZUZ: {
      LogWriteText("----------STATE: : TOGSM : ? : MSG_RESTART_REZUZUZ\n");
      int32_t code = kExitCodeRestart;
      // A restart is an ordinary close with another exit code, so it goes through the same steps.
      links.postSM(SM_ID_GSM, MSG_CLOSE_REZUZUZ, &code, sizeof code);
      return;
    }
    case MSG_PLUGINCLEANCONNECTION:
      LogWriteText("----------STATE: : TOGSM : ? : MSG_PLUGINCLEANCONNECTION\n");
      // A running call is ended first, whether or not the whole client is closing. Only without
      // one does the message continue the close or return to connecting.
      if (links.getSM(SM_ID_CALLSM)) {
        links.postSM(SM_ID_CALLSM, MSG_OXGUI_CLOSE_REQUEST, nullptr, 0);
        state = ST_GSM_CLOSING;
      } else if (closing.load()) {
        links.postSM(SM_ID_GSM, MSG_CLOSE_REZUZUZ, nullptr, 0);
        // The close handler starts closing machines only from ST_GSM_IDLE_OK or below. Left at
        // ST_GSM_CLOSING, which is 4 against 3, the message just posted would do nothing.
        state = ST_GSM_IDLE_OK;
      } else {
        registered = 0;
        state = ST_GSM_CONNECTING;
      }
      return;
    case MSG_MONITOR_WAKEUP:
      registered = 0;
      state = ST_GSM_CONNECTING;
      return;
    case MSG_CLOSE_REZUZUZ:
      DoNotRestart.store(1);
      // The first request sets the flag and disconnects; a later one finds it set and goes on to
      // close the machines.
      if (closing.load()) {
        LogWrite("----------STATE: : TOGSM : ? : MSG_CLOSE_REZUZUZ : %d\n", TriskCloseErrorGet());
        // Relies on the order of the enum: states 0 to 3 have not begun to close machines, while
        // from 4 on the ticks do that work.
        if (state <= ST_GSM_IDLE_OK) {
          closeRemaining();
          LogWriteText("----------STATE: : TOGSM : ? : MSG_CLOSE_REZUZUZ end\n");
        }
        return;
      }
      {
        int32_t code = kExitCodeInitial;
        if (payload) std::memcpy(&code, payload, sizeof code);
        // The flag and the exit code change under one lock, so code holding it cannot see closing
        // set with the code still to come. A request without a payload uses kExitCodeInitial.
        std::lock_guard<std::mutex> lock(TriskCloseLock);
        closing.store(1);
        TriskCloseErrorSetUnless(code, kExitCodeUpdate);
      }
      links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_DISCONNECT, nullptr, 0);
      links.watchdogSpeed(1000, 15);
      state = ST_GSM_CLOSING;
      return;
    case MSG_AUTO_UPDATE_START: {
      LogWriteText("----------STATE: : TOGSM : ? : MSG_AUTO_UPDATE_START\n");
      SendDirectStatus(lucl_StartUpdating);
      // The URL field is 256 bytes; a sender that filled it completely gets it cut, not read past.
      char url[kUpdateUrlSize + 1] = {};
      // The copy reads all 256 bytes however short the URL is, so a sender must supply the whole
      // field. The extra last byte stays zero and ends the string.
      if (payload) std::memcpy(url, payload, kUpdateUrlSize);
      if (url[0] == '\0' || !Updater) return;
      // The named array owns the bytes that constData points to and keeps them alive during
      // startUpdate.
      const QByteArray https = updater_ForceHttps(QString::fromUtf8(url)).toUtf8();
      links.startUpdate(*Updater, https.constData());
      return;
    }
    case MSG_MONITOR_RESET:
      LogWrite("----------STATE: : TOGSM : ? :MSG_MONITOR_RESET :%d\n", state);
      // During a close a reset is dropped; going back to ST_GSM_CONNECTING would stop the ticks
      // from finishing the shutdown.
      if (!closing.load()) {
        links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_RESET, nullptr, 0);
        links.postSM(SM_ID_LUCLSM, MSG_MONITOR_RESET, nullptr, 0);
        state = ST_GSM_CONNECTING;
      }
      return;
    case MSG_MONITOR_ERROR:
      links.postSM(SM_ID_LUCLSM, MSG_MONITOR_ERROR, nullptr, 0);
      if (state != ST_GSM_IDLE_OK) links.scheduleConnectRetry(kGsmRetryDelayMs);
      return;
    case MSG_MGMT_BAD_AUTH:
    case MSG_MONITOR_GETCONFIGPROV_KO:
      // These refusals count only while an answer is awaited. In other states they are dropped
      // without reaching either machine.
      if (state == ST_GSM_CONNECTING_ANSWER) {
        links.postSM(SM_ID_CONNECTSM, msg, nullptr, 0);
        links.postSM(SM_ID_LUCLSM, msg, nullptr, 0);
      }
      return;
    default:
      return;
  }
}

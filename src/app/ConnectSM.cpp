/*
 * Drives the connection through its states: fetching the configuration, starting the engine,
 * testing speed, connected, and standby. Each message passes up to three stages: preHandle takes
 * those that apply whatever the state, stateMessage handles those the current state expects, and
 * anyState gets what neither consumed. The outside world is reached through Links(): the engine is
 * opened and closed there, gSM hears of success or failure, and LuclSM receives status records.
 * Failed attempts end in fatalError, which returns the machine to not connected, from where a new
 * start request can begin.
 */
#include "app/ConnectSM.h"

#include <cstring>

#include "app/AppLinks.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxMonitor.h"
#include "app/SmKill.h"
#include "control/LuclRecord.h"
#include "control/LuclVocabulary.h"

namespace {

// Marks the log lines of construction and destruction; 73 characters and the closing zero make the
// asserted 74.
const char kAmpersands[] = "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&";
static_assert(sizeof(kAmpersands) == 74);

void Trace(const char *state, int msg) {
  LogWrite("----------STATE: : ConnectSM : %s : %s\n", state, boMessageTypeName(msg));
}

}  // namespace

int GetProxyParam(ConnectProxy_t *) {
  LogWriteText("WARNING_OXSM : GetProxyParamOldSchool STUB\n");
  return -1;
}

int GetProxyParamFromWindows(ConnectProxy_t *) {
  LogWriteText("WARNING_OXSM : GetProxyParamFromWindows STUB\n");
  return -1;
}

int GetProxyParamOldSchool(ConnectProxy_t *) {
  LogWriteText("WARNING_OXSM : GetProxyParamOldSchool STUB\n");
  return -1;
}

// The state given to the base class is replaced at once by ST_MONITOR_INIT, and message 0 runs
// that state's step, so a new machine rests in ST_MONITOR_NOTCONNECTED. Registration comes first,
// so the machine can already be found by its id during that step.
ConnectSM::ConnectSM(int initialState)
    : SM(initialState), proxyMode(0), proxyEventFlags(0), startupLogBuilt(0), proxy{}, engineClosePending(false) {
  Links().registerSM(SM_ID_CONNECTSM, this);
  LogWrite("INFO_OXSM : ConnectSM : %s Adresse ConnectSM  New ConnectSM: %p\n", kAmpersands, static_cast<void *>(this));
  state = ST_MONITOR_INIT;
  message(0, nullptr);
  LogWriteText("INFO_OXSM : ConnectSM : ConnectSM end\n");
}

ConnectSM::~ConnectSM() {
  LogWriteText("INFO_OXSM : ConnectSM : ~ConnectSM\n");
  LogWrite("INFO_OXSM : ConnectSM : %s Adresse ConnectSM  Del ConnectSM: %p\n", kAmpersands, static_cast<void *>(this));
  LogWriteText("INFO_OXSM : ConnectSM : ~ConnectSM : end\n");
}

// A true result from either of the first two stages ends the handling. The payload is ignored and
// the return value is always 0.
int ConnectSM::message(int msg, void *) {
  preHandle(msg);
  if (stateMessage(msg)) return 0;
  anyState(msg);
  return 0;
}

bool ConnectSM::preHandle(int msg) {
  AppLinks &links = Links();
  switch (msg) {
    case MSG_MONITOR_DISCONNECT:
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MONITOR_DISCONNECT\n");
      state = ST_MONITOR_NOTCONNECTED;
      engineClosePending = false;
      // While a call machine exists the engine is left open; gSM is asked to clean up the
      // connection in either case.
      if (!links.getSM(SM_ID_CALLSM)) links.engineClose();
      links.postSM(SM_ID_GSM, MSG_PLUGINCLEANCONNECTION, nullptr, 0);
      return true;
    case MSG_MONITOR_STANDBY: {
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MONITOR_STANDBY\n");
      // Has to be read before the state is overwritten, as it tells a first standby from a
      // repeated one. With a live call, the first standby asks the call to close, sets
      // engineClosePending and informs LuclSM. The repeat after the call is gone finds already and
      // engineClosePending both true, closes the engine and clears the flag; a further repeat does
      // nothing.
      const bool already = state == ST_MONITOR_STANDBY;
      state = ST_MONITOR_STANDBY;
      if (links.getSM(SM_ID_CALLSM)) {
        // Closing the engine under a live call would destroy it mid-call: end the call
        // first; gSM sends standby again once the call machine is gone.
        if (!engineClosePending) links.postSM(SM_ID_CALLSM, MSG_OXGUI_CLOSE_REQUEST, nullptr, 0);
        engineClosePending = true;
      } else if (!already || engineClosePending) {
        links.engineClose();
        engineClosePending = false;
      }
      if (!already) links.postSM(SM_ID_LUCLSM, MSG_MONITOR_STANDBY, nullptr, 0);
      return true;
    }
    case MSG_OXGUI_CLOSE_REQUEST:
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_OXGUI_CLOSE_REQUEST\n");
      // The state check makes sure the kill is posted once, even if the close request arrives
      // again.
      if (state != ST_MONITOR_CLOSED) SM_PostKill(SM_ID_CONNECTSM, this);
      state = ST_MONITOR_CLOSED;
      return true;
    // Ordinary messages for the later stages pass here too, so this warning in the log is no sign
    // of trouble.
    default:
      LogWriteText("WARNING_OXSM : ConnectSM : ? : Default \n");
      return false;
  }
}

void ConnectSM::proxyDiscovery() {
  GetProxyParam(&proxy);
  GetProxyParamFromWindows(&proxy);
  GetProxyParamOldSchool(&proxy);
}

// The HAP configuration could not be reached directly nor through a proxy: look for a proxy
// once more for the log, report the failure and give up.
void ConnectSM::proxyNotFound(int event, const char *eventText, const char *hapText, int flagBits) {
  proxyDiscovery();
  OxMonitor_PostConnectionEvent(event, eventText);
  AppLinks &links = Links();
  links.logHAPEvent(17, 0, nullptr);
  links.logHAPEvent(19, 0, hapText);
  // The caller's bits are added to those kept in proxyEventFlags: after no answer this is 1 with
  // 0x8000, giving 0x8001.
  links.logProxyEvent(nullptr, -1, 0, proxyEventFlags | flagBits);
  fatalError();
}

// Common end of a failed attempt: gSM gets the error, and the state goes back to not connected so
// that MSG_MONITOR_STARTCONNECT works again.
void ConnectSM::fatalError() {
  LogWriteText("REPORT_OXSM : ConnectSM : ConnectFatalError\n");
  proxyMode = 0;
  Links().postSM(SM_ID_GSM, MSG_MONITOR_ERROR, nullptr, 0);
  // The startup log is built at the first failure only; the flag is not reset here, so later
  // failures skip it.
  if (startupLogBuilt == 0) {
    startupLogBuilt = 1;
    Links().buildStartupLog();
  }
  state = ST_MONITOR_NOTCONNECTED;
}

// True means the message is consumed. Several branches return false on purpose, so that anyState
// also sees the message.
bool ConnectSM::stateMessage(int msg) {
  AppLinks &links = Links();
  switch (state) {
    case ST_MONITOR_INIT:
      LogWrite("----------STATE: : ConnectSM : ST_MONITOR_INIT : 0 : %p\n", static_cast<void *>(this));
      state = ST_MONITOR_NOTCONNECTED;
      return false;

    case ST_MONITOR_NOTCONNECTED:
      if (msg == MSG_MONITOR_STARTCONNECT) {
        Trace("ST_MONITOR_NOTCONNECTED", msg);
        // Closing first gives each attempt a fresh engine connection, also when an earlier one
        // failed halfway or MSG_MONITOR_RESET left the engine open.
        links.engineClose();
        links.engineInitConnection();
        links.logHAPEvent(16, 0, nullptr);
        OxMonitor_PostConnectionEvent(1, "Getting HAP file");
        links.fetchServerList();
        state = ST_MONITOR_GET_HAP_CONFIG_DIRECT;
        return true;
      }
      // Goes straight to connected without telling gSM; it learns of it when a start request
      // arrives in that state.
      if (msg == MSG_MONITOR_GETCONFIGPROV_OK) {
        Trace("ST_MONITOR_NOTCONNECTED", msg);
        state = ST_MONITOR_CONNECTED;
        return true;
      }
      LogWriteText("WARNING_OXSM : ConnectSM : ST_MONITOR_NOTCONNECTED : Default \n");
      return false;

    case ST_MONITOR_CONNECTED:
      if (msg == MSG_MONITOR_STARTCONNECT) {
        Trace("ST_MONITOR_CONNECTED", msg);
        links.postSM(SM_ID_GSM, MSG_MONITOR_CONNECTED, nullptr, 0);
        return true;
      }
      LogWriteText("WARNING_OXSM : ConnectSM : ST_MONITOR_CONNECTED : Default \n");
      return false;

    case ST_MONITOR_GET_HAP_CONFIG_DIRECT:
      switch (msg) {
        // The configuration is there, so the engine can start; whether the connection is usable is
        // decided by the speed test message that the next state waits for.
        case MSG_MONITOR_GETCONFIGHAP_OK:
          Trace("ST_MONITOR_GET_HAP_CONFIG_DIRECT", msg);
          OxMonitor_PostConnectionEvent(2, "VUDA Init");
          links.engineInit();
          state = ST_MONITOR_SPEEDTEST;
          return true;
        // Also reached after a failed speed test, which posts this message to the machine itself.
        case MSG_MONITOR_GETCONFIGHAP_NOANSWER:
          Trace("ST_MONITOR_GET_HAP_CONFIG_DIRECT", msg);
          proxyMode = 1;
          links.logHAPEvent(18, 0, nullptr);
          proxyEventFlags = 1;
          proxyNotFound(6, "Error finding proxy for HAP", "No proxy found", 0x8000);
          return true;
        case MSG_MONITOR_GETCONFIGHAPPROXY_KO:
          Trace("ST_MONITOR_GET_HAP_CONFIG_DIRECT", msg);
          LogWriteText("INFO_OXSM : ConnectSM : ST_MONITOR_GET_HAP_CONFIG_DIRECT : MSG_MONITOR_GETCONFIGHAPPROXY_KO : could not connect to proxy server.\n");
          proxyNotFound(14, "Error finding proxy for HAP - 2", "No proxy found - 2", 0xA000);
          return true;
        default:
          LogWriteText("WARNING_OXSM : ConnectSM : ST_MONITOR_GET_HAP_CONFIG_DIRECT : Default \n");
          return false;
      }

    case ST_MONITOR_SPEEDTEST:
      // Relies on the numeric order of the message types: anything outside the range from
      // MSG_MONITOR_WAKEUP to MSG_MONITOR_RESET is swallowed during the test. Messages inside it
      // that are not handled below still go on to anyState.
      if (msg < MSG_MONITOR_WAKEUP || msg > MSG_MONITOR_RESET) return true;
      if (msg == MSG_MONITOR_SPEEDTEST_OK) {
        LogWriteText("INFO_OXSM : ConnectSM : ST_MONITOR_SPEEDTEST : MSG_MONITOR_SPEEDTEST_OK\n");
        if (proxyMode) {
          GlobalParams_CopyText(GlobalParams.proxyHost, proxy.host);
          GlobalParams_CopyText(GlobalParams.proxyPort, proxy.port);
          GlobalParams_CopyText(GlobalParams.proxyExtra, proxy.extra);
        }
        links.postSM(SM_ID_GSM, MSG_MONITOR_CONNECTED, nullptr, 0);
        OxMonitor_PostConnectionEvent(15, "Speed Test Ok");
        int rtt = 0;
        char mode[8] = {};
        char text[256] = {};
        links.getStats(&rtt, mode, text);
        static msg_Lucl_t status;  // engine thread only
        std::memset(&status, 0, sizeof status);
        status.type = lucl_Set;
        status.body.set.attribute = lucl_Attribute_RealTime;
        // At most 7 characters of mode, and below 255 of text, are copied; the record was zeroed
        // before, so its remaining bytes stay zero.
        std::memcpy(status.body.set.value, mode, strnlen(mode, sizeof mode - 1));
        status.uniqId = -1;
        links.post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status);
        // The same record serves both statuses and must be cleared between them, or parts of the
        // first would remain in the second.
        std::memset(&status, 0, sizeof status);
        status.type = lucl_SelectedRTP;
        status.body.selectedrtp.rtt = rtt;
        std::memcpy(status.body.selectedrtp.url, text, strnlen(text, sizeof text - 1));
        status.uniqId = -1;
        links.post(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &status, sizeof status);
        state = ST_MONITOR_CONNECTED;
        return true;
      }
      if (msg == MSG_MONITOR_SPEEDTEST_KO) {
        LogWriteText("INFO_OXSM : ConnectSM : ST_MONITOR_SPEEDTEST : MSG_MONITOR_SPEEDTEST_KO \n");
        if (proxyMode) {
          fatalError();
          OxMonitor_PostConnectionEvent(17, "Fatal:Speed Test NOK");
        } else {
          LogWriteText("INFO_OXSM : ConnectSM : ST_MONITOR_SPEEDTEST : speed test failed with no proxy detected. try to find one\n");
          // A failed direct test is sent through the no-answer path. The state has to be
          // ST_MONITOR_GET_HAP_CONFIG_DIRECT when the posted message arrives, because only that
          // state handles it. There it sets proxyMode and proxyEventFlags to 1, reports event 6
          // and ends in fatalError.
          links.engineClose();
          state = ST_MONITOR_GET_HAP_CONFIG_DIRECT;
          OxMonitor_PostConnectionEvent(16, "Speed Test NOK - retrying with proxy");
          links.postSM(SM_ID_CONNECTSM, MSG_MONITOR_GETCONFIGHAP_NOANSWER, nullptr, 0);
        }
        return true;
      }
      return false;

    case ST_MONITOR_STANDBY:
      if (msg == MSG_MONITOR_WAKEUP) {
        LogWrite("----------STATE: : ConnectSM :ST_MONITOR_STANDBY: MSG_MONITOR_WAKEUP : %p\n", static_cast<void *>(this));
        // Drops an engine close still waiting for the call to end; otherwise a later standby would
        // act on the old request.
        engineClosePending = false;
        links.engineInit();
        state = ST_MONITOR_SPEEDTEST;
        // Returns false so that anyState passes the wake-up on to LuclSM and gSM.
        return false;
      }
      LogWriteText("WARNING_OXSM : ConnectSM : ST_MONITOR_STANDBY : Default \n");
      return false;

    default:  // closed
      return false;
  }
}

void ConnectSM::anyState(int msg) {
  AppLinks &links = Links();
  switch (msg) {
    // Forwarded from whatever state let it through, while the engine itself is started only in the
    // standby branch above.
    case MSG_MONITOR_WAKEUP:
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MONITOR_WAKEUP\n");
      links.postSM(SM_ID_LUCLSM, MSG_MONITOR_WAKEUP, nullptr, 0);
      links.postSM(SM_ID_GSM, MSG_MONITOR_WAKEUP, nullptr, 0);
      return;
    case MSG_MONITOR_RECONNECT:
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MONITOR_RECONNECT\n");
      // Posted before fatalError so that gSM receives the reset ahead of the error.
      links.postSM(SM_ID_GSM, MSG_MONITOR_RESET, nullptr, 0);
      fatalError();
      return;
    case MSG_MONITOR_RESET:
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MONITOR_RESET\n");
      // Changes only the state; the engine is closed by the next start request.
      state = ST_MONITOR_NOTCONNECTED;
      return;
    case MSG_MGMT_BAD_AUTH:
    case MSG_MONITOR_GETCONFIGPROV_KO:
      // These failures are only logged here, and the state stays as it is.
      LogWriteText("----------STATE: : ConnectSM : ? : MSG_MGMT_BAD_AUTH/MSG_MONITOR_GETCONFIGPROV_KO\n");
      return;
    default:
      return;
  }
}

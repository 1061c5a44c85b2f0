// A client stand-in for page-driver scripts: the real control channel and message engine on
// standard input and output, with a recording control machine that answers every command
// with a "connectevent" naming it (id = the command's type) and a "registeruserjwt" with
// "verifieduser" ok. A close from the channel ends the program with status 0.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "control/LuclChannel.h"
#include "control/LuclVocabulary.h"

namespace {

std::mutex g_Mutex;
std::condition_variable g_Cv;
bool g_Closed = false;

class RecordingLuclSM : public SM {
 public:
  RecordingLuclSM() : SM(0) {}
  int message(int message, void *payload) override {
    if (message != MSG_LUCL_GETCMD) return 0;
    const auto *cmd = static_cast<const msg_Lucl_t *>(payload);
    msg_Lucl_t status;
    std::memset(&status, 0, sizeof status);
    status.type = lucl_ConnectEvent;
    status.uniqId = cmd->uniqId;
    status.body.connectevent.id = cmd->type;
    std::strncpy(status.body.connectevent.text, lucl_TypeName(cmd->type), sizeof status.body.connectevent.text - 1);
    websocketSendStatus(&status);
    if (cmd->type == lucl_RegisterUserJWT) {
      std::memset(&status, 0, sizeof status);
      status.type = lucl_VerifiedUser;
      status.body.verifieduser.value = lucl_OK;
      websocketSendStatus(&status);
    }
    return 0;
  }
};

class HarnessGSM : public SM {
 public:
  HarnessGSM() : SM(0) {}
  int message(int message, void *) override {
    if (message == MSG_SM_INIT) {
      OxboEngineWatchDogDisable();
      OxboEngine_RegisterSM(SM_ID_LUCLSM, &lucl_);
      websocketServerStartThread();
    } else if (message == MSG_CLOSE_REZUZUZ) {
      std::lock_guard<std::mutex> lock(g_Mutex);
      g_Closed = true;
      g_Cv.notify_all();
    }
    return 0;
  }

 private:
  RecordingLuclSM lucl_;
};

}  // namespace

// "decimal" as the argument selects the 5-digit framing.
int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "decimal") == 0) setextensionprotocol(0);
  websocketSetChannelFds(0, 1);
  HarnessGSM gsm;
  if (OxboEngineInit(&gsm) != 0) return 1;
  {
    std::unique_lock<std::mutex> lock(g_Mutex);
    g_Cv.wait(lock, [] { return g_Closed; });
  }
  websocketServerStopThread();
  OxboEngineClose();
  return 0;
}

/*
 * Connects LuclSM's service table to the functions that do the work, and supplies the HTTP
 * download behind its fetch entry. A download publishes its client in a shared pointer while it
 * runs, so that a cancel from another thread can reach it. One lock guards that pointer and a flag
 * that refuses later downloads.
 */
#include "app/callSMServices.h"

// The media headers name a field "slots", which Qt's keyword macro would rewrite.
#include "media/OxMedia.h"
#include "media/OxMediaAudio.h"
#include "media/OxMediaCamera.h"
#include "media/OxMediaEffects.h"
#include "media/OxShare.h"
#include "app/VudaBridgeShare.h"
#include "app/VudaBridgeVideo.h"
#include <QString>
#include <mutex>

#include "app/CallLinks.h"
#include "app/callSM.h"
#include "control/LuclSM.h"
#include "oxtools/httpGet.h"

namespace {

// The fetch in progress, for the cancel at the close.
std::mutex g_FetchLock;
httpGet *g_Fetching = nullptr;
// Nothing here sets it back to false: after CancelFetches, a later fetch ends with -1.
bool g_FetchesCancelled = false;

// Runs on LuclSM's download thread: the request waits there, never on the engine thread.
int HttpFetch(const LuclUrl &url, const char *header, unsigned char **data, unsigned *size) {
  httpGet client;
  if (client.setServer(QString::fromStdString(url.host), url.port, nullptr, url.tls) != 0) return -1;
  client.enable();
  {
    std::lock_guard<std::mutex> lock(g_FetchLock);
    // Tested under the same lock that publishes the client, so a cancel either stops the fetch
    // here or finds the pointer and cancels it.
    if (g_FetchesCancelled) return -1;
    g_Fetching = &client;
  }
  // The lock is not held during the transfer; otherwise CancelFetches would wait for the very
  // request it has to interrupt.
  const int result = client.getFileAuthenticated(QString::fromStdString(url.path), data, size,
                                                 QString::fromUtf8(header != nullptr ? header : ""));
  {
    // The client lives on this stack. Clearing the pointer under the lock lets a running cancel
    // finish first and keeps later ones off a destroyed object.
    std::lock_guard<std::mutex> lock(g_FetchLock);
    g_Fetching = nullptr;
  }
  client.disable();
  return result;
}

void CancelFetches() {
  std::lock_guard<std::mutex> lock(g_FetchLock);
  g_FetchesCancelled = true;
  if (g_Fetching != nullptr) g_Fetching->cancel();
}

void ShowInFileManager(const char *path) { CallGui().showInFileManager(QString::fromUtf8(path)); }

}  // namespace

void CallServices_Fill(LuclSM_Services &services) {
  services.createCallSM = callSM_Create;
  services.fetch = HttpFetch;
  services.cancelFetches = CancelFetches;
  services.openFinder = ShowInFileManager;
  services.getPlaybackDevices = OxMediaAudio_GetPlaybackDevices;
  services.getCaptureDevices = OxMediaAudio_GetCaptureDevices;
  services.getCameras = OxMediaVideo_GetAttachedWebcam;
  services.setAudioDevices = OxMediaAudio_SetDevice;
  services.setCamera = OxMediaVideo_SetWebcam;
  services.writePreferences = OxMedia_WritePreferenceFile;
  services.setVideoCollimator = vuda_SetVideoCollimator;
  services.loadVBPicture = OxMediaVideo_LoadVBPicture;
  services.setVBMode = OxMediaVideo_SetVBMode;
  services.shareUpdateFps = vuda_ShareUpdateFPS;
  services.getBrowserHandle = OxShare_GetBrowserHandle;
  services.getExternalProcessTitle = OxShare_GetExternalProcessTitle;
}

// LuclSM: the page's call commands ("createcall", "controlcall", "sendinband",
// "videopreview") and the picture downloads, which run on the download thread.
#include "control/LuclSMCall.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/CallLinks.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SafeFiles.h"
#include "app/GlobalParams.h"
#include "control/LuclSM.h"
#include "control/LuclVocabulary.h"
#include "platform/Thread.h"
#include "vuda/internal/vuda.h"
#include "vuda/internal/vuda_audio_api.h"
#include "vuda/internal/vuda_codes.h"
#include "vuda/internal/vuda_video_api.h"

namespace {

// The initialiser is positional, so its order must follow the fields of LuclCall_Engine. An entry
// may be null: the handlers below test callCreate, sendInband and requestVideoRestart before they
// call them, and a missing callCreate counts as a failed call.
const LuclCall_Engine kEngineApi = {
    VUDA_CallCreate,
    nullptr,  // in-band text on the data channel: not offered by this engine yet
    nullptr,  // video restart request: not offered by this engine yet
    VUDA_EnableLocalICE,
    VUDA_EnableROREZAVU,
    VUDA_SetDeadPartyTimeout,
    VUDA_VideoSetPassiveStreamDivider,
    VUDA_setPeripheralDetails,
    VUDA_GetAudioVideoLevels,
};
// Never null, because LuclCall_SetEngine puts the built-in table back when it is given null. The
// handlers therefore dereference it without a test and check just the entry they need.
const LuclCall_Engine *g_Engine = &kEngineApi;

// Keeps the first argument of each list entry as text and drops the second. The tables follow the
// order of the lists, so a name matches its value only while the enum is numbered from 0 in that
// same order.
#define LUCL_ENUM_NAME(e, s) #e,
const char *const kNodeNames[] = {LUCL_NODES(LUCL_ENUM_NAME)};
const char *const kValueNames[] = {LUCL_VALUES(LUCL_ENUM_NAME)};
#undef LUCL_ENUM_NAME

// Node and value come from the page's command, so a number outside the list is logged as "?"
// instead of reading past the table; -1 and lucl_NodeCount both give "?".
const char *NodeName(int node) { return node >= 0 && node < lucl_NodeCount ? kNodeNames[node] : "?"; }
const char *ValueName(int value) { return value >= 0 && value < lucl_ValueCount ? kValueNames[value] : "?"; }

void PostCall(boMessageType_t message, const void *payload = nullptr, int length = 0) {
  // Dropped by the engine when no call machine exists; nothing is reported.
  Oxbo_SendMessageSM(SM_ID_CALLSM, message, payload, length);
}

// Sends two 32-bit integers, 8 bytes in all, with a first and b second. Messages that need just
// one number still get both, with b as 0.
void PostInts(boMessageType_t message, int a, int b) {
  const int32_t v[2] = {a, b};
  PostCall(message, v, sizeof v);
}

// The comparison is exact and case-sensitive. Any other text, the empty one included, is a phone
// call, so a misspelt type is dialled as a phone call rather than refused.
int CallType(const char *text) {
  if (std::strcmp(text, "host") == 0) return CALLTYPE_HOST;
  if (std::strcmp(text, "attendee") == 0) return CALLTYPE_ATTENDEE;
  if (std::strcmp(text, "sixdigits") == 0) return CALLTYPE_SIXDIGITS;
  if (std::strcmp(text, "external") == 0) return CALLTYPE_EXTERNAL;
  return CALLTYPE_PHONE;
}

// ---- download thread ----

enum class JobKind { LoadUrl, SaveUrl, SetIcon };

// Holds its own copies of everything the download needs. The command it was made from can be
// released as soon as the job is queued, long before the thread gets to it.
struct Job {
  JobKind kind;
  LuclUrl url;
  std::string header;
  std::string name;  // saveurl: the file name below the Pictures folder
  bool noExplorer = false;
};

// One worker thread that serves the jobs one at a time in the order they were queued. It is
// started by the first Queue and again by the first Queue after a Stop. mutex_ guards the queue,
// the thread handle and the two flags; abort_ is atomic because it is read outside that lock.
class Downloads {
 public:
  // The new thread starts while the lock is held, so it cannot look at the queue before the job is
  // in it. A previous Stop leaves stop_ and abort_ set, so both are reset before the start;
  // otherwise the new thread would leave its loop at once.
  void Queue(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
      stop_ = false;
      abort_.store(0);
      thread_ = platform::StartNamedThread("LuclDownload", [this] { Run(); });
    }
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  // Takes the thread handle out under the lock and joins it after the lock is released. Run needs
  // the same mutex to leave its wait and to clear busy_, so joining with the lock held would never
  // end. Jobs still queued are dropped without a result. A second Stop finds no joinable thread
  // and returns.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      // A hand-over waiting for room in the ring gives up: the engine thread may be the
      // one joining us.
      abort_.store(1);
      jobs_.clear();
      thread.swap(thread_);
      cv_.notify_all();
    }
    if (thread.joinable()) {
      // The worker sees stop_ only between two jobs. Ending the fetch in progress keeps the join
      // from lasting as long as the server takes to answer.
      if (LuclSM_GetServices().cancelFetches != nullptr) LuclSM_GetServices().cancelFetches();
      thread.join();
    }
  }
  // Blocks until the queue is empty and no job is being served. Both conditions are needed: a job
  // leaves jobs_ when its work begins, not when it ends.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void Run() {
    // Set before the first job, so that every hand-over made from Serve can be broken off once
    // Stop raises the flag.
    OxboEngine_SetWaitAbortFlag(&abort_);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before sleeping and after each wake-up, so a job queued while
        // the thread was busy is not missed and a spurious wake-up does no harm.
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set in the same locked section that removes the job. Otherwise WaitIdle could find an
        // empty queue and an idle thread while a job had just been taken.
        busy_ = true;
      }
      // Runs without the lock, since a fetch can take long and Queue, called while a page command
      // is handled, would have to wait for it.
      Serve(job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
  static void Serve(const Job &job);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::thread thread_;
  std::atomic<int> abort_{0};
  bool stop_ = false;
  bool busy_ = false;
};

Downloads g_Downloads;

// Fetches the picture and then acts by the kind of job. After a failure the bytes are null and the
// size 0: the two share and save jobs end silently, while the icon job still makes its call. Each
// case settles what becomes of the bytes, so a new kind must do so too.
void Downloads::Serve(const Job &job) {
  const LuclSM_Services &services = LuclSM_GetServices();
  unsigned char *data = nullptr;
  unsigned size = 0;
  int result = -1;
  if (services.fetch != nullptr) result = services.fetch(job.url, job.header.c_str(), &data, &size);
  // A failed fetch may still have left a block behind, which is freed here; freeing null does
  // nothing. Without a fetch service result keeps its -1 and takes the same path.
  if (result != 0) {
    std::free(data);
    data = nullptr;
    size = 0;
  }
  switch (job.kind) {
    case JobKind::LoadUrl: {
      if (data == nullptr) return;
      // The message carries the pointer and the length, not the picture itself, so the block must
      // stay allocated after this function returns.
      struct {
        unsigned char *bytes;
        int32_t length;
        int32_t unused;
      } share{data, static_cast<int32_t>(size), 0};
      // The bytes pass to the call machine; without one nobody would free them.
      if (OxboEngine_getSMPtr(SM_ID_CALLSM) == nullptr ||
          Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_START_OXSHARE_FROMURL, &share, sizeof share) != 0)
        std::free(data);
      return;
    }
    case JobKind::SaveUrl: {
      if (data == nullptr) return;
      const std::string path = LuclSM_SaveUrl(services.picturesFolder, job.name.c_str(), data, size);
      // An empty path means that nothing was written, so there is nothing to show. The bytes are
      // freed in either case.
      if (!path.empty() && !job.noExplorer) CallGui().showInFileManager(QString::fromStdString(path));
      std::free(data);
      return;
    }
    case JobKind::SetIcon:
      // After a failed download this passes null and 0, the same call that SetIcon makes for an
      // address it cannot parse, so both failures end alike.
      CallGui().replaceWindowIcon(data, static_cast<int>(size));
      return;
  }
}

}  // namespace

// Gives the built-in table whatever LuclCall_SetEngine has put in force; LuclCall_Engine_Current
// gives the table in use.
const LuclCall_Engine &LuclCall_EngineApi() { return kEngineApi; }
// Keeps the pointer and copies nothing, so the given table must live until another one is set.
// Null brings back the built-in table.
void LuclCall_SetEngine(const LuclCall_Engine *engine) { g_Engine = engine != nullptr ? engine : &kEngineApi; }
const LuclCall_Engine *LuclCall_Engine_Current() { return g_Engine; }

void LuclSM_StopDownloads() { g_Downloads.Stop(); }
void LuclSM_WaitDownloadsIdle() { g_Downloads.WaitIdle(); }

// Splits a page address into host, port, TLS flag and a path without its leading slash.
// "host/a/b.jpg?x=1" gives host "host", port 80, no TLS and path "a/b.jpg?x=1". On false, out has
// not been touched.
bool LuclSM_ParseDownloadUrl(const char *url, LuclUrl &out) {
  QString text = QString::fromUtf8(url);
  int defaultPort = 80;
  // A bare "host/a.jpg" needs a scheme in front: without one QUrl would take the whole text for a
  // path, find no host, and the address would be refused.
  if (!text.startsWith(QStringLiteral("http"))) {
    text.prepend(QStringLiteral("http://"));
  } else if (text.startsWith(QStringLiteral("https"))) {
    defaultPort = 443;
  }
  const QUrl parsed(text);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  out.host = parsed.host().toStdString();
  // A port written in the address wins over the default. With https and ":8443" the port is 8443
  // and TLS is still on.
  out.port = parsed.port(defaultPort);
  // The scheme decides TLS, not the port.
  out.tls = parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
  QString path = parsed.path(QUrl::FullyEncoded);
  while (path.startsWith('/')) path.remove(0, 1);
  if (!path.isEmpty()) {
    // From the path's last occurrence on, so that a query stays with it.
    const int at = text.lastIndexOf(path);
    // The encoded path is missing from the text when the page wrote it unencoded: "a b.jpg" has
    // become "a%20b.jpg". The encoded path is then kept and the encoded query, if there is one, is
    // added to it.
    if (at >= 0) {
      path = text.mid(at);
    } else if (parsed.hasQuery()) {
      path += '?' + parsed.query(QUrl::FullyEncoded);
    }
  }
  out.path = path.toStdString();
  return true;
}

// Writes the bytes as a new .jpg below base and returns its full path, or an empty text on
// failure. The name "trip/day1/photo" is split into the folders trip and day1 and the file photo,
// giving "trip/day1/photo.jpg" below base, or "photo-2.jpg" when that name is taken.
std::string LuclSM_SaveUrl(const std::string &base, const char *name, const unsigned char *data, size_t size) {
  // Runs on the download thread: plain file-system calls, no Qt objects there.
  const std::string full(name);
  const size_t slash = full.rfind('/');
  const std::string dir = slash != std::string::npos ? full.substr(0, slash) : std::string();
  const std::string file = slash != std::string::npos ? full.substr(slash + 1) : full;
  LogWrite("REPORT_OXSM : lucl_SaveURL filedir:%s, filename:%s", dir.c_str(), file.c_str());
  // The file stays inside the Pictures folder: no "." or ".." step, no link on the way (each
  // level is opened below the one before), and an existing name or link is never written.
  std::vector<std::string> steps;
  // Every segment is checked, the last one too, so "a/.." is refused although its ".." stands in
  // the place of the file name. Empty segments are skipped: "/a//b" gives the single folder a,
  // still below base. The last segment leaves the loop before it could be added as a folder.
  for (size_t start = 0;;) {
    const size_t end = full.find('/', start);
    const std::string segment = full.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") {
      LogWrite("ERROR_OXSM : lucl_SaveURL : path refused : %s", full.c_str());
      return {};
    }
    if (end == std::string::npos) break;
    if (!segment.empty()) steps.push_back(segment);
    start = end + 1;
  }
  safefiles::Fd folder;
  // The result is an open descriptor of the innermost folder. The file is created and written
  // relative to it, so the path text is not resolved a second time after the check.
  if (safefiles::OpenFolders(folder, base, steps) != safefiles::FolderResult::Ok) {
    LogWrite("ERROR_OXSM : lucl_SaveURL : path refused : %s", full.c_str());
    return {};
  }
  // Serves the log and the returned path; no file is opened through this text.
  std::string prefix = base + "/";
  for (const std::string &step : steps) prefix += step + "/";
  if (!steps.empty()) LogWrite("REPORT_OXSM : lucl_SaveURL creating path, fullpath = %s", prefix.c_str());
  constexpr int kNumberingMax = 100000;
  // The first try uses the plain name and later ones add a number: "photo.jpg", "photo-2.jpg",
  // "photo-3.jpg". An empty file name, as after a final "/", gives "Share1.jpg", "Share2.jpg" and
  // so on. The extension is added whatever the name holds, so "a.png" becomes "a.png.jpg".
  for (int n = 1; n <= kNumberingMax; ++n) {
    std::string chosen;
    if (file.empty())
      chosen = "Share" + std::to_string(n) + ".jpg";
    else
      chosen = n == 1 ? file + ".jpg" : file + "-" + std::to_string(n) + ".jpg";
    const int fd = safefiles::CreateNew(folder.fd, chosen.c_str());
    if (fd < 0) {
      // Only a taken name is worth another number; any other error would meet the next name as
      // well. errno is read before any other call that could change it.
      if (errno == EEXIST) continue;
      break;
    }
    LogWrite("REPORT_OXSM : Saving url to %s", (prefix + chosen).c_str());
    if (!safefiles::WriteAndClose(folder.fd, chosen.c_str(), fd, reinterpret_cast<const char *>(data), size)) break;
    return prefix + chosen;
  }
  LogWrite("ERROR_OXSM : lucl_SaveURL : write failed : %s", full.c_str());
  return {};
}

// Who releases the command differs by type: ControlCall does it at its own end, and a type that
// does not belong here is released in the default branch.
void LuclSM::CallCommand(msg_Lucl_t *cmd) {
  switch (cmd->type) {
    case lucl_CreateCall:
      CreateCall(cmd);
      return;
    case lucl_ControlCall:
      ControlCall(cmd);
      return;
    case lucl_SendInband: {
      auto &m = cmd->body.sendinband.message;
      // The text may fill the whole field without a terminator, so its length is bounded by the
      // field and the log is given that length too.
      const int length = static_cast<int>(strnlen(m, sizeof m));
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_SendInband : %.*s", length, m);
      // At most 1300 bytes go out; a text of 2000 bytes loses its last 700 without notice to the
      // page.
      if (g_Engine->sendInband != nullptr) g_Engine->sendInband(m, length < 1300 ? length : 1300);
      return;
    }
    case lucl_VideoPreview:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_VideoPreview");
      // A preview needs no call, but it does need the call machine. The machine is created first
      // because PostCall's message is dropped while nothing holds that id.
      if (OxboEngine_getSMPtr(SM_ID_CALLSM) == nullptr && LuclSM_GetServices().createCallSM != nullptr)
        LuclSM_GetServices().createCallSM(1);
      PostCall(MSG_OXGUI_VIDEOPREVIEW);
      return;
    default:
      LuclSM_ReleaseCommand(cmd);
      return;
  }
}

// Ends in one of four ways. The command is kept while the ended call's machine closes; it is
// passed to the engine beside the running machine (attendee follow-up); a new machine is made and
// the engine is asked for the call; or the page gets a "createdcall" with call id -1. A machine
// that is neither ending nor fit for a follow-up leads to that refusal, so one call runs at a
// time.
void LuclSM::CreateCall(msg_Lucl_t *cmd) {
  lucl_CreateCall_t &c = cmd->body.createcall;
  // The fields come from the page and may be full. They are terminated before strcmp, the log and
  // the engine read them as C strings, at the cost of the last byte of a full field.
  c.uid[sizeof c.uid - 1] = '\0';
  c.type[sizeof c.type - 1] = '\0';
  c.displayname[sizeof c.displayname - 1] = '\0';
  if (LogCall.load() == 0) LogCallStartHere();
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CreateCall (%s), uniqId:%d, in:%d "
           "displayname=%s",
           c.uid, cmd->uniqId, c.flag, c.displayname);
  const int type = CallType(c.type);
  SM *existing = OxboEngine_getSMPtr(SM_ID_CALLSM);
  // The page was told the last call ended, but its machine is still closing its window: the
  // new call waits for it to go rather than being refused (one at a time).
  if (existing != nullptr && existing == endingMachine && !createCallWaiting) {
    LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CreateCall: waits for the ended "
                 "call's machine to go");
    // The whole record is kept, connection id included, so that a later refusal still reaches the
    // connection that asked.
    waitingCreateCall = *cmd;
    createCallWaiting = true;
    return;
  }
  if (type == CALLTYPE_ATTENDEE && externalUser == 1 && existing != nullptr) {
    LogWriteText("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CreateCall: follow up of 6digit MPI mode");
    // The running machine is used again and none is made, which is why askedMachine is null here
    // although a call is awaited.
    if (g_Engine->callCreate != nullptr && g_Engine->callCreate(CALLTYPE_ATTENDEE, c.uid) == 0) {
      outgoingAsked = true;
      askedMachine = nullptr;
    }
    callDisplayName = QString::fromUtf8(c.displayname);
    return;
  }
  if (existing == nullptr) {
    // No machine is registered now, so the remembered pointer is stale. It is cleared because a
    // new machine could be allocated at the same address and then be taken for the ended one.
    endingMachine = nullptr;
    // The machine comes before the engine request, so that it is already registered when the
    // engine reports on the new call. Without a callCreate the result is -1 and the page gets the
    // refusal.
    SM *created = LuclSM_GetServices().createCallSM != nullptr ? LuclSM_GetServices().createCallSM(1) : nullptr;
    const int result = g_Engine->callCreate != nullptr ? g_Engine->callCreate(type, c.uid) : -1;
    if (result == 0) {
      callDisplayName = QString::fromUtf8(c.displayname);
      outgoingAsked = true;
      askedMachine = created;
      return;
    }
    // Nothing was asked of the new machine yet: it goes at once, unregistering itself.
    delete created;
  }
  msg_Lucl_t refusal;
  std::memset(&refusal, 0, sizeof refusal);
  refusal.type = lucl_CreatedCall;
  refusal.uniqId = cmd->uniqId;
  refusal.body.createdcall.callId = -1;
  // Copies at most 127 bytes; the zeroed record supplies the terminator.
  std::memcpy(refusal.body.createdcall.remote, c.uid, strnlen(c.uid, 127));
  std::memcpy(refusal.body.createdcall.displayname, c.displayname, strnlen(c.displayname, 127));
  refusal.body.createdcall.direction = 1;
  Oxbo_SendMessageSM(SM_ID_LUCLSM, MSG_LUCL_SENDSTATUS, &refusal, sizeof refusal);
  LogWrite("INFO_OXSM : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_CreateCall (%s): error", c.uid);
  LogCallClear();
}

// The node picks the part of the call and the value what to do with it; most pairs become one
// message to the call machine. A pair that is not listed does nothing and the page gets no error.
// The command's heap blocks are released once, after the switch, so a case must end with break: a
// return would leak them.
void LuclSM::ControlCall(msg_Lucl_t *cmd) {
  lucl_ControlCall_t &c = cmd->body.controlcall;
  c.area.text[sizeof c.area.text - 1] = '\0';
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : %s : %s", NodeName(c.node),
           ValueName(c.value));
  // Builds the record shared by video and share snapshots. For SaveJS the target is the asking
  // connection and the path stays empty. For a plain save the target is -1, or -3 when param is
  // not 0, and the path is cut to 255 bytes.
  const auto snapshot = [&](boMessageType_t message) {
    struct {
      int32_t target;
      char path[256];
      unsigned char unused[20];
    } request{};
    if (c.value == lucl_SaveJS) {
      request.target = cmd->uniqId;
    } else {
      request.target = c.param != 0 ? -3 : -1;
      std::memcpy(request.path, c.area.text, strnlen(c.area.text, sizeof request.path - 1));
    }
    PostCall(message, &request, sizeof request);
  };
  switch (c.node) {
    case lucl_Call:
      switch (c.value) {
        case lucl_Start:
        case lucl_StartNoVideo:
        case lucl_StartNoAudio:
        case lucl_StartNoAudioNoVideo: {
          struct {
            char target[128];
            int32_t callId, video, noAudio, callType;
          } start{};
          const QByteArray name = callDisplayName.toUtf8();
          std::memcpy(start.target, name.constData(), std::min<size_t>(name.size(), sizeof start.target));
          // The start names the call the engine reported, whatever id the page wrote: the
          // call machine adopts it, and a wrong id would leave the real call running on
          // while the engine is sent controls for a call that does not exist.
          start.callId = pageCallId;
          // The two flags have opposite senses: video is 1 when wanted, noAudio is 1 when audio is
          // not. Start gives 1 and 0, StartNoVideo 0 and 0, StartNoAudio 1 and 1,
          // StartNoAudioNoVideo 0 and 1.
          start.video = (c.value == lucl_Start || c.value == lucl_StartNoAudio) ? 1 : 0;
          start.noAudio = (c.value == lucl_StartNoAudio || c.value == lucl_StartNoAudioNoVideo) ? 1 : 0;
          start.callType = callKind;
          PostCall(MSG_OXGUI_CALL_START, &start, sizeof start);
          break;
        }
        case lucl_Stop:
          // The call machine learns its call's id when the page starts the call; a hang-up
          // before that names the call the engine reported.
          if (pageCallId >= 0) {
            const int32_t id = pageCallId;
            PostCall(MSG_OXGUI_CALL_HANG_UP, &id, sizeof id);
          } else {
            PostCall(MSG_OXGUI_CALL_HANG_UP);
          }
          break;
        case lucl_JoinMVS: PostCall(MSG_OXGUI_CALL_JOINMVS); break;
        default: break;
      }
      break;
    case lucl_VideoLocal: {
      // 0 means that no profile was chosen. Start, stop, pause and swap post their own message and
      // leave it at 0, so the shared post after the switch is skipped for them.
      int profile = 0;
      switch (c.value) {
        case lucl_Start: PostCall(MSG_OXGUI_VIDEO_START); break;
        case lucl_Stop: PostCall(MSG_OXGUI_VIDEO_STOP); break;
        case lucl_Pause:
        case lucl_Resume: {
          const int32_t pause = c.value == lucl_Pause ? 1 : 0;
          PostCall(MSG_OXGUI_VIDEO_PAUSERESUME, &pause, sizeof pause);
          break;
        }
        case lucl_SD:  // served as md
        case lucl_MD: profile = 1; break;
        case lucl_MHD: profile = 2; break;
        case lucl_HD: profile = 3; break;
        case lucl_PORTRAITMD: profile = 4; break;
        case lucl_SwapLocalRemote: PostCall(MSG_SWAP_LOCAL_REMOTE); break;
        default: break;
      }
      if (profile != 0) PostCall(MSG_OXGUI_SET_LOCAL_VIDEO_PROFILE, &profile, sizeof profile);
      break;
    }
    case lucl_VideoRemote:
      if (c.value == lucl_Restart) {
        if (g_Engine->requestVideoRestart != nullptr) g_Engine->requestVideoRestart();
      } else if (c.value == lucl_Save || c.value == lucl_SaveJS) {
        snapshot(MSG_OXGUI_SAVE_VIDEO);
      }
      break;
    case lucl_ShareLocal:
      switch (c.value) {
        case lucl_Start:
          // param tells how the source is named: 2 sends the text with its terminator, 1 sends the
          // 64-bit appId, and any other value sends no payload at all.
          if (c.param == 2) {
            PostCall(MSG_OXGUI_SELECT_START_OXSHARE, c.area.text, static_cast<int>(std::strlen(c.area.text)) + 1);
          } else if (c.param == 1) {
            const uint64_t handle = c.ptr.appId;
            PostCall(MSG_OXGUI_START_OXSHARE, &handle, sizeof handle);
          } else {
            PostCall(MSG_OXGUI_SELECT_START_OXSHARE);
          }
          break;
        case lucl_Stop: PostCall(MSG_OXGUI_STOP_OXSHARE); break;
        case lucl_Save:
        case lucl_SaveJS: snapshot(MSG_OXGUI_SAVE_OXSHARE); break;
        case lucl_List: PostCall(MSG_OXGUI_LIST_OXSHARE); break;
        default: break;
      }
      break;
    case lucl_ShareRemote:
      switch (c.value) {
        case lucl_Stop: Oxbo_SendMessage(SM_ID_CALLSM, MSG_OXGUI_STOP_OXSHARE_FROMURL, nullptr, 0); break;
        case lucl_Show: PostCall(MSG_OXGUI_RAISE_OXSHARE); break;
        case lucl_Save:
        case lucl_SaveJS: snapshot(MSG_OXGUI_SAVE_OXSHARE); break;
        case lucl_StartRAC:
        case lucl_StopRAC: {
          // A stop sends the record as it was zeroed, with an empty uid and start 0. A start
          // copies at most 127 bytes, so the uid stays terminated.
          struct {
            char uid[128];
            uint8_t start;
          } rac{};
          if (c.value == lucl_StartRAC) {
            std::memcpy(rac.uid, c.area.text, strnlen(c.area.text, sizeof rac.uid - 1));
            rac.start = 1;
          }
          PostCall(MSG_CONTROL_RAC, &rac, sizeof rac);
          break;
        }
        case lucl_LoadURL:
        case lucl_SaveURL:
          Download(cmd);
          break;
        default: break;
      }
      break;
    case lucl_Sound:
      if (c.value == lucl_Mute) PostCall(MSG_OXGUI_MUTE_ON);
      if (c.value == lucl_Unmute) PostCall(MSG_OXGUI_MUTE_OFF);
      break;
    case lucl_Pip:
      if (c.value == lucl_Show || c.value == lucl_Hide) {
        const int32_t on = c.value == lucl_Show ? 1 : 0;
        PostCall(MSG_OXGUI_PIPONOFF, &on, sizeof on);
      }
      break;
    case lucl_Record:
      switch (c.value) {
        case lucl_Start: {
          // The full record is sent whatever the length of the url, which is cut to 2047 bytes to
          // keep its terminator.
          struct {
            int32_t recordingSpec;
            char url[2048];
          } rec{};
          rec.recordingSpec = c.param;
          std::memcpy(rec.url, c.area.text, strnlen(c.area.text, sizeof rec.url - 1));
          PostCall(MSG_OXGUI_RECORD_START, &rec, sizeof rec);
          break;
        }
        case lucl_Stop: PostCall(MSG_OXGUI_RECORD_STOP); break;
        case lucl_Pause: PostCall(MSG_OXGUI_RECORD_PAUSE); break;
        case lucl_Resume: PostCall(MSG_OXGUI_RECORD_RESUME); break;
        case lucl_Bookmark: {
          char name[256] = {};
          std::memcpy(name, c.area.text, strnlen(c.area.text, sizeof name - 1));
          LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_ControlCall : lucl_Bookmark (%s)",
                   name);
          PostCall(MSG_OXGUI_RECORD_BOOKMARK, name, sizeof name);
          break;
        }
        default: break;
      }
      break;
    case lucl_CallPointer:
    case lucl_SharePointer: {
      // Both pointer messages carry the same four integers, told apart by position alone: mode,
      // type, colour, scale.
      const int32_t p[4] = {c.area.pointer.mode, c.area.pointer.type, c.area.pointer.colour, c.area.pointer.scale};
      PostCall(c.node == lucl_CallPointer ? MSG_OXGUI_SET_CALLPOINTER_MODE : MSG_OXGUI_SET_SHAREPOINTER_MODE, p,
               sizeof p);
      break;
    }
    case lucl_AnnotationText:
      PostCall(MSG_OXGUI_SET_ANNOTATION_TEXT, c.area.text, static_cast<int>(std::strlen(c.area.text)) + 1);
      break;
    case lucl_Conference:
      ConferenceCommand(c);
      break;
    case lucl_WindowSize:
      // Stored for any value, even one that posts nothing and even when no call machine exists to
      // take the message.
      GlobalParams.windowSizeMode = c.value;
      if (c.value == lucl_Wide) PostCall(MSG_OXGUI_SIZEWIDE);
      if (c.value == lucl_Thumb) PostCall(MSG_OXGUI_SIZETHUMB);
      break;
    case lucl_TorchLight:
      if (c.value == lucl_Start || c.value == lucl_Stop) {
        const int32_t on = c.value == lucl_Start ? 1 : 0;
        PostCall(MSG_OXGUI_VIDEO_CONTROLFLASH, &on, sizeof on);
      }
      break;
    case lucl_Collimator:
      LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Collimator :  id:%d, area:%f, "
               "ratio:%f",
               c.callId, static_cast<double>(c.area.collimator.area), static_cast<double>(c.area.collimator.ratio));
      // Goes straight to the service instead of through the call machine, so it takes effect
      // without one too.
      if (LuclSM_GetServices().setVideoCollimator != nullptr)
        LuclSM_GetServices().setVideoCollimator(c.area.collimator.area, c.area.collimator.ratio);
      break;
    case lucl_LocalRecord:
      if (c.value == lucl_Start) {
        // The text is cut to 3071 bytes, and the whole buffer is sent with zeros after it.
        char token[3072] = {};
        std::memcpy(token, c.area.text, strnlen(c.area.text, sizeof token - 1));
        PostCall(MSG_OXGUI_LOCALRECORD_START, token, sizeof token);
      } else if (c.value == lucl_Stop) {
        PostCall(MSG_OXGUI_LOCALRECORD_STOP);
      }
      break;
    default:
      LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_ControlCall default");
      break;
  }
  LuclSM_ReleaseCommand(cmd);
}

// For mute, unmute and drop a param of -1 means everybody; other values name one participant. Mute
// with param 3 posts CONFMUTE with 3 and 1, with -1 it posts CONFMUTEALL with -1 and 1. A value
// that is not listed is ignored after the log line.
void LuclSM::ConferenceCommand(const lucl_ControlCall_t &c) {
  const int p = c.param;
  LogWrite("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_Conference :  id:%d, cmd:%d, action:%d",
           c.callId, c.value, p);
  switch (c.value) {
    case lucl_Mute:
    case lucl_Unmute: {
      const int action = c.value == lucl_Mute ? 1 : 0;
      if (p == -1) {
        PostInts(MSG_OXGUI_CONFMUTEALL, -1, action);
      } else {
        PostInts(MSG_OXGUI_CONFMUTE, p, action);
      }
      break;
    }
    case lucl_Drop:
      if (p == -1) {
        PostCall(MSG_OXGUI_CONFKICKALL);
      } else {
        PostInts(MSG_OXGUI_CONFKICK, p, 0);
      }
      break;
    case lucl_DropAllAttendees: PostCall(MSG_OXGUI_CONFKICKALL); break;
    // Here and for TurnOnAS and TurnOffAS the second integer is the switch, 1 for on and 0 for
    // off, so each pair of commands shares one message.
    case lucl_LockAS: PostInts(MSG_OXGUI_CONFLOCKAS, p, 1); break;
    case lucl_UnlockAS: PostInts(MSG_OXGUI_CONFLOCKAS, p, 0); break;
    case lucl_Hostless: PostCall(MSG_OXGUI_CONFHOSTLESS); break;
    case lucl_TurnOnAS: PostInts(MSG_OXGUI_CONFASONOFF, p, 1); break;
    case lucl_TurnOffAS: PostInts(MSG_OXGUI_CONFASONOFF, p, 0); break;
    case lucl_Mirror: PostCall(MSG_OXGUI_CONFMIRRORMODE); break;
    case lucl_SwitchHost: PostInts(MSG_OXGUI_CONFSWITCHHOST, p, 0); break;
    default: break;
  }
}

// Turns the command into a job and returns without waiting for the download. An address that
// cannot be parsed queues nothing, and the page is not told.
void LuclSM::Download(msg_Lucl_t *cmd) {
  lucl_ControlCall_t &c = cmd->body.controlcall;
  Job job;
  job.kind = c.value == lucl_LoadURL ? JobKind::LoadUrl : JobKind::SaveUrl;
  // Copied into the job, because ControlCall releases the command right after this returns while
  // the download thread reads the header later.
  if (c.ptr.header != nullptr) job.header = c.ptr.header;
  // "loadurl" takes its whole area (a signed link's query runs well past 1,024 characters);
  // "saveurl" shares the area with the file name and has its first 1,024 bytes.
  char url[sizeof c.area.text + 1] = {};
  if (job.kind == JobKind::LoadUrl) {
    // The buffer is zeroed and one byte larger than the area, so even a text that fills the area
    // ends in a terminator.
    std::memcpy(url, c.area.text, strnlen(c.area.text, sizeof c.area.text));
  } else {
    std::memcpy(url, c.area.saveurl.url, strnlen(c.area.saveurl.url, sizeof c.area.saveurl.url));
    job.name.assign(c.area.saveurl.filename, strnlen(c.area.saveurl.filename, sizeof c.area.saveurl.filename));
    // Only bit 0 counts: param 1 or 3 saves the picture without showing it in the file manager, 0
    // or 2 shows it.
    job.noExplorer = (c.param & 1) != 0;
  }
  // The header text is ours to release whatever happens (ControlCall's release does it).
  if (!LuclSM_ParseDownloadUrl(url, job.url)) return;
  g_Downloads.Queue(std::move(job));
}

// An address that cannot be parsed is answered here at once with an empty picture; otherwise the
// same call follows from the download thread.
void LuclSM::SetIcon(msg_Lucl_t *cmd) {
  LogWriteText("----------STATE: : LuclSM : ST_LUCL_ACTIVE : MSG_LUCL_GETCMD : lucl_SetIcon");
  const lucl_SetIcon_t &s = cmd->body.seticon;
  Job job;
  job.kind = JobKind::SetIcon;
  job.header.assign(s.header, strnlen(s.header, sizeof s.header));
  const std::string url(s.url, strnlen(s.url, sizeof s.url));
  if (!LuclSM_ParseDownloadUrl(url.c_str(), job.url)) {
    CallGui().replaceWindowIcon(nullptr, 0);
    return;
  }
  g_Downloads.Queue(std::move(job));
}

// Must run after the ended machine is unregistered: CreateCall would otherwise still find it, no
// longer know it as the ending one, and refuse the call. The flag is cleared first and the command
// copied, because CreateCall may have to store a waiting command again in the same members.
void LuclSM::callMachineGone() {
  endingMachine = nullptr;
  if (!createCallWaiting) return;
  createCallWaiting = false;
  msg_Lucl_t cmd = waitingCreateCall;
  CreateCall(&cmd);
}

void LuclSM_CallMachineGone() {
  // The cast gives null when no machine holds the id or when its holder is of another type; the
  // call then does nothing.
  if (auto *luclSM = dynamic_cast<LuclSM *>(OxboEngine_getSMPtr(SM_ID_LUCLSM))) luclSM->callMachineGone();
}

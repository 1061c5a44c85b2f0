#include "oxtools/updater.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/ExitCode.h"
#include "app/GlobalParams.h"
#include "app/LogStore.h"
#include "app/MessageTypes.h"
#include "app/OxboEngine.h"
#include "app/SM.h"
#include "oxtools/gzipFiles.h"
#include "platform/Thread.h"

namespace {

constexpr const char *kManifestName = "Configuration/UpdateVersion2.txt";
// A start that ended before any run (the proxy does not resolve): no code, no message.
constexpr int kNoRun = -101;

std::string Utf8(const QString &s) { return s.toUtf8().toStdString(); }

std::string Trim(const std::string &s) {
  const char *ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Creates `path` and every missing parent; true when it exists as a directory afterwards.
bool MakePath(const std::string &path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

QString updater_ForceHttps(const QString &url) {
  QString out = url;
  out.replace(QStringLiteral("http:"), QStringLiteral("https:"), Qt::CaseSensitive);
  return out;
}

struct updater::Run {
  Run(std::atomic<int> *code, std::string root) : rootDirectory(std::move(root)), exitCode(code) {}

  httpGet client;
  const std::string rootDirectory;
  std::atomic<int> *const exitCode;
  std::string serverPath;  // update thread only
  // The client keeps a pointer to it for the whole run.
  ServerDetails_t proxy{};
  std::atomic<bool> stopFlag{false};

  std::mutex lock;
  std::condition_variable ended;
  std::string pendingUrl;  // guarded by lock
  bool pending = false;    // guarded by lock
  bool done = true;        // guarded by lock: the update thread has nothing more to do

  std::string staging() const { return rootDirectory + "/Contents/Resources/temp/"; }
  std::string downloads() const { return rootDirectory + "/Contents/Resources/tempdownload/"; }
  std::string manifest() const { return rootDirectory + "/Contents/Resources/" + kManifestName; }
  bool stopRequested() const { return stopFlag.load(); }

  // Cancels the run in progress: its next check point ends it, and a transfer under way is
  // cut off rather than waited for. Called with `lock` held.
  void cancelLocked() {
    stopFlag = true;
    client.cancel();
  }

  static void *threadLoop(void *arg);
  int prepare(const std::string &url);
  int update();
  int download(const UpdateManifest &files);
  bool verify(const UpdateManifest &files);
};

updater::updater(std::atomic<int> *exitCodeIn, QString root)
    : run(std::make_shared<Run>(exitCodeIn, Utf8(root))) {
  LogWrite("INFO_OXUPDATE : updater::updater\n");
}

updater::~updater() {
  LogWrite("INFO_OXUPDATE : updater::~updater\n");
  stop();
  // A thread still ending after the bounded wait keeps the run record alive on its own; it
  // reports nothing (its run was cancelled).
  if (threadStarted) pthread_detach(thread);
}

std::string updater::stagingFolder() const { return run->staging(); }

std::string updater::manifestPath() const { return run->manifest(); }

std::string updater::downloadFolder() const { return run->downloads(); }

bool updater::isRunning() const {
  std::lock_guard<std::mutex> lock(run->lock);
  return !run->done;
}

void updater::start(QString url) {
  std::string u = Utf8(url);
  LogWrite("INFO_OXUPDATE : updater::start:%s\n", u.c_str());
  std::lock_guard<std::mutex> lock(run->lock);
  // A staged set is about to be wiped: the exit code must not keep promising it to the
  // hand-off at exit.
  int ready = kExitCodeUpdate;
  run->exitCode->compare_exchange_strong(ready, kExitCodeInitial);
  run->pendingUrl = u;
  run->pending = true;
  if (!run->done) {
    // The update thread starts the new run once the cancelled one has ended.
    run->cancelLocked();
    return;
  }
  // The thread of an earlier run has returned: joining it does not wait.
  if (threadStarted) pthread_join(thread, nullptr);
  threadStarted = false;
  auto *shared = new std::shared_ptr<Run>(run);
  run->done = false;
  threadStarted = platform::StartNamedPthread(&thread, "updater", &Run::threadLoop, shared) == 0;
  if (!threadStarted) {
    delete shared;
    run->done = true;
    run->pending = false;
  }
}

void updater::stop() {
  {
    std::unique_lock<std::mutex> lock(run->lock);
    run->pending = false;
    // Raised before the line is written, so whoever reads the line knows the run is stopping.
    if (!run->done) run->cancelLocked();
    LogWrite("INFO_OXUPDATE : updater::stop\n");
    if (!run->ended.wait_for(lock, kStopWait, [&] { return run->done; }))
      LogWrite("WARNING_OXUPDATE : updater::stop : the run did not end in time\n");
  }
  if (threadStarted && !isRunning()) {
    pthread_join(thread, nullptr);
    threadStarted = false;
  }
  run->client.disable();
  LogWrite("INFO_OXUPDATE : updater::stop end\n");
}

void *updater::Run::threadLoop(void *arg) {
  std::unique_ptr<std::shared_ptr<Run>> owner(static_cast<std::shared_ptr<Run> *>(arg));
  Run &self = **owner;
  LogWrite("INFO_OXUPDATE : updater::threadLoop\n");
  for (;;) {
    std::string url;
    {
      std::lock_guard<std::mutex> lock(self.lock);
      if (!self.pending) {
        self.done = true;
        self.ended.notify_all();
        return nullptr;
      }
      url = self.pendingUrl;
      self.pending = false;
      self.stopFlag = false;
    }
    int result = self.prepare(url);
    if (result == 0) result = self.update();
    {
      std::lock_guard<std::mutex> lock(self.lock);
      // A run stopped or replaced meanwhile ends as a cancelled thread would: no code, no
      // message. Decided under the lock, so a start that clears 34 is never undone here.
      if (self.stopFlag || self.pending || result == kCancelled || result == kNoRun) continue;
      if (result != 0) {
        LogWrite("INFO_OXUPDATE : updater::threadLoop Failed\n");
        self.exitCode->store(kExitCodeInitial);
        continue;
      }
      LogWrite("INFO_OXUPDATE : updater::threadLoop Success\n");
      self.exitCode->store(kExitCodeUpdate);
    }
    // Posted outside the lock: a post may wait for room in the queue, which only the engine
    // thread makes, and the engine thread may be waiting for the lock in start.
    Oxbo_SendMessage(SM_ID_GSM, MSG_AUTO_UPDATE_OK, nullptr, 0);
  }
}

// The part of a start that touches files and names, on the update thread.
int updater::Run::prepare(const std::string &u) {
  // Without a root every path below would start at the file-system root.
  if (rootDirectory.empty()) {
    LogWrite("ERROR_OXUPDATE : updater::start : no root directory\n");
    return kNoRun;
  }
  RemoveDir(QString::fromStdString(staging()));
  RemoveDir(QString::fromStdString(downloads()));
  MakePath(staging());
  MakePath(rootDirectory + "/Contents/Resources/Configuration/");

  std::vector<char> urlText(u.begin(), u.end());
  urlText.push_back(0);
  std::vector<char> host(urlText.size() + 1, 0), path(urlText.size() + 1, 0);
  httpGet::splitURL(urlText.data(), host.data(), path.data());
  serverPath = path.data();

  ServerDetails_t *viaProxy = nullptr;
  if (GlobalParams.proxyHost[0] != 0) {
    char proxyHost[sizeof(GlobalParams.proxyHost) + 1] = {};
    memcpy(proxyHost, GlobalParams.proxyHost, sizeof(GlobalParams.proxyHost));
    char portText[sizeof(GlobalParams.proxyPort) + 1] = {};
    memcpy(portText, GlobalParams.proxyPort, sizeof(GlobalParams.proxyPort));
    int proxyPort = atoi(portText);
    addrinfo *list = nullptr;
    if (getaddrinfo(proxyHost, nullptr, nullptr, &list) != 0 || list == nullptr) {
      LogWrite("INFO_OXUPDATE : updater::start : can't resolve proxy:%s\n", proxyHost);
      return kNoRun;
    }
    if (list->ai_family != AF_INET) {
      LogWrite("INFO_OXUPDATE : updater::start : can't resolve proxy 2 :%s\n", proxyHost);
      freeaddrinfo(list);
      return kNoRun;
    }
    memset(&proxy, 0, sizeof(proxy));
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr, proxy.ipAddress,
              sizeof(proxy.ipAddress));
    freeaddrinfo(list);
    proxy.port = proxyPort;
    snprintf(proxy.hostName, 255, "%s", proxyHost);
    LogWrite("INFO_OXUPDATE : updater::start: proxy resolved : %s->%s:%d\n", proxyHost, proxy.ipAddress,
             proxy.port);
    viaProxy = &proxy;
  }
  client.setServer(QString::fromUtf8(host.data()), 443, viaProxy, true);
  client.enable();
  // A cancel that came while the client was being set up disabled it too late: it counts now.
  return stopRequested() ? kCancelled : 0;
}

int updater::Run::update() {
  LogWrite("INFO_OXUPDATE : updater::update\n");
  const std::string local = manifest();
  // A manifest left by an earlier run must never stand in for this run's.
  unlink(local.c_str());
  if (client.getFile(QString::fromStdString(serverPath + kManifestName), QString::fromStdString(local)) != 0)
    return stopRequested() ? kCancelled : -1;
  QString version;
  UpdateManifest files = parseFile(QString::fromStdString(local), version);
  if (stopRequested()) return kCancelled;
  int result = -1;
  // A manifest that cannot be read or lists no file describes no update: staging nothing
  // and calling it ready would hand over to an updater that was never staged.
  if (!files.empty()) {
    MakePath(downloads());
    for (int pass = 0; pass < kPasses; ++pass) {
      result = download(files);
      // A pass that says every file is staged is believed only once every file is checked
      // again: one entry must never undo another.
      if (result == 0 && !verify(files)) result = -1;
      if (result != -1) break;
    }
    RemoveDir(QString::fromStdString(downloads()));
  }
  if (result == kCancelled || stopRequested()) return kCancelled;
  LogWrite("INFO_OXUPDATE : updater::update %d end\n", result);
  return result;
}

bool updater::Run::verify(const UpdateManifest &files) {
  bool ok = true;
  for (const auto &[listed, digest] : files) {
    const std::string name = localName(listed);
    if (name.empty()) return false;
    const std::string installedDigest = getSha256(rootDirectory + "/" + name);
    const std::string stagedDigest = getSha256(staging() + name);
    if ((!installedDigest.empty() && installedDigest == digest) || (!stagedDigest.empty() && stagedDigest == digest))
      continue;
    LogWrite("ERROR_OXUPDATE : updater::update : File %s is not staged\n", name.c_str());
    ok = false;
  }
  return ok;
}

std::string updater::localName(const std::string &name) {
  if (name.empty() || name[0] == '/') return {};
  std::string local;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "..") return {};
    const bool last = slash == std::string::npos;
    if (!segment.empty() && segment != ".") {
      if (!local.empty()) local += '/';
      local += segment;
    } else if (last) {
      return {};  // a folder, not a file
    }
    if (last) return local;
    start = slash + 1;
  }
}

UpdateManifest updater::parseFile(const QString &pathText, QString &version) {
  std::string path = Utf8(pathText);
  LogWrite("INFO_OXUPDATE : updater::parseFile %s\n", path.c_str());
  UpdateManifest files;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 2) continue;
    if (fields[0] == "version")
      version = QString::fromStdString(Trim(fields[1]));
    else
      files[fields[0]] = Trim(fields[1]);
  }
  for (const auto &[name, digest] : files)
    LogWrite("INFO_OXUPDATE : updater::map[%s] = %s\n", name.c_str(), digest.c_str());
  return files;
}

std::string updater::getSha256(const std::string &path) {
  LogWrite("INFO_OXUPDATE : updater::getSha256\n");
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    LogWrite("INFO_OXUPDATE : updater::getSha256 : could not open file %s\n", path.c_str());
    return {};
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned char buffer[16384];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) EVP_DigestUpdate(ctx, buffer, n);
  bool readError = ferror(f) != 0;
  fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EVP_DigestFinal_ex(ctx, md, &mdLength);
  EVP_MD_CTX_free(ctx);
  // A file that cannot be read whole has no digest either.
  if (readError) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < mdLength; ++i) {
    text += kHex[md[i] >> 4];
    text += kHex[md[i] & 0xF];
  }
  return text;
}

int updater::Run::download(const UpdateManifest &files) {
  bool failed = false;
  for (const auto &[listed, digest] : files) {
    if (stopRequested()) return kCancelled;
    // A name that could leave the staging folder (or the bundle, for the installed copy)
    // fails without any fetch. The others are used without their empty and "." segments,
    // on the server too: one file, one path.
    const std::string name = localName(listed);
    if (name.empty()) {
      failed = true;
      continue;
    }
    const std::string installed = rootDirectory + "/" + name;
    const std::string staged = staging() + name;
    const std::string remote = serverPath + name;
    const std::string installedDigest = getSha256(installed);
    const std::string stagedDigest = getSha256(staged);
    MakePath(DirName(staged));
    // An empty digest means "no file": it never counts as a match, even against an empty
    // manifest digest.
    if ((!installedDigest.empty() && installedDigest == digest) || (!stagedDigest.empty() && stagedDigest == digest)) {
      LogWrite("INFO_OXUPDATE : updater::download:File %s or %s, already exist with a valid Sha256\n",
               installed.c_str(), staged.c_str());
      continue;
    }
    // The compressed copy gets a private name outside the staging folder: as "<staged>.gz"
    // it would overwrite the staged file of a listed "<name>.gz".
    std::string compressed = downloads() + "partXXXXXX";
    int fd = mkstemp(compressed.data());
    if (fd < 0) {
      LogWrite("ERROR_OXUPDATE : updater::Unzip : %s -> %s; \n", compressed.c_str(), staged.c_str());
      failed = true;
      continue;
    }
    close(fd);
    if (client.getFile(QString::fromStdString(remote + ".gz"), QString::fromStdString(compressed)) != 0) {
      LogWrite("ERROR_OXUPDATE : updater::Unzip : %s -> %s; \n", compressed.c_str(), staged.c_str());
      failed = true;
    }
    LogWrite("INFO_OXUPDATE : updater::Unzip : %s -> %s; \n", compressed.c_str(), staged.c_str());
    if (decompress_one_file(compressed.c_str(), staged.c_str()) != 0) {
      LogWrite("ERROR_OXUPDATE : updater::Unzip : %s -> %s; \n", compressed.c_str(), staged.c_str());
      failed = true;
    }
    unlink(compressed.c_str());
    const std::string computed = getSha256(staged);
    LogWrite("INFO_OXUPDATE : updater::TestDownloadFile, Serveur:%s(%s), Local:%s(%s)\n", remote.c_str(),
             digest.c_str(), staged.c_str(), computed.c_str());
    if (computed.empty() || computed != digest) {
      LogWrite("ERROR_OXUPDATE : updater::download : File %s is corrupted\n", remote.c_str());
      FILE *f = fopen(staged.c_str(), "wb");
      if (f) {
        fclose(f);
        unlink(staged.c_str());
      } else {
        LogWrite("ERROR_OXUPDATE : updater::cannot open corrupted file\n");
      }
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

int updater::RemoveDir(const QString &directory) {
  std::string dir = Utf8(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  char absolute[PATH_MAX];
  std::string shown = dir;
  if (dir[0] != '/' && getcwd(absolute, sizeof(absolute))) shown = std::string(absolute) + "/" + dir;
  LogWrite("INFO_OXUPDATE : RemoveDir:%s\n", shown.c_str());
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  // A link in place of the directory is removed as a link: its target stays.
  if (!S_ISDIR(st.st_mode)) return unlink(dir.c_str()) == 0 ? 0 : -1;
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  std::vector<std::string> entries;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name);
  }
  closedir(d);
  LogWrite("INFO_OXUPDATE : RemoveDir count :%d\n", static_cast<int>(entries.size()));
  bool failed = false;
  for (const auto &name : entries) {
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) {
      failed = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (RemoveDir(QString::fromStdString(path)) != 0) failed = true;
    } else if (unlink(path.c_str()) != 0) {
      failed = true;
    }
  }
  if (!entries.empty()) LogWrite("INFO_OXUPDATE : RemoveDir remove files complete\n");
  if (rmdir(dir.c_str()) != 0) failed = true;
  LogWrite("INFO_OXUPDATE : RemoveDir complete\n");
  return failed ? -1 : 0;
}

// The self-updater: fetches the update manifest, downloads every listed file gzip-compressed,
// unpacks it into the staging folder "temp/" of the bundle's resources and checks its
// SHA-256 digest. When every file is staged and correct it sets the exit code to 34 and posts
// MSG_AUTO_UPDATE_OK to gSM; the updater program started at exit installs the staged set.
// Nothing is installed here.
//
// Threads: start, stop and the destructor run on the message engine's thread; one update
// thread per run carries out the fetches (each blocking on the client's own request thread).
// A run is cancelled through a stop flag read at its check points (before every file of a
// pass, before and after the passes), never by cancelling the thread.
#pragma once

#include <pthread.h>

#include <QObject>
#include <QString>
#include <atomic>
#include <string>
#include <unordered_map>

#include "oxtools/httpGet.h"

// Expected digests by file name, as the manifest lists them.
using UpdateManifest = std::unordered_map<std::string, std::string>;

class updater : public QObject {
 public:
  // `exitCode` is the process exit code (TriskCloseError); `rootDirectory` the bundle root.
  updater(std::atomic<int> *exitCode, QString rootDirectory);
  ~updater() override;
  updater(const updater &) = delete;
  updater &operator=(const updater &) = delete;

  // Begins a run for the update URL ("https://host/path/"): stops a previous run, clears a
  // previous ready state (34 back to 66), empties the staging folder and starts the update
  // thread. Always port 443 over TLS, whatever the scheme says.
  void start(QString url);
  // Ends the current run (if any) at its next check point and joins its thread.
  void stop();
  // True while the thread of the current run has not returned yet.
  bool isRunning() const { return threadStarted && !threadDone.load(); }

  // Removes a directory tree; links are removed as links, never followed. 0 when the
  // directory (or nothing, when it did not exist) was removed with every file in it.
  static int RemoveDir(const QString &directory);

  // Reads a manifest; `version` receives the "version" line's value.
  static UpdateManifest parseFile(const QString &path, QString &version);
  // True for a name that stays inside the folder it is joined to: relative, no empty, "."
  // or ".." segment.
  static bool isSafeName(const std::string &name);
  // Lower-case hexadecimal SHA-256 of a file; empty when it cannot be opened.
  static std::string getSha256(const std::string &path);

  static void *threadLoop(void *self);
  // One run: 0 success, -1 failure, kCancelled when stopped at a check point.
  int update();
  // One pass over the manifest: 0 when every file is staged and correct, -1 otherwise,
  // kCancelled when stopped.
  int download(const UpdateManifest &files, const std::string &stagingFolder);

  static constexpr int kCancelled = -100;
  static constexpr int kPasses = 3;

  // Paths below the bundle root.
  std::string stagingFolder() const;
  std::string manifestPath() const;

 private:
  bool stopRequested() const { return stopFlag.load(); }

  httpGet client;
  std::string rootDirectory;
  std::atomic<int> *exitCode;
  bool threadStarted = false;
  pthread_t thread{};
  std::string serverPath;
  // The client keeps a pointer to it for the whole run.
  ServerDetails_t proxy{};
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> threadDone{true};
};

// URL rewrite gSM applies before start: every "http:" becomes "https:" (case-sensitive).
QString updater_ForceHttps(const QString &url);

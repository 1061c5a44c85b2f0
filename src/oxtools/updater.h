// The self-updater: fetches the update manifest, downloads every listed file gzip-compressed,
// unpacks it into the staging folder "temp/" of the bundle's resources and checks its
// SHA-256 digest. When every file is staged and correct it sets the exit code to 34 and posts
// MSG_AUTO_UPDATE_OK to gSM; the updater program started at exit installs the staged set.
// Nothing is installed here.
//
// Threads: start, stop and the destructor run on the message engine's thread and never wait
// on a run: start cancels a run in progress (stop flag, and its transfer is cut off) and
// leaves the new run to the update thread, which prepares it (staging folder, name
// resolution) once the cancelled one has ended. stop waits a bounded time. Everything a run
// uses lives in a record shared with its thread, so a thread still ending after the bounded
// wait never outlives what it uses.
#pragma once

#include <pthread.h>

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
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

  // Begins a run for the update URL ("https://host/path/"): clears a previous ready state
  // (34 back to 66) at once, cancels a run in progress and hands the URL to the update
  // thread, which empties the staging folder and runs it. Always port 443 over TLS, whatever
  // the scheme says.
  void start(QString url);
  // Cancels the current run (if any) and waits for its thread at most kStopWait.
  void stop();
  // True while the update thread has not finished (a run in progress or about to start).
  bool isRunning() const;

  // Removes a directory tree; links are removed as links, never followed. 0 when the
  // directory (or nothing, when it did not exist) was removed with every file in it.
  static int RemoveDir(const QString &directory);

  // Reads a manifest; `version` receives the "version" line's value.
  static UpdateManifest parseFile(const QString &path, QString &version);
  // The name of a manifest entry as a path below the folder it is joined to, without its
  // empty and "." segments ("./a", "a//b" -> "a", "a/b"); empty for a name that could leave
  // that folder (absolute, or with a ".." segment) or that names no file ("a/", ".").
  static std::string localName(const std::string &name);
  // Lower-case hexadecimal SHA-256 of a file; empty when it cannot be opened.
  static std::string getSha256(const std::string &path);

  static constexpr int kCancelled = -100;
  static constexpr int kPasses = 3;
  static constexpr std::chrono::milliseconds kStopWait{3000};

  // Paths below the bundle root.
  std::string stagingFolder() const;
  std::string manifestPath() const;
  // Where the compressed files are downloaded, under private names: outside the staging
  // folder, so no listed name can meet them.
  std::string downloadFolder() const;

  struct Run;  // what a run uses, shared with the update thread

 private:
  std::shared_ptr<Run> run;
  bool threadStarted = false;  // created and not joined yet
  pthread_t thread{};
};

// URL rewrite gSM applies before start: every "http:" becomes "https:" (case-sensitive).
QString updater_ForceHttps(const QString &url);

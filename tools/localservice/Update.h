// Update content of the local service: the manifest "Configuration/UpdateVersion2.txt" and
// every listed file as "<name>.gz", served over HTTPS below a path prefix from a folder that
// the caller (a test, the demo) prepares.
//
// The manifest is built when the site is made (or rebuilt): one "version<TAB><version>" line,
// then "<name><TAB><sha256>" per regular file of the folder, names relative to it with "/".
// Files are compressed when asked for, from what the folder holds at that moment, so a file
// changed or removed after the manifest was built is served changed (digest mismatch) or
// not at all (404). Fetches show in the service's transcript (FetchCount).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "localservice/Service.h"

namespace localservice {

struct UpdateSiteConfig {
  std::string folder;              // files of the new version
  std::string version = "1";
  std::string prefix = "update/";  // request path below which the site answers
};

class UpdateSite {
 public:
  explicit UpdateSite(UpdateSiteConfig config);

  // Serves the site on `service` (the site must outlive the service's use of it: the
  // service keeps a shared reference).
  static std::shared_ptr<UpdateSite> ServeOn(LocalService &service, UpdateSiteConfig config);

  const UpdateSiteConfig &Config() const { return config_; }
  // The manifest served now.
  std::string Manifest() const;
  // Reads the folder again for the built manifest.
  void Rebuild();
  // Serves `text` as the manifest instead of the built one (empty: back to the built one).
  void SetManifest(std::string text);
  // Serves only the first `bytes` of "<name>.gz" (a cut-short download).
  void CutGzip(const std::string &name, size_t bytes);
  // Answers the next `count` requests for "<name>.gz" with 503.
  void FailNextFetches(const std::string &name, int count);

  // The HTTPS answer for `path` (without its leading "/"); false when it is not the site's.
  bool Answer(const std::string &path, HttpAnswer *answer);

 private:
  UpdateSiteConfig config_;
  mutable std::mutex mu_;
  std::string built_;     // guarded by mu_
  std::string override_;  // guarded by mu_
  std::map<std::string, size_t> cuts_;
  std::map<std::string, int> failures_;
};

// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(const std::string &bytes);
// gzip (RFC 1952) of bytes.
std::string GzipBytes(const std::string &bytes);
// Number of GET requests for `path` (without its leading "/") in a transcript.
int FetchCount(const Transcript &transcript, const std::string &path);

}  // namespace localservice

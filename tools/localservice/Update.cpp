/*
 * Answers HTTP requests for an update folder: a text manifest of digests, and single files
 * compressed at request time. The constructor runs Rebuild, so a manifest exists before ServeOn
 * hands the site to the service as a handler. Requests then go through Answer, which picks the
 * manifest or a file and applies the failures and cuts set by the caller. The mutex covers the
 * manifest texts and those settings, and is not held while files are read, hashed or compressed.
 */
#include "localservice/Update.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace localservice {

namespace fs = std::filesystem;

namespace {

constexpr const char *kManifestPath = "Configuration/UpdateVersion2.txt";

// False means the file could not be opened; an empty file gives true and an empty string.
bool ReadWhole(const fs::path &p, std::string *out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// The error_code overloads make a missing folder or a failed step end the walk instead of
// throwing, which leaves the manifest with the names found so far.
std::string BuildManifest(const UpdateSiteConfig &config) {
  std::set<std::string> names;  // sorted, so the manifest is stable
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(config.folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) names.insert(fs::relative(it->path(), config.folder).generic_string());
  }
  std::string text = "version\t" + config.version + "\r\n";
  for (const auto &name : names) {
    std::string bytes;
    // The digest covers the plain bytes, not the .gz that is served, so it has to be compared
    // after inflating. A file that cannot be opened gets no line.
    if (ReadWhole(fs::path(config.folder) / name, &bytes)) text += name + "\t" + Sha256Hex(bytes) + "\r\n";
  }
  return text;
}

}  // namespace

std::string Sha256Hex(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: 0xAF becomes "af", and the 32 digest bytes become 64 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string GzipBytes(const std::string &bytes) {
  z_stream s{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflate is called once with Z_FINISH, so the output must fit in one go; deflateBound gives the
  // worst case for this stream.
  std::string out(deflateBound(&s, static_cast<uLong>(bytes.size())) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  // Empty means failure: even empty input compresses to a gzip header and trailer.
  return rc == Z_STREAM_END ? out : std::string();
}

int FetchCount(const Transcript &transcript, const std::string &path) {
  int count = 0;
  for (const auto &e : transcript) {
    if (e.type != EventType::HttpRequest) continue;
    // Two forms are compared so that `path` may come with or without its leading "/". The whole
    // line must match, so a query string or another HTTP version is not counted.
    if (e.text == "GET /" + path + " HTTP/1.1" || e.text == "GET " + path + " HTTP/1.1") ++count;
  }
  return count;
}

UpdateSite::UpdateSite(UpdateSiteConfig config) : config_(std::move(config)) { Rebuild(); }

std::shared_ptr<UpdateSite> UpdateSite::ServeOn(LocalService &service, UpdateSiteConfig config) {
  auto site = std::make_shared<UpdateSite>(std::move(config));
  // The lambda holds its own shared reference; the returned one lets the caller change the site
  // while it is being served.
  service.AddHttpHandler([site](const std::string &path, HttpAnswer *answer) { return site->Answer(path, answer); });
  return site;
}

std::string UpdateSite::Manifest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return override_.empty() ? built_ : override_;
}

void UpdateSite::Rebuild() {
  // Built before taking the lock, so requests get the old manifest meanwhile instead of waiting
  // for the hashing. An override stays in force.
  std::string text = BuildManifest(config_);
  std::lock_guard<std::mutex> lock(mu_);
  built_ = std::move(text);
}

void UpdateSite::SetManifest(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(text);
}

void UpdateSite::CutGzip(const std::string &name, size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by the name without ".gz". The cut stays for later requests too, until another value
  // replaces it.
  cuts_[name] = bytes;
}

void UpdateSite::FailNextFetches(const std::string &name, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces what was left of an earlier count; zero ends the failures.
  failures_[name] = count;
}

bool UpdateSite::Answer(const std::string &path, HttpAnswer *answer) {
  if (path.compare(0, config_.prefix.size(), config_.prefix) != 0) return false;
  const std::string rest = path.substr(config_.prefix.size());
  if (rest == kManifestPath) {
    answer->type = "text/plain";
    // Manifest locks mu_ itself, so this call must stay outside the locked block below.
    answer->body = Manifest();
    return true;
  }
  const std::string suffix = ".gz";
  // "<=" also turns away a bare ".gz", whose name would be empty.
  if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string name = rest.substr(0, rest.size() - suffix.size());
  size_t cut = std::string::npos;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto f = failures_.find(name);
    // Checked before the file is looked up, so a name absent from the folder gets its 503s as
    // well. Counting down under the lock keeps two requests from using up the same failure.
    if (f != failures_.end() && f->second > 0) {
      --f->second;
      answer->status = "503 Service Unavailable";
      answer->type = "text/plain";
      answer->body = "unavailable\n";
      return true;
    }
    auto c = cuts_.find(name);
    if (c != cuts_.end()) cut = c->second;
  }
  // Only names inside the folder are served, whatever the request says.
  const fs::path folder = fs::weakly_canonical(config_.folder);
  // Resolves ".." and symbolic links, and accepts a path that does not exist. The folder went
  // through the same call, so the two compare as like with like.
  const fs::path file = fs::weakly_canonical(folder / name);
  // The closing "/" matters: without it, folder "/srv/up" would also match "/srv/up2/x".
  const std::string f = file.string(), base = folder.string() + "/";
  std::string bytes;
  if (f.compare(0, base.size(), base) != 0 || !fs::is_regular_file(file) || !ReadWhole(file, &bytes)) return false;
  answer->body = GzipBytes(bytes);
  // The cut applies to the compressed bytes, so the client receives a gzip stream that breaks off
  // before its end.
  if (cut < answer->body.size()) answer->body.resize(cut);
  return true;
}

}  // namespace localservice

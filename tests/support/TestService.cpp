/*
 * Builds service configurations, starts the service from them and hands its server list and CA to
 * clients. EngineConfig or ProgramConfig gives the base, ServeOn may then override its addresses,
 * and a start call uses the result. The list travels through one global string: StartForEngine or
 * ServeServerListFrom fills it and ServerListFromService copies it out, so one of those two has to
 * run before the engine asks. The CA travels through the process environment, where a later start
 * replaces the earlier value.
 */
#include "TestService.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "localservice/Jwt.h"
#include "plv_deployment.h"

namespace testservice {
namespace {

// Read by the engine's thread, written only before the engine starts.
std::string g_listDocument;

// Unix seconds: a token made at 1000 expires at 1300, so make it shortly before use.
int64_t FiveMinutesOn() { return static_cast<int64_t>(std::time(nullptr)) + 300; }

}  // namespace

std::string EngineToken(const std::string &secret, const std::string &uid) {
  localservice::TokenClaims c;
  c.uid = uid;
  c.typ = "int";
  c.withCor = true;
  c.cor = 1;
  c.exp = FiveMinutesOn();
  return localservice::MakeToken(secret, c);
}

std::string PageToken(const std::string &secret, const std::string &uid) {
  localservice::TokenClaims c;
  c.uid = uid;
  c.exp = FiveMinutesOn();
  return localservice::MakeToken(secret, c);
}

void UseDeploymentScrambler(localservice::ServiceConfig &c) {
  c.scrambler.mix = PLV_MODP_MIXING_CONSTANT;
  c.scrambler.mask128[0] = PLV_MODP_FEEDBACK_MASK0;
  c.scrambler.mask128[1] = PLV_MODP_FEEDBACK_MASK1;
  c.scrambler.mask128[2] = PLV_MODP_FEEDBACK_MASK2;
  c.scrambler.mask128[3] = PLV_MODP_FEEDBACK_MASK3;
  c.scrambler.mask32 = PLV_MODP_FEEDBACK_MASK32;
}

localservice::ServiceConfig EngineConfig(const std::string &folder, const std::string &secret) {
  localservice::ServiceConfig c;
  c.certFolder = folder;
  c.bindAddresses = {"127.0.0.1"};
  c.httpsPort = 0;
  c.withAlternate = false;
  // Indexing the first platform relies on a fresh ServiceConfig already holding one.
  c.platforms[0].withPort2 = false;
  c.platforms[0].withPort3 = false;
  c.jwtSecret = secret;
  UseDeploymentScrambler(c);
  return c;
}

void ServeOn(localservice::ServiceConfig &c, const std::string &address, const std::string &relay) {
  c.bindAddresses = {address};
  c.advertisedHost = address;
  c.certificateNames = {address};
  c.relayAddress = relay;
}

localservice::ServiceConfig ProgramConfig(const std::string &folder, const std::string &secret) {
  localservice::ServiceConfig c;
  c.certFolder = folder;
  std::filesystem::create_directories(folder);
  c.httpsPort = 443;
  c.jwtSecret = secret;
  UseDeploymentScrambler(c);
  return c;
}

std::unique_ptr<localservice::LocalService> Start(const localservice::ServiceConfig &c, std::string *error) {
  std::unique_ptr<localservice::LocalService> service = localservice::LocalService::Start(c, error);
  // The client trusts the service's CA through OpenSSL's own configuration.
  if (service) setenv("SSL_CERT_FILE", service->CaFile().c_str(), 1);
  return service;
}

std::unique_ptr<localservice::LocalService> StartForEngine(const localservice::ServiceConfig &c,
                                                           std::string *error) {
  std::unique_ptr<localservice::LocalService> service = Start(c, error);
  // Copied before the caller gets the service back, since the string has no lock; after a failed
  // start the previous list stays.
  if (service) g_listDocument = service->ServerListDocument();
  return service;
}

int ServerListFromService(char **text, int) {
  // Returns 0 either way; with a non-null pointer the receiver gets its own malloc'd copy,
  // independent of later changes to the global.
  if (!text) return 0;
  *text = strdup(g_listDocument.c_str());
  return 0;
}

void WriteWhole(const std::string &path, const std::string &text) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(path + ".tmp") << text;
  std::filesystem::rename(path + ".tmp", path);
}

void ServeServerListFrom(const std::string &path) {
  std::ifstream in(path);
  // Copies raw bytes, whitespace included; a file that cannot be opened leaves the list empty.
  g_listDocument.assign(std::istreambuf_iterator<char>(in), {});
}

bool HttpsSites::Start(const std::vector<std::string> &addresses, int httpsPort, std::string *error) {
  // A repeated start first drops the earlier service and folder, whose path would otherwise be
  // overwritten below.
  Stop();
  char tmpl[] = "/tmp/plv-https-ca-XXXXXX";
  if (!mkdtemp(tmpl)) {
    if (error) *error = std::string("no folder for the certificates: ") + std::strerror(errno);
    return false;
  }
  // Kept before the service starts, so Stop or the destructor also removes the folder after a
  // failed start.
  folder_ = tmpl;
  localservice::ServiceConfig c;
  c.certFolder = folder_;
  c.bindAddresses = addresses;
  c.httpsPort = httpsPort;
  c.withAlternate = false;
  c.platforms.clear();
  std::string why;
  service_ = localservice::LocalService::Start(std::move(c), &why);
  if (!service_) {
    if (error) *error = why;
    return false;
  }
  setenv("SSL_CERT_FILE", service_->CaFile().c_str(), 1);
  // An empty folder in place of the system's: no other root is trusted.
  const std::string emptyDir = folder_ + "/no-system-roots";
  mkdir(emptyDir.c_str(), 0700);
  setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
  return true;
}

void HttpsSites::Stop() {
  // The service ends before its certificate folder goes; a second call finds both empty and does
  // nothing.
  service_.reset();
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
  folder_.clear();
}

}  // namespace testservice

// The local service as the tests start it, and what a client needs from it: tokens signed
// with its secret, its server list, OpenSSL's trust in its CA.
//
// An engine in this process:
//
//   localservice::ServiceConfig c = testservice::EngineConfig(folder, kSecret);
//   testservice::ServeOn(c, "127.0.0.1", "127.0.0.2");  // optional
//   service_ = testservice::StartForEngine(c, &error);
//   VUDA_Init(..., testservice::ServerListFromService);
//   VUDA_RegisterJWT(testservice::EngineToken(kSecret, "alice").c_str());
//
// A peer process gets the list through a file: WriteWhole, then ServeServerListFrom.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "localservice/Service.h"

namespace testservice {

// An internal user's token as the engine presents it (core platform 1), valid five minutes.
std::string EngineToken(const std::string &secret, const std::string &uid);
// A token as a page registers it: the user and an expiry five minutes on.
std::string PageToken(const std::string &secret, const std::string &uid);

// The service scrambles with this deployment's constants, as its clients do.
void UseDeploymentScrambler(localservice::ServiceConfig &c);

// For engines in this process: one platform on free ports of 127.0.0.1, no alternate
// listener, certificates in `folder`.
localservice::ServiceConfig EngineConfig(const std::string &folder, const std::string &secret);
// Every listener and the server list on `address`, its certificate naming it; the relay on `relay`.
void ServeOn(localservice::ServiceConfig &c, const std::string &address, const std::string &relay);

// For programs in a network namespace of their own: the HTTPS port the deployment uses,
// certificates in `folder` (made when missing).
localservice::ServiceConfig ProgramConfig(const std::string &folder, const std::string &secret);

// Starts the service and has OpenSSL trust its CA (SSL_CERT_FILE); null, with `error` set,
// when it did not start.
std::unique_ptr<localservice::LocalService> Start(const localservice::ServiceConfig &c, std::string *error);
// Start, then ServerListFromService hands over the service's server list.
std::unique_ptr<localservice::LocalService> StartForEngine(const localservice::ServiceConfig &c,
                                                           std::string *error);

// The engine's server-list callback (VUDA_Init's last argument): a copy of the list served.
int ServerListFromService(char **text, int);
// A file for another process written whole: it appears under `path` with all of `text`,
// so a reader that waits for it never reads half of it.
void WriteWhole(const std::string &path, const std::string &text);
// The server list read back in a peer process into what ServerListFromService hands over.
void ServeServerListFrom(const std::string &path);

// An HTTPS-only service for a test program's sites (no platforms, no alternate listener),
// its certificates in a fresh folder, and OpenSSL trusting its CA alone (no system roots).
// Start it before any client thread exists: it sets the process's environment.
class HttpsSites {
 public:
  ~HttpsSites() { Stop(); }
  // On `addresses` and `httpsPort` (0: a free port); false, with `error` set, when it did not start.
  bool Start(const std::vector<std::string> &addresses, int httpsPort, std::string *error);
  // Stops the service and removes its folder.
  void Stop();
  localservice::LocalService *service() const { return service_.get(); }

 private:
  std::string folder_;
  std::unique_ptr<localservice::LocalService> service_;
};

}  // namespace testservice

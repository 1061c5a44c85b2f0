// HTTP and HTTPS client of the application side.
//
// One object talks to one server over one kept-alive connection and owns one engine thread
// that serves a first-in first-out queue of requests one after the other. Asynchronous
// operations queue a request and report its end through a callback or a semaphore; the
// synchronous wrappers queue and block until it has ended. Port 443, a server set with
// `tls` or an https redirection means TLS, checked against the built-in root plus the system roots.
//
// Threads: any thread queues requests and calls the settings; the engine thread runs every
// exchange and calls every callback and the error handler. A callback must not call a
// synchronous operation of its own object.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <QString>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "platform/Semaphore.h"

// A proxy endpoint handed to setServer; callers fill it.
struct ServerDetails_t {
  char ipAddress[256];  // dotted IPv4 text, NUL-terminated
  int port;
  char hostName[256];  // not read by the client
};

// Completion callback, called once per request on the engine thread:
//   failure:                  (arg, nullptr, result)
//   success into a file:      (arg, (unsigned char*)1, bytes written)
//   success into memory:      (arg, data, size); client-allocated memory is the callee's (free)
// The return value is ignored.
typedef int (*httpCallback_t)(void *arg, unsigned char *data, unsigned int size);

// Connection error handler: -2 when no socket can be created, -1 when the connection or
// its TLS set-up fails. Called on the engine thread.
typedef void (*httpErrorHandler_t)(void *arg, int code);

// Largest body a request reads into memory the client allocates, unless setMemoryLimit
// says otherwise.
constexpr unsigned int kHttpDefaultMemoryLimit = 64u << 20;

// One queued request (copied in and out of the queue).
struct stackElement_t {
  int kind = 0;             // 0 GET, 1 form POST, 2 multipart POST, 3 form POST + header, 4 binary POST
  std::string url;          // path without its leading "/"
  std::string param;        // form body (1, 3) or part name (2)
  std::string extraHeader;  // header lines joined by CR LF, no final CR LF
  std::string localFile;    // response file (0) or part file name (2)
  unsigned char *buffer = nullptr;  // response memory (null: client allocates) or part content (2)
  unsigned int bufferSize = 0;      // capacity, kClientMemory, bytes written or part size
  unsigned char *body = nullptr;    // kind 4 body, the caller's until the callback
  unsigned int bodySize = 0;
  platform::Semaphore *doneSemaphore = nullptr;
  int *result = nullptr;
  httpCallback_t callback = nullptr;
  void *callbackArg = nullptr;
  unsigned int memoryLimit = kHttpDefaultMemoryLimit;  // bound of a body in client memory
};

class httpGet {
 public:
  static constexpr unsigned int kClientMemory = 0xFFFFFFFFu;
  static constexpr int kLineBufferSize = 8192;

  httpGet();
  ~httpGet();
  httpGet(const httpGet &) = delete;
  httpGet &operator=(const httpGet &) = delete;

  // Settings and control.
  // tls: TLS whatever the port (an https URL); without it only port 443 uses TLS.
  int setServer(QString host, int port, ServerDetails_t *proxy, bool tls = false);
  void enable();
  void disable();
  // disable, and the transfer in progress is cut off (its socket shut down) instead of
  // being served to its end; it fails. enable undoes it.
  void cancel();
  int waitforcompletion();
  void setErrorHandler(httpErrorHandler_t handler, void *arg);
  int probeServer();
  int cleanupSSL();
  // Bound of the bodies read into memory the client allocates, for requests queued from now
  // on; a larger body fails its request.
  void setMemoryLimit(unsigned int bytes) { memoryLimit = bytes; }
  static void splitURL(char *url, char *host, char *path);
  // Why the last request failed, for the caller's own report, read once a synchronous
  // operation has returned: the status line's code when the server answered one (0 when it
  // did not), and the certificate check's error when the TLS handshake refused the server
  // (X509_V_OK when it did not).
  int lastStatus() const { return lastStatusCode.load(); }
  long lastVerifyError() const { return lastVerifyResult.load(); }

  // Asynchronous operations.
  void addFile(QString url, QString localFile, platform::Semaphore *doneSemaphore, int *result);
  void addFile(QString url, unsigned char *buffer, unsigned capacity, platform::Semaphore *doneSemaphore,
               int *result);
  void addFile(QString url, httpCallback_t cb, void *arg);
  void addFile(QString url, QString localFile, httpCallback_t cb, void *arg);
  void addFileAuthenticated(QString url, httpCallback_t cb, void *arg, QString extraHeader);
  int putFile(QString url, QString param, httpCallback_t cb, void *arg);
  int putFileMultiForm(QString url, QString name, QString fileName, unsigned char *data, unsigned size,
                       httpCallback_t cb, void *arg);
  int postBinary(QString url, unsigned char *data, unsigned size, QString extraHeader, httpCallback_t cb,
                 void *arg);

  // Synchronous operations.
  int getFile(QString url, QString localFile);
  int getFile(QString url, unsigned char *buffer, unsigned capacity);
  int getFile(QString url, unsigned char **data, unsigned *size);
  int getFileAuthenticated(QString url, unsigned char **data, unsigned *size, QString extraHeader);
  int putFile(QString url, QString param, unsigned char *answer, unsigned capacity);
  int putFileAuthenticated(QString url, QString param, unsigned char *answer, unsigned capacity,
                           QString extraHeader);

  // TLS name check: 0 when the certificate name matches the host name, -1 otherwise.
  static int compare_cert_names(ASN1_STRING *certName, const char *host);
  static int verify_callback(int preverifyOk, X509_STORE_CTX *store);

 private:
  friend struct httpGetTestPeer;  // drives one exchange over a given socket (tests, fuzzing)

  // Head flags of a 200/201 answer.
  struct ResponseHead {
    bool keepAlive = true;
    long long contentLength = -1;
    bool text = false;
    bool proxyAutoconfig = false;
    bool chunked = false;
  };
  // Where the current connection goes (the configured server or a redirection target).
  struct Endpoint {
    std::string hostName;    // name checked in the certificate and sent for SNI
    std::string hostHeader;  // Host value
    int port = 0;
    bool tls = false;
    std::string path;  // path of the request being served, for relative redirections
  };

  static void *httpGetThreadStart(void *self);
  void httpEngine();
  void endRequest(stackElement_t &r, int result);
  void finishRequest(stackElement_t &r, int result);
  bool queueRequest(stackElement_t &r, bool takeIdleSignals);
  void takeIdleSignals();
  int connectServer();

  // Exchange.
  int download(stackElement_t &r);
  int writeRequest(stackElement_t &r);
  int exchange(stackElement_t &r);
  int reconnect();
  int redirect(int status, int &redirections);
  int challenge(const char *field);
  int readHead(ResponseHead &head);
  int readBody(stackElement_t &r, const ResponseHead &head);
  int readChunkedToFile(FILE *f, stackElement_t &r);
  int readChunkedToMemory(stackElement_t &r, bool &complete);
  int readTextToFile(FILE *f);
  int readTextToMemory(stackElement_t &r, const ResponseHead &head, bool &complete);
  int readFixedToFile(FILE *f, stackElement_t &r, unsigned int length);
  int readFixedToMemory(stackElement_t &r, unsigned int length, bool &complete);
  int readChunkSize(unsigned int &size);
  void readChunkEnd();

  // Socket level.
  int sendf(const std::string &wire, const std::string &logText);
  int sendbinary(const unsigned char *data, unsigned size);
  int line_input(char *buf, int size);
  int recvSome(void *buf, int n);
  void flushsocket(unsigned n);
  void closeConnection();
  void setSocket(int fd);
  static int expect(const char *line, const char *literal);
  static int connectSocket(const sockaddr_storage &addr, bool withTimeout);
  static int NTLM_auth() { return -1; }
  static int Negotiate_auth() { return -1; }

  // TLS.
  int startSSLhandshake();
  void handlesslerror(int ret);

  pthread_t thread{};
  int sock = -1;  // written on the engine thread under socketLock; cancel reads it there
  std::mutex socketLock;
  bool cancelled = false;  // guarded by socketLock
  bool connectionServed = false;  // the open connection has carried an answer (engine thread)
  std::deque<stackElement_t> requestQueue;
  std::string host;
  std::string hostHeader;
  int port = 0;
  bool tlsRequired = false;  // the server was set with `tls`
  sockaddr_storage serverAddress{};
  std::atomic<bool> enabled{false};
  std::atomic<bool> running{true};
  std::atomic<int> lastResult{0};
  std::atomic<int> lastStatusCode{0};
  std::atomic<long> lastVerifyResult{0};  // X509_V_OK
  std::atomic<unsigned int> memoryLimit{kHttpDefaultMemoryLimit};
  char lineBuffer[kLineBufferSize];
  platform::Semaphore workSemaphore{0};
  platform::Semaphore idleSemaphore{0};
  std::mutex lockSemaphore;
  httpErrorHandler_t errorHandler = nullptr;
  void *errorHandlerArg = nullptr;
  ServerDetails_t *proxy = nullptr;
  SSL_CTX *sslContext = nullptr;
  SSL *ssl = nullptr;
  Endpoint current;  // endpoint of the open connection (engine thread only)
  bool threadStarted = false;
};

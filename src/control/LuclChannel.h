// The control channel: framed commands from the page on one file descriptor, framed JSON
// answers on another (the kept duplicate of the original standard output).
//
// Frame, both directions: length, then exactly that many body bytes.
//   extensionprotocol == 204: length = 4-byte signed count, native byte order
//   any other value:          length = 5 ASCII decimal digits ("%05u" on output)
// Incoming body: a JSON string literal ("...", with \\ and \" undone) or bare XML.
// Outgoing body: {"text":"<escaped XML>"}.
#pragma once

#include <pthread.h>

#include <atomic>

#include "control/LuclRecord.h"

constexpr int kLuclFourByteFraming = 204;
constexpr int kLuclBodyMax = 16383;  // longest incoming body
// Answers wait for the page in a queue of their own (the engine thread never blocks on the
// page); a page that lets more than this pile up has stopped reading, and its session ends.
constexpr size_t kLuclAnswerQueueFrames = 65536;
constexpr size_t kLuclAnswerQueueBytes = 8 * 1024 * 1024;

extern std::atomic<int> extensionprotocol;

struct luclServerContext_t {
  std::atomic<int> verified;  // 0 -> 1 once the page was told the registration succeeded
  std::atomic<int> stop;      // asks the reader thread to end
  pthread_t thread;
  int wakeFd[2];  // stop writes here so a reader blocked on input ends at once
  pthread_t writer;  // "luclwriter": writes the queued answers to the page
};

// Null while the channel is not running.
extern std::atomic<luclServerContext_t *> ServerContext;

// Starts the reader thread; 0, or -1 when the channel's state cannot be set up.
int websocketServerStartThread();
// Stops and joins the reader thread (never from the reader itself), then the writer once it
// has written what was queued (given up when the page reads nothing for a second); 0. Any
// thread may stop the channel while another sends: a send after the stop writes nothing.
int websocketServerStopThread();
// Renders one status and writes it to the page; a "verifieduser" ok opens the gate first.
void websocketSendStatus(msg_Lucl_t *status);
// Wraps, frames and queues one XML answer for the writer; nothing while the channel is not
// running. Never blocks on the page: when the queue is full the session ends.
void sendanswer(const char *xml);
void setextensionprotocol(int value);
// The reader thread's body (argument: the luclServerContext_t); returns null.
void *websocketServer(void *context);

// Wiring, set before the channel starts. Defaults: input 0 and output 1; start-up points
// the output at the kept duplicate of the original standard output.
void websocketSetChannelFds(int inputFd, int outputFd);

// How the channel posts to the state machines (dest id, message number, payload, length);
// the message engine's Oxbo_SendMessage unless replaced (tests record instead).
using luclPostFn = int (*)(int dest, int message, const void *payload, int length);
void websocketSetPoster(luclPostFn post);

// The escaped form of an answer text inside the JSON string.
size_t lucl_JsonEscapedLength(const char *text);
void lucl_JsonEscapeAppend(const char *text, char *out);

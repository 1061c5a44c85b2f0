// LuclSM's call commands and the settings rows that drive other modules: the engine calls
// they make (through a table tests replace) and the picture downloads of "loadurl",
// "saveurl" and "seticon", which run on a thread of their own so the engine thread never
// waits for a server.
#pragma once

#include <cstddef>
#include <string>

// Engine calls of the call and settings rows. The default table calls the engine API; an
// entry left null is skipped (and answers -1 where a result is read).
struct LuclCall_Engine {
  int (*callCreate)(int type, const char *uid);
  int (*sendInband)(const char *text, int length);
  int (*requestVideoRestart)();
  int (*enableLocalICE)(int on);
  int (*enableRelay)(int on);
  int (*setDeadPartyTimeout)(int seconds);
  int (*setPassiveStreamDivider)(int divider);
  int (*setPeripheralDetails)(const char *capture, const char *playback, const char *camera);
  // Audio level, video send level and video receive level of the call; non-zero without one.
  int (*getAudioVideoLevels)(int *a, int *b, int *c);
};
const LuclCall_Engine &LuclCall_EngineApi();
// Replaces the table (tests); null puts the engine API back.
void LuclCall_SetEngine(const LuclCall_Engine *engine);
const LuclCall_Engine *LuclCall_Engine_Current();

// A picture URL of the page, ready for the HTTP client.
struct LuclUrl {
  std::string host;
  int port = 0;
  bool tls = false;       // the scheme is https
  std::string path;       // without its leading "/", the query kept
};
// "http" is put in front of a URL without a scheme. False when no host can be read.
bool LuclSM_ParseDownloadUrl(const char *url, LuclUrl &out);

// Writes a "saveurl" picture below `base` (the Pictures folder, without its final "/"):
// `name` split at its last "/" into folders (created) and a file name; "<file>.jpg", then
// "<file>-2.jpg"...; without a file name "Share1.jpg", "Share2.jpg"... Returns the file's
// path, or empty when the name would leave the folder (a "." or ".." step, a link on the
// way) or nothing could be written.
std::string LuclSM_SaveUrl(const std::string &base, const char *name, const unsigned char *data, size_t size);

// The download thread ("LuclDownload"): started with the first download, stopped and joined
// at the program's close once the engine thread has stopped (and by LuclSM's destructor).
// The fetch in progress is cancelled; jobs still queued are dropped with their bytes.
void LuclSM_StopDownloads();
// Tests: waits until every queued download has ended.
void LuclSM_WaitDownloadsIdle();

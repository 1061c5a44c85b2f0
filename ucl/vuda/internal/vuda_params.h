// The engine's connection record (VudaParams) and the registration flags the identity token
// sets. VUDA_ResetConnectionLogs clears VudaParams; the media-log header reads it.
// The state machine's own record holds the token flags (SM_TokenFlags_t) by value.
#pragma once

#include <cstdint>

constexpr int VUDA_TEXT_LEN = 128;       // user id, claim texts, detail texts (characters)
constexpr int VUDA_TOKEN_MAX = 3072;     // registration token (characters)
constexpr int VUDA_LONGTEXT_LEN = 384;   // server-list override, bundle id
constexpr int VUDA_LANGUAGE_LEN = 15;
constexpr uint32_t VUDA_DEFAULT_CAPABILITIES = 0x1B0D;

// User types from the token's typ claim.
enum VUDA_UserType_t : int32_t {
  VUDA_USERTYPE_INTERNAL = 0,  // "int"
  VUDA_USERTYPE_EXTERNAL = 1,  // "acd", "ext"
  VUDA_USERTYPE_TEST = 0x66,   // "test"
};

struct VUDA_HAPEvent_t {  // server-list fetch
  uint32_t startTime;     // ms, wall clock
  uint32_t lastTime;      // ms, wall clock, time of the last event
  uint8_t result;
  uint8_t noAnswer;
  char text[256];  // 255 characters
};

struct VUDA_ProxyEvent_t {
  uint32_t time;  // ms, wall clock; 0 = none
  uint16_t status;
  uint16_t port;
  char host[257];  // 256 characters
  char text[257];
};

struct VUDA_SpeedTestEvent_t {  // filled by the server selection
  uint32_t startTime;           // ms, wall clock
  uint32_t endTime;
  uint8_t result;  // 1 found, 0 none
  uint8_t status1;
  uint8_t status2;
  uint16_t port;
  char host[257];
  char text[257];
};

struct VudaParams_t {
  uint32_t startTime;     // ms, wall clock, start of the connection record
  uint32_t capabilities;  // default VUDA_DEFAULT_CAPABILITIES
  int32_t corePlatform;
  int32_t fastMode;
  int32_t coldBootFailures;
  char userId[VUDA_TEXT_LEN + 1];
  char token[VUDA_TOKEN_MAX + 1];
  char ftr[VUDA_TEXT_LEN + 1];
  char mpi[VUDA_TEXT_LEN + 1];
  char dcu[VUDA_TEXT_LEN + 1];
  char mcu[VUDA_TEXT_LEN + 1];
  char startupDetails[3][VUDA_TEXT_LEN + 1];     // operating system, model, client version
  char networkDetails[2][VUDA_TEXT_LEN + 1];
  char jsDetails[2][VUDA_TEXT_LEN + 1];          // page details
  char peripheralDetails[3][VUDA_TEXT_LEN + 1];  // two audio devices, camera
  char pid[8];                                   // "%05d" of the pid claim
  int32_t userType;
  int32_t connectionFlags;
  char hapOverride[VUDA_LONGTEXT_LEN + 1];
  char bundleId[VUDA_LONGTEXT_LEN + 1];
  int32_t hostCandidatesDisabled;
  int32_t ownRelayDisabled;
  char language[VUDA_LANGUAGE_LEN + 1];
  VUDA_HAPEvent_t hap;
  VUDA_ProxyEvent_t proxy;
  VUDA_SpeedTestEvent_t speedTest;
};

// What the token decides for the state machine.
struct SM_TokenFlags_t {
  int32_t recordingAllowed;  // "int" users; the parameter-set command may change it
  int32_t hostingAllowed;    // second token flag: may host a conference
  int32_t acu;               // the engine uploads its media-log chunks itself
};

extern VudaParams_t VudaParams;
extern SM_TokenFlags_t SM_TokenFlags;

// Clears both records (tests, and a fresh engine).
void VUDA_ParamsResetForTest(void);

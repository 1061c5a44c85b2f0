// Identity token (a JSON Web Token handed over by the page) and the registration state it
// sets: user id, user type, pid, core platform, claim texts and the token flags, all in
// VudaParams / SM_TokenFlags (vuda_params.h). The engine reads the claims only; the server
// checks the signature.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t VUDA_REGISTERJWT = 0x300F;  // internal command: cold boot with the token

// Parses `token` and, when it is accepted, stores what it sets. Returns the user type (0, 1
// or 0x66) or -1 when refused. A refused token changes nothing.
//   Refused: longer than 3072 characters, no '.', a uid that is missing, not a text or
//   longer than 128 characters, a typ other than "acd", "ext", "int" or "test", a pid
//   outside -9999..99999 or a cor outside the int range.
// Claims are the payload's top-level JSON keys (the first of equal keys counts).
int SM_setJWT(const char *token);

// The lock under which the token's claims are stored: readers on other threads (the boots,
// the state-machine thread's start) take it while they copy claims out of VudaParams.
void SM_LockIdentity();
void SM_UnlockIdentity();

// Hands an internal command to the state-machine thread; set by the state machine when it
// starts. Without one, VUDA_RegisterJWT only parses.
typedef int (*SM_PostInternalCmd_t)(uint16_t command);
void SM_SetInternalCmdPoster(SM_PostInternalCmd_t poster);

// SM_setJWT; accepted: posts VUDA_REGISTERJWT and returns the user type; refused: logs and
// returns -1.
int VUDA_RegisterJWT(const char *token);

// Clears VudaParams, stamps the connection start time (wall-clock ms), sets the default
// capability word and stores `flags`; parses `token` when given (-1 when refused).
int VUDA_ResetConnectionLogs(const char *token, int flags);

// Builds a locally signed test token (HS256 with the deployment's test key text followed by
// the expiry time): user id `uid` (at most 127 characters) or a random one, expiry
// `unixNow` + 300, `confId` (at most 128 characters) as the "mvs" claim when given.
// Returns the token length, or -1 when it does not fit in `cap` bytes.
int SM_BuildTestJWT(const char *uid, const char *confId, int corePlatform, uint32_t unixNow, char *out,
                    size_t cap);

// Builds the test token for now and registers with it (VUDA_RegisterJWT's result).
int VUDA_RegisterForTest(const char *uid, const char *confId, int corePlatform);

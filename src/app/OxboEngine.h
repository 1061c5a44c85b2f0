// The message engine: the only way into the client's state machines.
//
// Any thread posts a message (destination machine id, message number, optional payload that
// is copied); the engine thread "GSM" takes them one at a time and calls the destination's
// SM::message. Two rings of 1024 slots: the state-machine ring (Oxbo_SendMessageSM, used by
// the machines themselves) is always served before the standard ring (Oxbo_SendMessage,
// used by every other thread). Handlers never run concurrently.
//
// A watchdog thread posts MSG_ENGINE_WATCHDOG to gSM every period; when `threshold` periods
// pass without gSM resetting the count, it raises the alarm (dump, then exit with
// TriskCloseError).
//
// Lifetime: posts before OxboEngineInit, while OxboEngineClose runs and after it are refused
// with -1. Each Init/Close pair starts from a fresh state (registry cleared, rings empty,
// watchdog stopped), so a test can run several engines one after the other.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/MessageTypes.h"

class SM;

constexpr int OXBO_MQ_SLOTS = 1024;        // slots per ring; at most 1023 messages wait
constexpr int OXBO_MAX_PAYLOAD = 8448;     // bytes of payload per message

// Registers `gsm` as machine 0, starts the engine thread and posts MSG_SM_INIT to it.
// 0, or -1 when the rings cannot be set up or an engine is already running.
int OxboEngineInit(SM *gsm);
// Stops the engine thread (messages still waiting are dropped unhandled) and the watchdog.
// Returns 0. Call from the thread that called OxboEngineInit, never from a handler.
int OxboEngineClose();

// Posts on the standard ring. 0 posted, -1 refused (length outside 0-8448, id outside 0-3,
// engine not running or closing). While the ring is full the poster waits for room, so no
// command of another thread is lost; only the engine thread's own post to a full ring is
// refused (it alone frees the room).
int Oxbo_SendMessage(int dest, int message, const void *payload, int length);
// The calling thread's waits for room end once *flag is non-zero: that post is refused. For
// a poster that is stopped and joined by a thread that may be the engine thread itself (the
// page reader, stopped by LuclSM's destructor). Null clears it.
void OxboEngine_SetWaitAbortFlag(const std::atomic<int> *flag);
// True on the engine thread (the watchdog needs it: it must never wait for another thread).
bool OxboEngine_OnEngineThread();
// Posts on the state-machine ring; never waits for free space: a full ring refuses.
int Oxbo_SendMessageSM(int dest, boMessageType_t message, const void *payload, int length);

// Registry of machines by id (0-3; other ids are ignored / give null). Null unregisters.
void OxboEngine_RegisterSM(uint8_t id, SM *sm);
SM *OxboEngine_getSMPtr(uint8_t id);

// Watchdog. Start is called by the engine thread, Close by OxboEngineClose.
int OxboEngineWatchDogStart();
int OxboEngineWatchDogClose();
void OxboEngineWatchDogReset();
void OxboEngineWatchDogEnable();
void OxboEngineWatchDogDisable();
// Sets the period (ms) and the alarm threshold (periods), then ends the current period at
// once (one count and one tick right away). The wait is in whole seconds: period / 1000.
int boEngineWatchDogSpeed(int periodMs, int threshold);

// What the alarm does after its log line. The default writes the dump (the dump hook, or
// CoreDumpHandler when none is set) and then exits with TriskCloseError. Null restores the
// default.
void OxboEngine_SetWatchdogAlarmAction(void (*action)());
// Replaces the alarm's dump writer (tests); null restores CoreDumpHandler.
void OxboEngine_SetWatchdogDumpHook(void (*hook)());

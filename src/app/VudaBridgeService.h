// The engine bridge's service events: meeting points (Event thread) and roster, presence,
// state, messages, agent queue, chat and emergency contacts (RPDC thread), turned into
// statuses for the page. List events are gathered into records of at most 10 entries.
#pragma once

// Event thread: MP_CONFIG, MP_CONTROL, MP_LIST.
void BridgeMeetingPointEvent(int code, int first, int second, const void *data);
// RPDC thread: the codes after registration and roster updates. Texts are NUL-ended; data
// blocks are read within `length` bytes. Heap parts of chat-room details are handed on.
void BridgeServiceEvent(int code, int first, int second, int third, const char *text, int length, void *data);
// Clears the gathered records (tests run several lists in one process).
void BridgeServiceResetForTest();

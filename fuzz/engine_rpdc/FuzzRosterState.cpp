// Roster, presence, state, messages, acknowledgements, registration, agent queue and
// emergency contacts.
#include "FuzzServiceHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first input byte modulo 13 indexes this list, so 20 gives CMD_RPDC_MESSAGE; reordering it
  // changes what saved inputs exercise.
  static const uint16_t kWords[] = {CMD_RPDC_REGISTER_STATUS, CMD_RPDC_USER_DROPPED, CMD_RPDC_ROSTER_UPDATED,
                                    CMD_RPDC_PRESENCE_UPDATED, CMD_RPDC_PRESENCE_BURST, CMD_RPDC_PRESENCE_UPDATED2,
                                    CMD_RPDC_STATE_UPDATED, CMD_RPDC_MESSAGE, CMD_RPDC_ACK, CMD_ACD_LIST,
                                    CMD_ACD_WAITING_LIST, CMD_ACD_REQUEST, CMD_EMERGENCY_CONTACT};
  // Of these words, only CMD_RPDC_MESSAGE and a CMD_RPDC_STATE_UPDATED too long for its slot use
  // the heap flag.
  return FuzzServiceHandler(data, size, kWords, sizeof kWords / sizeof kWords[0]);
}

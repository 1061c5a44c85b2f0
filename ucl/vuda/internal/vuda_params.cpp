/*
 * Holds the two global records; the reset zeroes both, capabilities included, without locking.
 */
#include "vuda/internal/vuda_params.h"

#include <cstring>

VudaParams_t VudaParams;
SM_TokenFlags_t SM_TokenFlags;

void VUDA_ParamsResetForTest(void) {
  std::memset(&VudaParams, 0, sizeof VudaParams);
  std::memset(&SM_TokenFlags, 0, sizeof SM_TokenFlags);
}

// The page hands the token over as it likes: any text must be refused or read whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vuda/internal/sm_identity.h"
#include "vuda/internal/vuda_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string token(reinterpret_cast<const char *>(data), size);
  token = token.c_str();  // the engine gets a C string
  VUDA_ParamsResetForTest();
  std::strcpy(VudaParams.userId, "before");
  const int r = SM_setJWT(token.c_str());
  if (r < 0) {
    if (std::strcmp(VudaParams.userId, "before") != 0 || VudaParams.token[0] != '\0') std::abort();
    return 0;
  }
  if (r != 0 && r != 1 && r != 0x66) std::abort();
  if (token != VudaParams.token || std::strlen(VudaParams.userId) > 128 || std::strlen(VudaParams.pid) > 5)
    std::abort();
  // Reading the stored copy again gives the same identity.
  const std::string uid = VudaParams.userId;
  const std::string stored = VudaParams.token;
  if (SM_setJWT(stored.c_str()) != r || uid != VudaParams.userId) std::abort();
  return 0;
}

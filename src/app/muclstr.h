// Names of the engine's callback codes (ucl/vuda/internal/vuda_codes.h) for log lines.
#pragma once

// The constant name of a known code; any other value as "0x%x" in a 128-byte buffer that
// belongs to the calling thread (valid until that thread's next call). Only for logs.
const char *muclstr(int code);

// Dump files come from users' machines: the reader must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DumpRead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  dumpread::Dump dump;
  std::string error;
  const bool complete = dumpread::ReadDump(input, dump, error);
  // A cut-off file keeps its header as it stands, too.
  if (dump.partial && input.substr(0, dump.header.size()) != dump.header) __builtin_trap();
  if (complete) {
    // The header is what precedes the separator, unchanged.
    if (input.substr(0, dump.header.size()) != dump.header) __builtin_trap();
    if (dump.form == dumpread::Form::File &&
        dump.body.size() != input.size() - dump.header.size() - 6) __builtin_trap();
  }
  return 0;
}

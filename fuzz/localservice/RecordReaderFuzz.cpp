// Arbitrary byte streams into the service's record reader (both framings), token check
// and gzip reader. Every record read must encode back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "localservice/Jwt.h"
#include "localservice/Session.h"
#include "localservice/Wire.h"

using namespace localservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const Framing framing = data[0] & 1 ? Framing::Plain : Framing::Tls;
  const size_t step = size_t(data[0] >> 1) + 1;  // read sizes as the socket would cut them
  RecordReader reader(framing);
  for (size_t at = 1; at < size; at += step) {
    reader.Feed(data + at, std::min(step, size - at));
    Record r;
    RecordReader::Result res;
    while ((res = reader.Next(&r)) == RecordReader::Result::Record) {
      if (EncodeRecord(framing, r.kind, r.body) != r.wire) std::abort();
    }
    if (res != RecordReader::Result::NeedMore) break;
  }
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string uid;
  CheckToken(text, "fuzz secret", 0, &uid);
  std::vector<uint8_t> out;
  Gunzip(std::vector<uint8_t>(data + 1, data + size), 1 << 16, &out);
  return 0;
}

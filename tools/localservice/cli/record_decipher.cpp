// plv_record_decipher: reads a local recording's chunks with the recording service's private
// key and writes its two channels (left: the recorder's own voice, right: the remote voice)
// as 16-bit 48000 Hz WAV files. Support tool and test oracle.
//
//   plv_record_decipher <private.pem> <iv-hex> <out-prefix> <chunk 1> [<chunk 2> ...]
//
// writes <out-prefix>-left.wav and <out-prefix>-right.wav and prints one line per record.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localservice/Recording.h"

namespace {

bool ReadFile(const char *path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <private.pem> <iv-hex> <out-prefix> <chunk>...\n", argv[0]);
    return 2;
  }
  std::string pem;
  if (!ReadFile(argv[1], &pem)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> chunks;
  for (int i = 4; i < argc; ++i) {
    std::string c;
    if (!ReadFile(argv[i], &c)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    chunks.push_back(std::move(c));
  }
  const localservice::Recording rec = localservice::DecipherRecording(chunks, pem, argv[2]);
  for (const auto &r : rec.records)
    std::printf("chunk %zu seq %u type 0x%02X len %zu\n", r.chunk + 1, r.seq, r.type, r.payload.size());
  const std::string prefix = argv[3];
  std::ofstream(prefix + "-left.wav", std::ios::binary) << localservice::WavBytes(rec.left, 48000);
  std::ofstream(prefix + "-right.wav", std::ios::binary) << localservice::WavBytes(rec.right, 48000);
  if (!rec.error.empty()) {
    std::fprintf(stderr, "%s\n", rec.error.c_str());
    return 1;
  }
  return 0;
}

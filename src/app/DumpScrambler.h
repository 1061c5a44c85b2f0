// The keyed byte stream that scrambles the log lines of dump files and of the clipboard
// dump, so that they are not readable without the support tool (tools/dumpread). It is
// obfuscation, not encryption. The stream restarts for every dump.
#pragma once

#include <cstddef>
#include <cstdint>

struct DumpScrambleKey {
  uint32_t w;     // initial W
  uint32_t s[4];  // initial S0-S3
  uint32_t m;     // feedback mask of S2
  uint32_t n[4];  // feedback mask of the register
};

// The deployment's constants (plv_deployment.h).
DumpScrambleKey DumpScrambleDeploymentKey();

class DumpScrambler {
 public:
  explicit DumpScrambler(const DumpScrambleKey &key = DumpScrambleDeploymentKey());
  // Scrambles n bytes, continuing the stream; in and out may be the same buffer.
  void Scramble(const void *in, void *out, size_t n);

 private:
  uint32_t m_;
  uint32_t n_[4];
  uint32_t w_;
  uint32_t s_[4];
  uint32_t e_ = 0;
};

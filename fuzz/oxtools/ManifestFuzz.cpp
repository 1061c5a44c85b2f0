// The update manifest reader on arbitrary bytes: every entry it keeps has a name and a
// digest without surrounding white space, and the name rule never lets a name leave its
// folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "oxtools/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/plv-manifest-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    return std::string(tmpl);
  }();
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  QString version;
  UpdateManifest files = updater::parseFile(QString::fromStdString(path), version);
  for (const auto &[name, digest] : files) {
    if (name.find('\n') != std::string::npos || name.find('\t') != std::string::npos) abort();
    if (!digest.empty() && (isspace(static_cast<unsigned char>(digest.front())) ||
                            isspace(static_cast<unsigned char>(digest.back()))))
      abort();
    if (updater::isSafeName(name) && (name[0] == '/' || name.find("..") != std::string::npos)) {
      // ".." may only appear inside a longer segment.
      size_t start = 0;
      while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string seg = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == ".." || seg == "." || seg.empty()) abort();
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
  }
  return 0;
}

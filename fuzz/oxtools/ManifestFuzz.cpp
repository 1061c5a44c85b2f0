// The update manifest reader on arbitrary bytes: every entry it keeps has a name and a
// digest without surrounding white space, and the name rule never lets a name leave its
// folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "oxtools/updater.h"

namespace {
bool HasSegment(const std::string &path, const std::string &wanted) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start, wanted) == 0) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    static char tmpl[] = "/tmp/plv-manifest-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::atexit([] { unlink(tmpl); });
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
    // The local name is a plain relative path (no empty, "." or ".." segment), and a name
    // with a ".." segment or a leading "/" has none.
    const std::string local = updater::localName(name);
    if (!local.empty() && (local[0] == '/' || HasSegment(local, "..") || HasSegment(local, ".") ||
                           HasSegment(local, "")))
      abort();
    if (!local.empty() && (name[0] == '/' || HasSegment(name, ".."))) abort();
  }
  return 0;
}

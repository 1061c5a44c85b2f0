// dumpread: prints the log lines of a dump file or of a clipboard dump as text.
//
//   dumpread [--header] <file>   ("-" reads standard input)
//
// Exit status: 0 a complete dump, 1 not a dump (or unreadable), 2 usage, 3 a cut-off dump
// (what decodes is printed, then a warning).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "DumpRead.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: dumpread [--header] <dump file | ->\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool withHeader = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--header") == 0) {
      withHeader = true;
    } else if (!path) {
      path = argv[i];
    } else {
      return Usage();
    }
  }
  if (!path) return Usage();

  std::string input;
  if (std::strcmp(path, "-") == 0) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "dumpread: cannot open %s\n", path);
      return 1;
    }
    std::ostringstream all;
    all << in.rdbuf();
    input = all.str();
  }

  dumpread::Dump dump;
  std::string error;
  const bool complete = dumpread::ReadDump(input, dump, error);
  if (!complete && !dump.partial) {
    std::fprintf(stderr, "dumpread: %s: %s\n", path, error.c_str());
    return 1;
  }
  if (withHeader) {
    std::fwrite(dump.header.data(), 1, dump.header.size(), stdout);
    std::fputs("-----\n", stdout);
  }
  std::fwrite(dump.body.data(), 1, dump.body.size(), stdout);
  const bool written = std::fflush(stdout) == 0;
  // A cut-off dump: what decodes is printed, then the warning, and the status says so.
  if (!complete) {
    std::fprintf(stderr, "dumpread: %s: warning: %s\n", path, error.c_str());
    return 3;
  }
  return written ? 0 : 1;
}

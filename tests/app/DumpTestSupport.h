// Shared pieces of the dump tests: a temporary Conf directory and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/CoreDump.h"
#include "app/LogStore.h"
#include "app/SysInfo.h"

namespace dumptest {

class ConfDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "plv-dump-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    CoreDump_SetConfDirectory(dir_.c_str());
    LogStoreResetForTest();
  }
  void TearDown() override {
    CoreDump_SetConfDirectory("");
    CoreDump_SetClipboardWriter(nullptr);
    CoreDump_SetStopPoint(nullptr, nullptr);
    LogStoreResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Names in the directory that start with prefix, sorted.
  std::vector<std::string> Files(const std::string &prefix = "") const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Read(const std::string &name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void Touch(const std::string &name) const { std::ofstream(dir_ + "/" + name) << "x"; }

  std::string dir_;
};

// Writes lines "L<n>\n" until the store holds `upto` lines.
inline void WriteLinesUpTo(uint64_t upto) {
  while (g_LogInd.load() < upto) LogWrite("L%llu\n", static_cast<unsigned long long>(g_LogInd.load()));
}

// The body of the in-memory dump: everything after the system-information text.
inline std::string MemoryBody() {
  unsigned len = 0;
  const char *p = MemoryCoreDump(&len);
  std::string text(p, len);
  std::string sys = SysInfo_GetSystemInformation();
  size_t at = text.find(sys);
  if (at == std::string::npos) return "<no system information in the header>";
  return text.substr(at + sys.size());
}

}  // namespace dumptest

// The command-line tool on a real dump file and on its failure paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include "app/CoreDump.h"
#include "app/LogStore.h"

namespace {

// Runs the built dump reader through the shell and checks its output and exit status. The test
// makes the program's own code write a real dump into a temporary directory, derives a damaged
// copy and a junk file from it, then passes them to RunTool, which captures standard output alone.
// RunToolWithErrors is used where the order of text and warning matters.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun RunTool(const std::string &args) {
  std::string cmd = std::string(DUMPREAD_BIN) + " " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  // -1 stands for a run without an exit status: popen failed, or the tool was ended by a signal.
  ToolRun r{-1, {}};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Standard output and standard error together, in the order written.
std::string RunToolWithErrors(const std::string &args) {
  // Both streams share one pipe, which is what makes their relative order visible; the exit status
  // is not kept.
  std::string cmd = std::string(DUMPREAD_BIN) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(DumpReadCliTest, PrintsTheBodyOfADumpFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "plv-dumpcli-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, so dir holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Clears lines logged earlier in the process, as the expected body has just the two written
  // below.
  LogStoreResetForTest();
  LogWriteText("INFO_OXAN : first line\n");
  LogWriteText("REPORT_OXSM : second line\n");
  CoreDump_SetConfDirectory(dir.c_str());
  ASSERT_EQ(CoreDump5(1), 0);
  CoreDump_SetConfDirectory("");
  std::string file;
  // The dump's name is not known beforehand. Taking whatever the directory holds works because the
  // dump is its sole entry, so this must precede writing junk.log and cut.log.
  for (const auto &e : std::filesystem::directory_iterator(dir)) file = e.path().string();
  ASSERT_FALSE(file.empty());
  std::ofstream(dir + "/junk.log") << "not a dump\n";
  // The same dump cut off 40 bytes before its end.
  {
    std::ifstream in(file, std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), {});
    // The final marker line is 29 bytes, so cutting 40 removes it and 11 bytes of the marker
    // before it.
    std::ofstream(dir + "/cut.log", std::ios::binary) << whole.substr(0, whole.size() - 40);
  }

  const std::string body =
      "INFO_OXAN : first line\nREPORT_OXSM : second line\n"
      "******END OF COREDUMP*******\n******END OF LASTCALL*******\n";
  struct Case {
    const char *name;
    std::string args;
    // Exit status: 0 for a whole dump, 1 for input that cannot be read as one, 2 for wrong usage,
    // 3 for a partial dump whose text is still printed.
    int status;
    std::string out;  // empty: only the status is checked
  } cases[] = {
      {"body", "'" + file + "'", 0, body},
      {"standard input", "- < '" + file + "'", 0, body},
      {"with header", "--header '" + file + "'", 0, ""},
      {"not a dump", "'" + dir + "/junk.log'", 1, ""},
      {"cut-off dump: what decodes, status 3", "'" + dir + "/cut.log'", 3, body.substr(0, body.size() - 40)},
      {"missing file", "'" + dir + "/none.log'", 1, ""},
      {"no argument", "", 2, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  ToolRun withHeader = RunTool("--header '" + file + "'");
  // rfind with position 0 looks at the start alone, so a result of 0 means "begins with".
  EXPECT_EQ(withHeader.out.rfind("Zozaveriru version 9.6.4436\nDisconnection Core Dumped at ", 0), 0u);
  EXPECT_NE(withHeader.out.find("-----\n" + body), std::string::npos);
  // The warning goes to the error stream, after the text.
  const std::string warned = RunToolWithErrors("'" + dir + "/cut.log'");
  EXPECT_EQ(warned.rfind(body.substr(0, body.size() - 40) + "dumpread: ", 0), 0u) << warned;
  EXPECT_NE(warned.find("warning: the dump is cut off"), std::string::npos) << warned;
  std::filesystem::remove_all(dir);
  LogStoreResetForTest();
}

}  // namespace

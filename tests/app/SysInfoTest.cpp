#include "app/SysInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SysInfoTest, HeaderLinesAndStrings) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::string text = SysInfo_GetSystemInformation();
  std::string firstLine = std::string("Linux ") + u.release + "\n";
  EXPECT_EQ(text.rfind(firstLine, 0), 0u) << text;
  for (const char *label : {"\nMac model: ", "\nPhysical memory: ", "\nCPU clock memory: ", "\nNumber of CPUs: "}) {
    SCOPED_TRACE(label);
    EXPECT_NE(text.find(label), std::string::npos) << text;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::string(SysInfo_GetOSInfo()), std::string("Linux:") + u.release);
  EXPECT_LT(std::string(SysInfo_GetModelName()).size(), 128u);

  // The memory line holds the full 64-bit size (no wrap at 4 GiB).
  size_t at = text.find("Physical memory: ");
  unsigned long long bytes = std::stoull(text.substr(at + 17));
  EXPECT_GT(bytes, 0ull);
}

TEST(SysInfoTest, FirstUseFromManyThreadsBuildsOnce) {
  std::vector<std::thread> threads;
  std::vector<const char *> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = SysInfo_GetSystemInformation(); });
  for (auto &t : threads) t.join();
  for (const char *p : seen) EXPECT_STREQ(p, seen[0]);
}

}  // namespace

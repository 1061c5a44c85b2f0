/*
 * Checks how processor count, clock rate, model name, kernel release and memory size are obtained.
 * The first test feeds cpuinfo text straight to the two parsers. The second writes small files
 * into a fresh temporary directory and passes their paths to ReadSystemInfo, so those results
 * don't depend on the host, while release and memory are only checked for being present.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(SystemInfoTest, CpuInfoParsing) {
  struct Case {
    const char *name;
    const char *text;
    // Expected MHz times 1,000,000, or 0 without a usable clock line; with 2400.000 and 2399.876
    // the first processor's value is expected.
    uint64_t hz;
    unsigned count;
  } cases[] = {
      {"x86, two processors",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2400.000\n\n"
       "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2399.876\n",
       2400000000ull, 2},
      {"above 4 GHz does not wrap", "processor\t: 0\ncpu MHz\t\t: 4712.5\n", 4712500000ull, 1},
      {"arm: no clock line", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n", 0, 2},
      {"garbled clock", "processor : 0\ncpu MHz : fast\n", 0, 1},
      {"no final newline", "processor : 0\ncpu MHz : 1000", 1000000000ull, 1},
      {"empty", "", 0, 0},
      {"model name mentioning processor is not a processor", "model name : processor X\n", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::CpuInfoFrequencyHz(c.text), c.hz);
    EXPECT_EQ(platform::CpuInfoProcessorCount(c.text), c.count);
  }
}

TEST(SystemInfoTest, ReadsFromTheGivenSources) {
  // mkdtemp replaces the X's in this buffer, so paths built from templ must come after the call.
  std::string templ = (std::filesystem::temp_directory_path() / "plv-sysinfo-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  std::string cpuinfo = templ + "/cpuinfo";
  std::ofstream(cpuinfo) << "processor : 0\ncpu MHz : 3000.0\nprocessor : 1\nprocessor : 2\n";

  struct Case {
    const char *name;
    bool exists;
    std::string content;
    // The line end and trailing blanks are dropped, and bytes 0x01 and 0x7f each become '?'.
    std::string model;
  } cases[] = {
      {"plain", true, "Test Model 14\n", "Test Model 14"},
      {"trailing blanks", true, "Box   \n", "Box"},
      {"control bytes", true, std::string("A\x01" "B\x7f\n"), "A?B?"},
      {"unreadable", false, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string product = templ + "/product_name";
    // Without this, the "unreadable" case would find the previous case's file.
    std::filesystem::remove(product);
    if (c.exists) std::ofstream(product, std::ios::binary) << c.content;
    platform::SystemInfo info = platform::ReadSystemInfo({cpuinfo.c_str(), product.c_str()});
    EXPECT_EQ(info.model, c.model);
    EXPECT_EQ(info.cpuFrequencyHz, 3000000000ull);
    EXPECT_EQ(info.cpuCount, 3u);
    EXPECT_FALSE(info.release.empty());
    EXPECT_GT(info.physicalMemoryBytes, 0ull);
  }

  // No cpuinfo at all: the online processor count stands in.
  platform::SystemInfo info = platform::ReadSystemInfo({(templ + "/none").c_str(), (templ + "/none").c_str()});
  EXPECT_GT(info.cpuCount, 0u);
  EXPECT_EQ(info.cpuFrequencyHz, 0ull);
  // Failed EXPECT checks don't leave the test, so this cleanup still runs after them.
  std::filesystem::remove_all(templ);
}

}  // namespace

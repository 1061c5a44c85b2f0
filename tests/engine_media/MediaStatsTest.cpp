#include "vuda/internal/mediastats.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

struct Update {
  uint32_t at;
  int bytes;
};
// n updates of `bytes`, `step` ms apart from `from`.
std::vector<Update> Every(uint32_t from, uint32_t step, int n, int bytes) {
  std::vector<Update> v;
  for (int i = 0; i < n; ++i) v.push_back({from + step * static_cast<uint32_t>(i), bytes});
  return v;
}
std::vector<Update> Cat(std::initializer_list<std::vector<Update>> parts) {
  std::vector<Update> v;
  for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

struct RateCase {
  const char *name;
  std::vector<Update> updates;
  uint32_t at;
  int want;
};

TEST(BandwidthCounter, RateTraces) {
  const uint32_t T0 = 5000000;  // an engine clock well past zero; bucket index 312500
  const RateCase cases[] = {
      // 100 x 1000 bytes over the second: 62 buckets since the window's first, span 976 ms.
      {"100,000 bytes in a second", Every(T0, 10, 100, 1000), T0 + 1000, 100000 * 8000 / 976},
      {"200,000 bytes: above the cap", Every(T0, 10, 100, 2000), T0 + 1000, 0},
      // span (61 - 1) x 16 = 960 ms: 180,000 bytes give exactly 1,500,000; one byte more is over.
      {"at the cap", Cat({{{T0, 179999}}, {{T0 + 900, 1}}}), T0 + 976, 1500000},
      {"one past the cap", Cat({{{T0, 180000}}, {{T0 + 900, 1}}}), T0 + 976, 0},
      {"one bucket", Every(T0, 1, 16, 500), T0 + 15, 0},
      {"read 32 ms on: a 16 ms span is too short", {{T0, 500}}, T0 + 32, 0},
      {"read 48 ms on: span 32 ms", {{T0, 400}}, T0 + 48, 400 * 8000 / 32},
      {"nothing counted", {}, T0, 0},
      // The first bucket leaves the window once 64 buckets later have begun.
      {"old bytes leave the window", Cat({{{T0, 50000}}, Every(T0 + 64 * 16, 16, 10, 100)}), T0 + 64 * 16 + 160,
       1000 * 8000 / 144},
      {"read after the window passed, no update", {{T0, 50000}}, T0 + 64 * 16, 0},
      {"read far later: every bucket expired", Every(T0, 16, 10, 1000), T0 + 3600000, 0},
      // A long idle time: the window starts again at the new bytes.
      {"long idle then new bytes", Cat({Every(T0, 16, 30, 1000), Every(T0 + 3600000, 16, 11, 100)}),
       T0 + 3600000 + 160, 1100 * 8000 / 144},
      {"clock wrap", Every(0xFFFFFF00u, 16, 20, 100), 0xFFFFFF00u + 320, 2000 * 8000 / 304},
      {"a writer behind the window", Cat({{{T0, 1000}}, {{T0 - 100, 1000}}}), T0 + 48, 2000 * 8000 / 32},
  };
  for (const RateCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_unique<BWS_Counter>();
    BWS_ResetCounter(counter.get());
    uint32_t total = 0;
    for (const Update &u : c.updates) {
      BWS_Update(counter.get(), u.bytes, u.at);
      total += static_cast<uint32_t>(u.bytes);
    }
    EXPECT_EQ(BWS_Rate(counter.get(), c.at), c.want);
    EXPECT_EQ(counter->total.load(), total);
  }
}

TEST(BandwidthCounter, ConcurrentWritersKeepTheTotals) {
  auto counter = std::make_unique<BWS_Counter>();
  BWS_ResetCounter(counter.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        BWS_Update(counter.get(), 10 + t, 1000 + static_cast<uint32_t>(i) / 8);
        if (i % 64 == 0) BWS_Rate(counter.get(), 1000 + static_cast<uint32_t>(i) / 8);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(counter->total.load(), 20000u * (10 + 11 + 12 + 13));
  uint32_t buckets = 0;
  for (const auto &b : counter->buckets) buckets += b.load();
  EXPECT_EQ(counter->sum.load(), buckets);
}

}  // namespace

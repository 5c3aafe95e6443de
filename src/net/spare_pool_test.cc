#include "net/spare_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace vorel::net {
namespace {

using namespace std::chrono_literals;
using Clock = SparePool<int>::Clock;

struct PoolFixture {
  std::vector<int> objects = std::vector<int>(300);
  std::set<int*> freed;
  SparePool<int> pool{{.most = 256, .keep = 4, .every = 10s}, [this](int* p) { freed.insert(p); }};
  Clock::time_point t0 = Clock::now();
};

TEST(SparePool, ABurstsSparesAreFreedOnceAWholePeriodWentByWithoutThem) {
  PoolFixture f;
  for (int i = 0; i < 100; ++i) f.pool.give(&f.objects[i]);
  f.pool.trim(f.t0);  // starts the first period; nothing was measured yet
  EXPECT_EQ(f.pool.size(), 100u);
  // Through the period, at most three are in use at once.
  for (int round = 0; round < 5; ++round) {
    int* a = f.pool.take();
    int* b = f.pool.take();
    int* c = f.pool.take();
    f.pool.give(c);
    f.pool.give(b);
    f.pool.give(a);
  }
  f.pool.trim(f.t0 + 9s);
  EXPECT_EQ(f.pool.size(), 100u) << "the period is not over";
  f.pool.trim(f.t0 + 10s);
  // 97 were never reached; all but four of them go, the oldest first.
  EXPECT_EQ(f.pool.size(), 3u + 4u);
  EXPECT_EQ(f.freed.size(), 93u);
  for (int i = 0; i < 93; ++i) EXPECT_TRUE(f.freed.count(&f.objects[i])) << i;
  // The most recently used come out first, none of them freed.
  for (int i = 99; i >= 93; --i) EXPECT_EQ(f.pool.take(), &f.objects[i]);
  EXPECT_EQ(f.pool.take(), nullptr);
}

TEST(SparePool, ASteadyLoadKeepsWhatItCyclesThrough) {
  PoolFixture f;
  for (int i = 0; i < 50; ++i) f.pool.give(&f.objects[i]);
  f.pool.trim(f.t0);
  for (int period = 1; period <= 3; ++period) {
    std::vector<int*> inUse;
    while (int* p = f.pool.take()) inUse.push_back(p);  // all 50 at the busiest moment
    for (int* p : inUse) f.pool.give(p);
    f.pool.trim(f.t0 + period * 10s);
  }
  EXPECT_EQ(f.pool.size(), 50u);
  EXPECT_TRUE(f.freed.empty());
}

TEST(SparePool, NoMoreThanTheMostAreKeptAndTheRestFreedAtOnce) {
  PoolFixture f;
  for (int i = 0; i < 300; ++i) f.pool.give(&f.objects[i]);
  EXPECT_EQ(f.pool.size(), 256u);
  EXPECT_EQ(f.freed.size(), 44u);
  EXPECT_TRUE(f.freed.count(&f.objects[299]));
}

}  // namespace
}  // namespace vorel::net

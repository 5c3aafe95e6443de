#include "status/connection_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorel {
namespace {

// A limit of three whose closes and wakes are written down instead of done.
struct LimitFixture {
  std::vector<std::string> done;
  ConnectionLimit limit{3, [this] { done.push_back("wake"); }};
  ConnectionLimit::Id open(const std::string& name) {
    EXPECT_TRUE(limit.makeRoom()) << name;
    return limit.opened([this, name] { done.push_back("close " + name); });
  }
  std::vector<std::string> take() { return std::exchange(done, {}); }
};

TEST(ConnectionLimit, ClosesTheConnectionIdleTheLongestOneAtATime) {
  LimitFixture f;
  auto a = f.open("a"), b = f.open("b"), c = f.open("c");
  // a and c serve a request; a goes back to waiting for its next one after c has.
  EXPECT_TRUE(f.limit.busy(a));
  EXPECT_TRUE(f.limit.busy(c));
  f.limit.idle(c);
  f.limit.idle(a);
  // Full: b has waited for a request since it was opened, the longest of the idle ones.
  EXPECT_FALSE(f.limit.makeRoom());
  EXPECT_EQ(f.take(), std::vector<std::string>{"close b"});
  // Until b has ended, asking again closes nothing more.
  EXPECT_FALSE(f.limit.makeRoom());
  EXPECT_EQ(f.take(), std::vector<std::string>{});
  // b's request arrives just as it is being closed: it must end instead.
  EXPECT_FALSE(f.limit.busy(b));
  f.limit.ended(b);
  EXPECT_EQ(f.take(), std::vector<std::string>{"wake"});
  auto d = f.open("d");
  // Next in line is c, idle since before a.
  EXPECT_FALSE(f.limit.makeRoom());
  EXPECT_EQ(f.take(), std::vector<std::string>{"close c"});
  f.limit.ended(c);
  f.limit.ended(d);
  f.limit.ended(a);
  EXPECT_EQ(f.take(), std::vector<std::string>{"wake"});
}

TEST(ConnectionLimit, NeverClosesAConnectionInARequestAndWakesWhenOneGoesIdle) {
  LimitFixture f;
  auto a = f.open("a"), b = f.open("b"), c = f.open("c");
  for (auto id : {a, b, c}) EXPECT_TRUE(f.limit.busy(id));
  EXPECT_FALSE(f.limit.makeRoom());
  EXPECT_EQ(f.take(), std::vector<std::string>{});
  // Once woken the caller asks again, and b, now idle, is the one to go.
  f.limit.idle(b);
  EXPECT_EQ(f.take(), std::vector<std::string>{"wake"});
  f.limit.idle(c);  // no one is waiting any more: no second wake
  EXPECT_EQ(f.take(), std::vector<std::string>{});
  EXPECT_FALSE(f.limit.makeRoom());
  EXPECT_EQ(f.take(), std::vector<std::string>{"close b"});
  f.limit.ended(b);
  EXPECT_EQ(f.take(), std::vector<std::string>{"wake"});
  EXPECT_TRUE(f.limit.makeRoom());
}

}  // namespace
}  // namespace vorel

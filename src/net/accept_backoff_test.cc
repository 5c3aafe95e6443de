#include "net/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorel::net {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, WaitsLongerAtEachFailureUntilAnAcceptSucceeds) {
  AcceptBackoff backoff;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> began;
  for (int i = 0; i < 10; ++i) {
    waits.push_back(backoff.failed());
    began.push_back(backoff.began());
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms,
                                                            1000ms}));
  EXPECT_EQ(began, (std::vector<bool>{true, false, false, false, false, false, false, false, false, false}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), 5ms);
  EXPECT_TRUE(backoff.began());
}

TEST(AcceptBackoff, OnlyAShortageOfResourcesIsWaitedOut) {
  struct Case {
    boost::system::error_code ec;
    bool shortage;
  } cases[] = {
      {asio::error::no_descriptors, true},       {asio::error::no_buffer_space, true},
      {asio::error::no_memory, true},            {asio::error::connection_aborted, false},
      {asio::error::bad_descriptor, false},      {asio::error::operation_aborted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(acceptOutOfResources(c.ec), c.shortage);
  }
}

}  // namespace
}  // namespace vorel::net

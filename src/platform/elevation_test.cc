#include "platform/elevation.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(NotElevatedError, OneValueRecognisedThroughWrapping) {
  Error err = notElevatedError();
  EXPECT_EQ(err.text(), "this step needs root/Administrator — re-run elevated");
  Error wrapped = wrapf(err, "point DNS: {}", err);
  EXPECT_TRUE(wrapped.is(notElevatedError())) << "every call must hand out the same value";
  EXPECT_FALSE(makeError(err.text()).is(notElevatedError())) << "matched by identity, not text";
}

}  // namespace
}  // namespace vorel

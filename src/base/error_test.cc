/*
 * Checks how errors compose: wrapping and joining build up the text, while is() and as() still
 * find an error's identity or node type behind the added layers. Two helpers supply the material,
 * one error with a fixed identity and one node type carrying a status. The last test covers
 * Result, which holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vorel {
namespace {

// The local static is built once, so separate calls return the same identity and is() can match
// them.
Error notElevated() {
  static const Error e = fixedError("this step needs root/Administrator — re-run elevated");
  return e;
}

class RefusalError : public ErrorNode {
 public:
  RefusalError(int s, std::string code) : ErrorNode("refused: " + code), status(s) {}
  int status;
};

TEST(Error, FixedErrorKeepsIdentityThroughWrapping) {
  Error wrapped = wrapf(notElevated(), "point DNS: {}", notElevated());
  // The first argument is the error kept reachable; the one after the format only supplies text,
  // so each error is passed twice.
  Error twice = wrapf(wrapped, "repair: {}", wrapped);
  EXPECT_EQ(twice.text(), "repair: point DNS: this step needs root/Administrator — re-run elevated");
  EXPECT_TRUE(twice.is(notElevated()));
  // Same text, different identity.
  Error lookalike = makeError(notElevated().text());
  EXPECT_FALSE(lookalike.is(notElevated()));
  EXPECT_FALSE(errorf("point DNS: {}", notElevated()).is(notElevated())) << "%v does not wrap";
}

TEST(Error, TypedErrorFoundThroughChain) {
  Error refusal = makeTypedError<RefusalError>(409, "device_limit");
  Error wrapped = wrapf(refusal, "pair: {}", refusal);
  ASSERT_NE(wrapped.as<RefusalError>(), nullptr);
  EXPECT_EQ(wrapped.as<RefusalError>()->status, 409);
  EXPECT_EQ(makeError("x").as<RefusalError>(), nullptr);
  EXPECT_EQ(Error().as<RefusalError>(), nullptr);
}

TEST(Error, JoinKeepsEveryPartReachable) {
  Error a = makeError("first");
  Error b = makeTypedError<RefusalError>(403, "off");
  // The empty Error in the middle adds neither a part nor a blank line to the text.
  Error joined = join({a, Error(), b});
  EXPECT_EQ(joined.text(), "first\nrefused: off");
  EXPECT_TRUE(joined.is(a));
  EXPECT_NE(joined.as<RefusalError>(), nullptr);
  EXPECT_FALSE(join({Error(), Error()}));
  EXPECT_TRUE(join({a}).is(a));
}

TEST(Error, NotExistSeenThroughWrapping) {
  Error missing = errnoError("open", "/x/voreld.json", ENOENT);
  EXPECT_EQ(missing.text(), "open /x/voreld.json: No such file or directory");
  EXPECT_TRUE(isNotExist(wrapf(missing, "load: {}", missing)));
  EXPECT_FALSE(isNotExist(errnoError("open", "/x", EACCES)));
  // The text equals that of ENOENT, yet the answer is no: the error code decides, not the wording.
  EXPECT_FALSE(isNotExist(makeError("No such file or directory")));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = makeError("nope");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace vorel

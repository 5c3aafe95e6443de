/*
 * Checks flag parsing from argument lists through to stored values, leftover arguments, error
 * texts and the usage listing. Each table case builds a fresh Pair, parses into it and reads the
 * outcome through the pointers its registrations returned, so no value carries over between cases.
 * The last test covers the variant that ends the process.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

struct Pair {
  // Must stay the first member: members are initialized in declaration order, and the pointers
  // below come from calls on this set.
  FlagSet set{"pair"};
  std::string* code = set.addString("code", "", "pairing code from the app");
  std::string* server = set.addString("server", "dns.vorel.example", "filtering service host");
  bool* json = set.addBool("json", false, "print JSON");
  int64_t* n = set.addInt("n", 0, "count");
};

TEST(Flags, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
    bool json;
    std::vector<std::string> rest;
  } cases[] = {
      {"equals", {"-code=ABC123"}, "ABC123", false, {}},
      {"separate value", {"-code", "ABC123", "tail"}, "ABC123", false, {"tail"}},
      {"two dashes", {"--code=X", "--json"}, "X", true, {}},
      {"bool with value", {"-json=false", "-code", "Y"}, "Y", false, {}},
      {"stops at first non-flag", {"15", "-json"}, "", false, {"15", "-json"}},
      {"double dash ends flags", {"-json", "--", "-code"}, "", true, {"-code"}},
      {"lone dash is positional", {"-", "-json"}, "", false, {"-", "-json"}},
      {"value may look like a flag", {"-code", "-json"}, "-json", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto rest = p.set.parse(c.args);
    // ASSERT rather than EXPECT, because *rest below needs a value; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_EQ(*p.code, c.code);
    EXPECT_EQ(*p.json, c.json);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    bool help;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus", false},
      {{"-code"}, "flag needs an argument: -code", false},
      {{"-n=x"}, "invalid value \"x\" for flag -n: parse error", false},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error", false},
      {{"---x"}, "bad flag syntax: ---x", false},
      {{"-help"}, "flag: help requested", true},
      {{"-code", "A", "--code=B"}, "flag given twice: -code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Pair p;
    auto rest = p.set.parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), c.want);
    // Guards the dereference on the next line, which would crash on an error of another type.
    ASSERT_NE(rest.error().as<FlagError>(), nullptr);
    EXPECT_EQ(rest.error().as<FlagError>()->help(), c.help);
  }
}

TEST(Flags, UsageListing) {
  Pair p;
  // The listing is sorted by name, so server comes last although it was registered second.
  // Defaults of "", false and 0 are left out.
  EXPECT_EQ(p.set.usage(),
            "Usage of pair:\n"
            "  -code string\n    \tpairing code from the app\n"
            "  -json\n    \tprint JSON\n"
            "  -n int\n    \tcount\n"
            "  -server string\n    \tfiltering service host (default \"dns.vorel.example\")\n");
}

TEST(FlagsDeathTest, UndefinedFlagExitsWithStatus2AndListing) {
  Pair p;
  // The statement runs in a child process, and the pattern need only match part of its standard
  // error, so the start of the listing is enough.
  EXPECT_EXIT(parseOrExit(p.set, {"-bogus"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of pair:\n  -code string");
}

}  // namespace
}  // namespace vorel

#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <ostream>

#include "base/files.h"
#include "base/log.h"
#include "base/testing.h"
#ifndef _WIN32
#include "platform/resolved_links.h"
#endif

namespace vorel {

// Readable failure messages: a record as its file form.
void PrintTo(const Config& c, std::ostream* os) { *os << encodeConfig(c); }
// GoogleTest finds PrintTo through the argument's namespace, so these two stay outside the unnamed
// one. Zero fields are left out of the text, so a default record prints as {}.
void PrintTo(const PausePrefs& p, std::ostream* os) { *os << encodePausePrefs(p); }

namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. If stat fails, the
// check reports the path and the zeroed struct makes the result 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whole seconds since the Unix epoch, the unit in which the probe markers store their time.
WallTime unixTime(int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

// Points ProgramData at a fresh temporary folder for one test and puts the old value back after.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    if (const char* old = ::getenv("ProgramData")) saved_ = old;
    // An empty value would select the built-in /var/lib/vorel, and the tests would then save
    // there. A fatal failure here skips the test body.
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("ProgramData", tmp_.path().c_str(), 1);
  }
  // GoogleTest runs this even after a failed assertion, so the changed variable does not leak into
  // later tests. An unset variable is removed again, not left as an empty string.
  void TearDown() override {
    if (saved_) {
      ::setenv("ProgramData", saved_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }
  // The fixture does not create this folder. Tests that need it on disk get it from Save.
  std::string folder() const { return tmp_.file("Vorel"); }

  // GoogleTest builds a new fixture object for each test, so no test sees files that another one
  // left.
  TempDir tmp_;
  // Stays nullopt when ProgramData was not set at all, which TearDown treats differently from an
  // empty value.
  std::optional<std::string> saved_;
};

// The three lists cover the three states that the file must keep apart: filled, never set
// (nullopt) and set but empty.
Config fullConfig() {
  return Config{.Server = "dns.vorel.example",
                .UUID = "5b0c7e1a-2d4f-4c3b-9a8e-1f2d3c4b5a69",
                .APIKey = "k-3f9a",
                .BootstrapResolvers = Strings{"192.168.1.1", "1.1.1.1"},
                .SearchDomains = std::nullopt,
                .OriginalDNS = Strings{}};
}

// The system is passed in as a flag, so the Windows rules are tested on every platform. One
// trailing separator in ProgramData must not be doubled: "/srv/state/" gives "/srv/state/Vorel".
TEST(ConfigPath, DataFolderFromProgramData) {
  struct Case {
    const char* name;
    const char* programData;  // "" for unset
    bool windows;
    const char* wantFolder;
    const char* wantPath;
  } kCases[] = {
      {"linux unset", "", false, "/var/lib/vorel", "/var/lib/vorel/voreld.json"},
      {"linux set", "/srv/state", false, "/srv/state/Vorel", "/srv/state/Vorel/voreld.json"},
      {"linux trailing slash", "/srv/state/", false, "/srv/state/Vorel", "/srv/state/Vorel/voreld.json"},
      {"windows unset", "", true, "C:\\ProgramData\\Vorel", "C:\\ProgramData\\Vorel\\voreld.json"},
      {"windows set", "D:\\Data", true, "D:\\Data\\Vorel", "D:\\Data\\Vorel\\voreld.json"},
      {"windows trailing backslash", "D:\\Data\\", true, "D:\\Data\\Vorel", "D:\\Data\\Vorel\\voreld.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dataFolderFor(c.programData, c.windows), c.wantFolder);
    // Must stay the folder above joined with voreld.json, since the folder is later worked out
    // from this path alone.
    EXPECT_EQ(configPathFor(c.programData, c.windows), c.wantPath);
    // The service finds its log folder from the configuration's path: a Windows path split on "/"
    // alone would give "." (the service's working folder, System32), whose access list the log
    // setup then rewrites.
    EXPECT_EQ(folderOf(c.wantPath, c.windows), c.wantFolder);
    // The expected text is put together by hand, so a wrong separator in joinFor cannot hide on
    // both sides of the comparison.
    EXPECT_EQ(joinFor(c.wantFolder, "voreld.log", c.windows),
              std::string(c.wantFolder) + (c.windows ? "\\" : "/") + "voreld.log");
  }
  // A file directly under a drive keeps the backslash, because "C:" alone means the drive's
  // current folder. Windows paths also split on "/", and a bare file name gives ".".
  struct Split {
    const char* path;
    const char* folder;
  } splits[] = {{"C:\\voreld.json", "C:\\"}, {"\\\\srv\\share\\Vorel\\x", "\\\\srv\\share\\Vorel"},
                {"C:/ProgramData/Vorel/x", "C:/ProgramData/Vorel"}, {"x", "."}};
  for (const Split& c : splits) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folderOf(c.path, true), c.folder);
  }
}

TEST_F(DataFolderTest, PathsFollowTheEnvironmentOnEveryCall) {
  EXPECT_EQ(Path(), folder() + "/voreld.json");
  EXPECT_EQ(DataFolder(), folder());
  EXPECT_EQ(UninstallMarkerPath(), folder() + "/.uninstalling");
  EXPECT_EQ(PausedMarkerPath(), folder() + "/paused");
  EXPECT_EQ(ProbeArmedMarkerPath(), folder() + "/probe-armed");
  EXPECT_EQ(prefsPathFor(PausedMarkerPath()), folder() + "/pause-prefs");
  EXPECT_EQ(leftoverOwedPathFor(PausedMarkerPath()), folder() + "/pause-owed");
#ifndef _WIN32
  // The DNS control names its record of resolved's links itself (it cannot see this library).
  EXPECT_EQ(resolvedRecordPath(), folder() + "/resolved-links.json");
#endif
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(Path(), "/var/lib/vorel/voreld.json");
  EXPECT_EQ(PausedMarkerPath(), "/var/lib/vorel/paused");
#ifndef _WIN32
  EXPECT_EQ(resolvedRecordPath(), "/var/lib/vorel/resolved-links.json");
#endif
  ::unsetenv("ProgramData");
  EXPECT_EQ(Path(), "/var/lib/vorel/voreld.json");
}

TEST(Config, DerivedValuesAreJoins) {
  Config c{.Server = "dns.vorel.example", .UUID = "u-1"};
  EXPECT_EQ(c.DoHURL(), "https://dns.vorel.example/v1/u-1");
  EXPECT_EQ(c.APIBase(), "https://dns.vorel.example");
  // The final dot makes the name absolute, so a resolver does not append its search domains to it.
  EXPECT_EQ(c.SentinelName(), "is-vorel.dns.vorel.example.");
}

TEST_F(DataFolderTest, SaveWritesIndentedJsonAndLoadReadsItBack) {
  // Runs before the first save, when neither the folder nor the file exists. Callers tell this
  // case from a damaged file through isNotExist.
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error())) << "a missing file means unpaired: " << missing.error().text();

  ASSERT_FALSE(fullConfig().Save());
  // No newline after the brace; a list never set is null, an empty one [].
  const char kWant[] = R"({
  "server": "dns.vorel.example",
  "uuid": "5b0c7e1a-2d4f-4c3b-9a8e-1f2d3c4b5a69",
  "api_key": "k-3f9a",
  "bootstrap_resolvers": [
    "192.168.1.1",
    "1.1.1.1"
  ],
  "search_domains": null,
  "original_dns": []
})";
  // Comparing the whole text fixes the key order, the indentation and the missing final newline,
  // not just the values.
  EXPECT_EQ(*readFile(Path()), kWant);
  // Only the owner may read the file, because it holds api_key in plain text.
  EXPECT_EQ(modeOf(Path()), 0600u);
  EXPECT_EQ(modeOf(folder()), 0700u) << "the folder is restricted on save";
  // The text goes to a temporary file beside the target, which is then renamed over it. A leftover
  // would mean that the last step did not happen.
  EXPECT_FALSE(fileExists(Path() + ".tmp"));

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, fullConfig());
}

// Bytes that are not valid UTF-8 are replaced one by one, so the two bytes of a cut-off "€" become
// two U+FFFD and the four bytes past U+10FFFF become four.
TEST(ConfigEncoding, StringsEscapedHtmlSafeAndAsValidUtf8) {
  struct Case {
    const char* name;
    // A std::string with an explicit length is needed because one case starts with a NUL byte,
    // where a C string would end.
    std::string in;
    std::string want;     // the JSON string as written
    std::string decoded;  // what reading it back gives
  } kCases[] = {
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"named controls", "\n\r\t", R"("\n\r\t")", "\n\r\t"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       std::string("\x00\x01\x08\x0c\x1f", 5)},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")", "<a>&"},
      {"line separators", "\u2028\u2029", R"("\u2028\u2029")", "\u2028\u2029"},
      {"printable kept", "é€😀\x7f/\uFFFD", "\"é€😀\x7f/\uFFFD\"", "é€😀\x7f/\uFFFD"},
      {"invalid byte", "a\xffz", R"("a\ufffdz")", "a\uFFFDz"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", "\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same text goes into a plain field and a list entry, so both ways of writing strings are
    // covered.
    Config config{.Server = c.in, .BootstrapResolvers = Strings{c.in}};
    std::string encoded = encodeConfig(config);
    // The line break and indentation in the pattern tie the match to the field itself, not to
    // similar text elsewhere.
    EXPECT_THAT(encoded, HasSubstr("\n  \"server\": " + c.want + ",\n"));
    EXPECT_THAT(encoded, HasSubstr("\n    " + c.want + "\n  ],\n")) << "list entries use the same escapes";
    auto back = decodeConfig(encoded);
    ASSERT_TRUE(back) << back.error().text();
    // Differs from the input where bytes were replaced: "a\xffz" comes back as a, U+FFFD, z, and
    // the original byte is lost.
    EXPECT_EQ(back->Server, c.decoded);
  }
}

// A key in another case is only a fallback: "server" beats "SERVER" whichever comes first. Unknown
// keys are skipped with all they contain, so the 5 under "extra" is not taken for the server, nor
// is "servers" taken for it. A null list stays unset, while a null entry inside a list becomes an
// empty string.
TEST(ConfigLoad, MatchesKeysExactlyThenIgnoringCase) {
  TempDir dir;
  const std::string path = dir.file("voreld.json");
  struct Case {
    const char* name;
    const char* json;
    Config want;
  } kCases[] = {
      {"null lists",
       R"({"server":"s","uuid":"u","api_key":"k","bootstrap_resolvers":null,"search_domains":null,
           "original_dns":null})",
       {.Server = "s", .UUID = "u", .APIKey = "k"}},
      {"keys in capitals",
       R"({"SERVER":"s","Uuid":"u","API_KEY":"k","Bootstrap_Resolvers":["10.0.0.1"]})",
       {.Server = "s", .UUID = "u", .APIKey = "k", .BootstrapResolvers = Strings{"10.0.0.1"}}},
      {"unknown keys ignored",
       R"({"version":3,"server":"s","extra":{"server":5},"uuid":"u","servers":[1],"api_key":"k"})",
       {.Server = "s", .UUID = "u", .APIKey = "k"}},
      {"exact key wins when first",
       R"({"server":"exact","SERVER":"folded","uuid":"u","api_key":"k"})",
       {.Server = "exact", .UUID = "u", .APIKey = "k"}},
      {"exact key wins when last",
       R"({"SERVER":"folded","server":"exact","uuid":"u","api_key":"k"})",
       {.Server = "exact", .UUID = "u", .APIKey = "k"}},
      {"empty list and a null entry",
       R"({"server":"s","uuid":"u","api_key":"k","search_domains":[],"original_dns":["a",null]})",
       {.Server = "s", .UUID = "u", .APIKey = "k", .SearchDomains = Strings{}, .OriginalDNS = Strings{"a", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same path, so this must succeed or the load below would read the
    // previous case.
    ASSERT_FALSE(writeFile(path, c.json));
    auto got = loadFrom(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The JSON is well formed here but a needed value is absent, null or empty, and all three are
// treated alike.
TEST(ConfigLoad, IncompleteNamesThePathAndIsNotAMissingFile) {
  TempDir dir;
  const std::string path = dir.file("voreld.json");
  struct Case {
    const char* name;
    const char* json;
  } kCases[] = {
      {"api_key missing", R"({"server":"s","uuid":"u"})"},
      {"api_key empty", R"({"server":"s","uuid":"u","api_key":""})"},
      {"server null", R"({"server":null,"uuid":"u","api_key":"k"})"},
      {"empty object", "{}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(path, c.json));
    auto got = loadFrom(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), path + " is incomplete — run `voreld pair` again");
    EXPECT_FALSE(got.error().cause()) << "wraps nothing";
    // Must not look like a missing file, since that is the sign of a device that was never paired.
    EXPECT_FALSE(isNotExist(got.error()));
  }
}

// The outer message gives the file and the wrapped cause gives the reason. Type errors quote the
// key as the file spells it, so "UUID" and not "uuid", and list positions count from zero: [1] is
// the second entry, 53.
TEST(ConfigLoad, BadInputIsAParseErrorNamingThePath) {
  TempDir dir;
  const std::string path = dir.file("voreld.json");
  // At 39 bytes this loads without error, so the cases built from it fail only for what is added.
  // With 1048576 spaces the file has 1048615 bytes, over the limit. The 20000 open brackets must
  // hit the depth limit before the missing end is noticed.
  const std::string complete = R"({"server":"s","uuid":"u","api_key":"k"})";
  struct Case {
    const char* name;
    std::string data;
    const char* mentions;  // part of the decoder's message
  } kCases[] = {
      {"truncated", R"({"server":"s","uuid":)", "unexpected end of input"},
      {"not JSON", "server = s", "syntax error"},
      {"empty file", "", "unexpected end of input"},
      {"trailing data", complete + " {}", "syntax error"},
      {"top-level array", "[" + complete + "]", "expected a JSON object, got array"},
      {"top-level null", "null", "expected a JSON object, got null"},
      {"wrong-typed field", R"({"server":"s","UUID":7,"api_key":"k"})", R"("UUID": expected a string, got number)"},
      {"list with a number", R"({"server":"s","uuid":"u","api_key":"k","bootstrap_resolvers":["1.1.1.1",53]})",
       R"("bootstrap_resolvers"[1]: expected a string, got number)"},
      {"list given as a string", R"({"server":"s","uuid":"u","api_key":"k","search_domains":"lan"})",
       R"("search_domains": expected a list of strings, got string)"},
      {"nested too deep", std::string(20000, '['), "nesting deeper than 10000 levels"},
      // Valid JSON, refused for its size alone.
      {"larger than 1 MiB", complete + std::string(1 << 20, ' '), "file is larger than 1048576 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(path, c.data));
    auto got = loadFrom(path);
    ASSERT_FALSE(got);
    const Error& err = got.error();
    // Fatal, because the checks below read the cause's text.
    ASSERT_TRUE(err.cause()) << err.text();
    EXPECT_EQ(err.text(), "parse " + path + ": " + err.cause().text());
    EXPECT_THAT(err.cause().text(), HasSubstr(c.mentions));
    // The JSON library starts its own messages with this tag, which must not reach the user.
    EXPECT_FALSE(err.cause().text().starts_with("[json.exception")) << err.cause().text();
    EXPECT_FALSE(isNotExist(err));
  }
}

// Covers two early failures, writing the temporary file and making the folder. Neither may touch
// the configuration already in place.
TEST_F(DataFolderTest, FailedSaveReturnsTheStepErrorAndLeavesTheOldFile) {
  ASSERT_FALSE(fullConfig().Save());
  const std::string before = *readFile(Path());
  // The temporary name is taken by a folder, so writing it fails before any rename.
  ASSERT_FALSE(makeDirs(Path() + ".tmp"));
  Config next = fullConfig();
  // The new record has to differ from the saved one, or the comparison with the old text below
  // would prove nothing.
  next.APIKey = "rotated";
  Error err = next.Save();
  EXPECT_EQ(err.text(), "open " + Path() + ".tmp: Is a directory") << "returned unchanged";
  // The old file is replaced only by the rename, so a failure before that leaves it whole.
  EXPECT_EQ(*readFile(Path()), before);

  // The folder cannot be created: makeDirs' error, unchanged, before anything is restricted.
  ASSERT_FALSE(writeFile(tmp_.file("not-a-folder"), "x"));
  // A regular file stands where a parent folder is needed. The error names that file, the first
  // part of the path that cannot be used, and not the Vorel folder below it.
  err = next.saveTo(tmp_.file("not-a-folder/Vorel/voreld.json"));
  EXPECT_EQ(err.text(), "mkdir " + tmp_.file("not-a-folder") + ": Not a directory");
}

// The longer word is written first on purpose: writing "reported" over "unreported" without
// cutting the file would leave "reporteded".
TEST(PausedMarker, WrittenWholeOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("paused");
  writePausedMarker(path, kPausedUnreported);
  EXPECT_EQ(*readFile(path), "unreported");
  EXPECT_EQ(modeOf(path), 0600u);
  writePausedMarker(path, kPausedReported);
  EXPECT_EQ(*readFile(path), "reported") << "replaced, not appended";
}

// The marker's folder is missing, so the write fails and the only trace is one log line. The
// folder must not be created as a side effect.
TEST(PausedMarker, FailedWriteIsLoggedAndTheFolderNotCreated) {
  TempDir dir;
  const std::string path = dir.file("gone/paused");
  auto sink = std::make_shared<MemoryLogSink>();
  // The sink and the log clock are shared by the whole process, so the old sink is kept and both
  // are put back before the checks.
  auto previous = logSink();
  const WallTime now = unixTime(1700000000);
  setLogSink(sink);
  // A fixed clock lets the whole log line be compared, time included.
  setLogTimeForTesting([now] { return now; });
  writePausedMarker(path, kPausedUnreported);
  setLogTimeForTesting(nullptr);
  setLogSink(previous);
  // The time goes through the logger's own formatter, so this test does not depend on how times
  // are written.
  EXPECT_EQ(sink->text(), formatLogTime(now) + " [agent] paused; marker not written (open " + path +
                              ".tmp: No such file or directory) — a restart would resume\n");
  EXPECT_FALSE(fileExists(dir.file("gone")));
}

// The content is compared byte for byte, with no trimming or case folding. That suits the writer,
// which adds no newline.
TEST(PausedMarker, OnlyExactlyUnreportedOwesAReport) {
  struct Case {
    const char* name;
    std::string content;
    bool owes;
  } kCases[] = {
      {"unreported", "unreported", true},
      {"with a newline", "unreported\n", false},
      {"reported", "reported", false},
      {"empty", "", false},
      {"capitals", "UNREPORTED", false},
      {"leading space", " unreported", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pausedMarkerOwesReport(c.content), c.owes);
  }
}

// Decoding has no error result. Text that does not parse or a field of the wrong type gives the
// defaults for the whole record, so "15" as text also loses offered. A number such as 30 is well
// typed and only minutes falls back to 0.
TEST(PausePrefs, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    PausePrefs want;
  } kCases[] = {
      {"fifteen", R"({"minutes":15,"offered":true})", {15, true}},
      {"sixty", R"({"minutes":60})", {60, false}},
      {"other minutes dropped", R"({"minutes":30,"offered":true})", {0, true}},
      {"keys in capitals", R"({"Minutes":60,"OFFERED":true})", {60, true}},
      {"nulls", R"({"minutes":null,"offered":null})", {}},
      {"malformed", R"({"minutes":15,)", {}},
      {"minutes as text", R"({"minutes":"15","offered":true})", {}},
      {"minutes with a fraction", R"({"minutes":15.5,"offered":true})", {}},
      {"offered as number", R"({"minutes":15,"offered":1})", {}},
      {"not an object", "[15]", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodePausePrefs(c.json), c.want);
  }
}

// A field that is left out reads back as zero or false, so dropping those fields loses nothing.
// Each case is checked in both directions.
TEST(PausePrefs, EncodingLeavesOutZeroFields) {
  struct Case {
    PausePrefs prefs;
    const char* want;
  } kCases[] = {
      {{}, "{}"},
      {{15, true}, R"({"minutes":15,"offered":true})"},
      {{60, false}, R"({"minutes":60})"},
      {{0, true}, R"({"offered":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodePausePrefs(c.prefs), c.want);
    EXPECT_EQ(decodePausePrefs(c.want), c.prefs);
  }
}

TEST(PausePrefs, LoadReadsTheFileOrNothing) {
  TempDir dir;
  EXPECT_EQ(loadPausePrefs(dir.file("absent")), PausePrefs{});
  // A folder exists but cannot be read as a file, so this covers a failure other than a missing
  // file.
  EXPECT_EQ(loadPausePrefs(dir.path()), PausePrefs{}) << "unreadable (a folder)";
  ASSERT_FALSE(writeFile(dir.file("pause-prefs"), encodePausePrefs({60, true})));
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(loadPausePrefs(dir.file("pause-prefs")), (PausePrefs{60, true}));
}

// A marker is three fields, "v2", the identity's digest and a time in Unix seconds, with any run
// of blanks between them. Anything else gives no time at all, and zero or a negative number counts
// as invalid.
TEST(ProbeArmed, ReadsOnlyMarkersOfThisIdentity) {
  const std::string id = probeArmedID("device-1");
  std::string upper = id;
  // The cast to unsigned char matters because toupper is undefined for negative values. The
  // changed copy shows that the digest is compared with case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string marker;
    // The two largest numbers fail for different reasons. 9223372036854775808 is 2^63, one more
    // than int64_t holds, while 9223372036854775807 fits but overflows once turned into the
    // clock's finer ticks.
    std::optional<int64_t> want;
  } kCases[] = {
      {"as written", "v2 " + id + " 1700000000\n", 1700000000},
      {"extra blank lines", "v2 " + id + " 1700000000\n\n\n", 1700000000},
      {"tabs and runs of spaces", "\tv2  " + id + "\t1700000000\r\n", 1700000000},
      {"explicit plus sign", "v2 " + id + " +1700000000", 1700000000},
      {"four fields", "v2 " + id + " 1700000000 1", std::nullopt},
      {"two fields", "v2 " + id, std::nullopt},
      {"empty", "", std::nullopt},
      {"old version", "v1 " + id + " 1700000000", std::nullopt},
      {"another identity", "v2 " + probeArmedID("device-2") + " 1700000000", std::nullopt},
      {"digest in capitals", "v2 " + upper + " 1700000000", std::nullopt},
      {"zero", "v2 " + id + " 0", std::nullopt},
      {"negative", "v2 " + id + " -5", std::nullopt},
      {"trailing letters", "v2 " + id + " 12x", std::nullopt},
      {"past 64 bits", "v2 " + id + " 9223372036854775808", std::nullopt},
      {"past the wall clock's range", "v2 " + id + " 9223372036854775807", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<WallTime> got = probeArmedLastHit(c.marker, "device-1");
    // Fatal, so an empty result is not dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, unixTime(*c.want));
    }
  }
}

TEST(ProbeArmed, TokenReadsBackAsTheSameSecond) {
  // A hit partway through a second is recorded as that whole second.
  const WallTime hit = unixTime(1700000000) + std::chrono::milliseconds(999);
  const std::string token = probeArmedToken("device-1", hit);
  // The 999 milliseconds are cut off, not rounded, which would give 1700000001.
  EXPECT_EQ(token, "v2 " + probeArmedID("device-1") + " 1700000000");
  // The token itself has no newline. Adding one shows that a marker file ending in a line break
  // reads the same.
  auto back = probeArmedLastHit(token + "\n", "device-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, unixTime(1700000000));
}

TEST(ProbeArmed, IdentityDigestIsStable) {
  // Markers already on disk carry this digest; changing the prefix or the hash makes them all
  // foreign, which silently disarms the probe after an upgrade.
  EXPECT_EQ(probeArmedID("device-1"), "781754c9e0dc32051304f63df8f0afac3e2c175d4a56eb547a324b3f93700b20");
  // With equal digests, a marker left by one device would count as a hit for another.
  EXPECT_NE(probeArmedID("device-1"), probeArmedID("device-2"));
}

}  // namespace
}  // namespace vorel

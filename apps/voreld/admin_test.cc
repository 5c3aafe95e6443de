/*
 * Runs the pair, install, uninstall, restore-dns, status, pause and resume verbs against a
 * computer that exists only in memory. Each test sets the answers, errors and files of a
 * FakeComputer, and run() wraps them as the AdminOps and Console a verb expects. The verb then
 * leaves its traces in the same object: the ordered call log, the file map and the two output
 * strings. The tests compare those traces with the returned error, so the order of steps and the
 * exact wording are both fixed here. Most tests are tables whose rows each start from a fresh
 * FakeComputer, so no state passes between rows.
 */
#include "admin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "base/os.h"
#include "local/local_client.h"
#include "local/wording.h"
#include "platform/elevation.h"

namespace vorel::voreld {
namespace {

// Compared as a prefix in ArgumentRules, where a missing, an empty and a blank code must all give
// this same text.
constexpr char kCodeRequired[] =
    "-code is required. Open Vorel on your phone or tablet and get one: Settings → Add a computer";
// Opens the output of a pairing done by the agent and of one done offline; what follows it differs
// between the two.
constexpr char kPaired[] = "Paired. This computer now shares your Vorel account.\n";
// Expected after a pairing through the agent and after install. It is absent when the agent's
// answer carries a warning, and after an offline pairing, which names the install command instead.
constexpr char kCheckPage[] = "Check http://127.0.0.1:8453 — it should say Protected.\n";

// Builds the kind of error the agent sends when it declines. The reason is what the verb can
// branch on: "listener_slow" counts as a successful pairing, while other reasons used here surface
// only their message.
Error refusal(std::string reason, std::string message) {
  return makeTypedError<LocalError>(std::move(reason), std::move(message));
}

// A computer for the verbs: an agent that answers as told, a configuration store of files in a
// map, and system operations that record what was asked of them, in order.
struct FakeComputer {
  // The agent.
  Result<Status> status = agentNotRunningError();
  // The default makes the pair verb fall through to the offline path, so the offline tests need no
  // arranging. ThroughTheRunningAgent replaces it in each row.
  Result<PairResponse> pairAnswer = agentNotRunningError();
  // Serves pause, timed pause and resume alike, since all three operations return this one member.
  Result<PauseResponse> pauseAnswer = PauseResponse{.Paused = true, .Reported = true};
  // The data folder.
  std::map<std::string, std::string> files;
  Error loadError;  // when set, the configuration does not load for this reason
  // A default Error means success, here and for the other Error members. When this one is set, the
  // save is still logged but the file map stays as it was.
  Error saveError;
  // The service.
  Result<uint16_t> redeemAnswer = uint16_t{3};
  // Handed to the uninstall verb whole. With {true, no error} the partner text is printed and the
  // identity files go; with {false, error} a note is written and those files stay.
  std::pair<bool, Error> uninstallReport{true, Error()};
  // The system.
  bool elevated = true;
  // The server address ends up in both BootstrapResolvers and OriginalDNS of a new configuration,
  // and the domain in SearchDomains. An empty DNSConfig stands for a system with no usable server,
  // which makes offline pairing fail.
  Result<DNSConfig> dns = DNSConfig{.servers = {"192.0.2.53"}, .searchDomains = {"home.arpa"}};
  // Decides whether uninstall restores DNS: true leads to "restore dns", while false or an error
  // skips it, the error with a message as well.
  Result<bool> references = true;
  Error restoreError, installError, uninstallError, agentStartError;
  // Entries in notSet make uninstall write a note, but they neither stop the removal nor change
  // the exit status.
  BrowserPolicyReport policiesLeft;

  // Not every operation is logged. Loading, writing and removing files, the elevation check, the
  // device name and the executable path leave no entry, so a test sees file changes through the
  // file map instead.
  std::vector<std::string> calls;
  // Stays empty until redeem is called, so reading through it is valid only after a run that got
  // that far.
  std::optional<Config> redeemedWith;
  std::string out, err;

  // The operations capture this object by pointer and keep the address of the texts, so both must
  // outlive the returned AdminOps. Answers are read when an operation is called, not when the
  // AdminOps is built.
  AdminOps ops(const PlatformTexts& texts = windowsTexts()) {
    return AdminOps{
        .texts = &texts,
        .agent =
            AgentLink{
                .status = [this] { return call("status"), status; },
                .pair = [this](const std::string& code, const std::string& server) {
                  // The comma logs the call first and then yields the answer. The lambda's deduced
                  // return type is a plain value, so the verb gets a copy and the member can be
                  // used again.
                  return call("agent pair " + code + " " + server), pairAnswer;
                },
                .setPaused = [this](bool paused) { return call(paused ? "pause" : "resume"), pauseAnswer; },
                .pauseFor = [this](int minutes) { return call("pause " + std::to_string(minutes)), pauseAnswer; },
            },
        .load = [this]() -> Result<Config> {
          // Checked before the file map, so a configuration can be present yet unreadable.
          // Uninstall relies on the difference: an unreadable file is kept and noted, while a
          // missing one means the computer was never paired.
          if (loadError) return loadError;
          // The error code matters as well as the text: the install test expects "open
          // voreld.json: No such file or directory" inside the verb's message.
          if (!files.count("voreld.json")) return systemError("open", "voreld.json", std::make_error_code(std::errc::no_such_file_or_directory));
          // The stored content is not parsed. Any entry under this name loads as the same old
          // identity, so tests only need the key to exist.
          return Config{.Server = "dns.vorel.example", .UUID = "old-uuid", .APIKey = "old-key"};
        },
        .save = [this](const Config& cfg) {
          // Logged before the outcome is decided, so a failing save still shows as "save new-uuid"
          // in the expected calls.
          call("save " + cfg.UUID);
          if (!saveError) files["voreld.json"] = cfg.UUID;
          return saveError;
        },
        .configPath = "voreld.json",
        .uninstallMarker = ".uninstalling",
        .pausedMarker = "paused",
        .armedMarker = "probe-armed",
        .writeFile = [this](const std::string& path, std::string_view content) {
          // Writes succeed unconditionally and are not logged; the uninstall marker is therefore
          // checked by its presence and content in the map.
          files[path] = content;
          return Error();
        },
        .removeFile = [this](const std::string& path) {
          // Erasing a path that is not there also reports success, so a verb may remove markers
          // without first checking for them.
          files.erase(path);
          return Error();
        },
        .defaultServer = "dns.vorel.example",
        .deviceName = [] { return std::string("desk"); },
        .generateIdentity = [this]() -> Result<NewIdentity> {
          call("identity");
          return NewIdentity{.uuid = "new-uuid", .apiKey = "new-key"};
        },
        .redeem = [this](const Config& cfg, const std::string& code, const std::string& name) {
          // Kept even when the answer is a refusal, and the only place where the whole new
          // configuration can be compared, because save records just the UUID.
          redeemedWith = cfg;
          return call("redeem " + code + " " + name), redeemAnswer;
        },
        .reportUninstall = [this](const Config&) { return call("report uninstall"), uninstallReport; },
        .isElevated = [this] { return elevated; },
        .currentDNS = [this] { return call("read dns"), dns; },
        .pointDNS = [this] { return call("point dns"), Error(); },
        .referencesAgent = [this] { return call("references"), references; },
        .restoreDNS = [this] { return call("restore dns"), restoreError; },
        .handBackDNS = [this] { call("hand back"); },
        .executablePath = []() -> Result<std::string> { return std::string("/opt/vorel/voreld"); },
        .installService = [this](const std::string& exe) { return call("install " + exe), installError; },
        .uninstallService = [this] { return call("uninstall service"), uninstallError; },
        .setBrowserPolicies = [this] { return call("set browser policies"), BrowserPolicyReport(); },
        .clearBrowserPolicies = [this] { return call("clear browser policies"), policiesLeft; },
        .waitForAgent = [this] { return call("wait for agent"), agentStartError; },
    };
  }

  void call(std::string what) { calls.push_back(std::move(what)); }

  using VerbFn = Error (*)(const AdminOps&, const Console&, const std::vector<std::string>&);
  // Builds fresh operations for each call, but the call log, files and output belong to the object
  // and add up. A second run on the same FakeComputer would be compared against the traces of
  // both.
  Error run(VerbFn verb, std::vector<std::string> args, const PlatformTexts& texts = windowsTexts()) {
    Console console{.out = [this](std::string_view t) { out += t; }, .err = [this](std::string_view t) { err += t; }};
    return verb(ops(texts), console, args);
  }
};

// The exit status the dispatch gives an error: 2 or 0 for usage, 1 for any other error.
int statusOf(const Error& err) {
  // Requested help also yields 0, although its Error is set. Tests that must tell help from
  // success therefore check the error's text too.
  if (!err) return 0;
  if (const UsageError* usage = err.as<UsageError>()) return usage->status;
  return 1;
}

// Every row must be rejected before the agent is contacted, which the empty call log proves. Bad
// values of -code exit with 1, misuse of the command line with 2, and help with 0 while still
// returning its text as an error.
TEST(PairVerb, ArgumentRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string text;  // the start of the error's text
  } cases[] = {
      {"no code", {}, 1, kCodeRequired},
      {"empty code", {"-code="}, 1, kCodeRequired},
      {"blank code", {"-code", "   "}, 1, kCodeRequired},
      {"a page pasted as the code", {"-code", std::string(5000, 'A')}, 1, "that is not a pairing code: it is 5000"},
      {"code twice", {"-code", "AB", "-code=CD"}, 2,
       "flag given twice: -code\nusage: voreld pair -code XXXX-XXXX [-server HOST] [-name NAME]\n\nPairs"},
      {"unknown flag", {"-cod", "AB"}, 2, "flag provided but not defined: -cod\nusage: voreld pair -code XXXX-XXXX"},
      {"code without its flag", {"ABCD-2345"}, 2, "unexpected argument \"ABCD-2345\" (flags come first"},
      {"flag after an argument", {"x", "-code", "AB"}, 2, "unexpected argument \"x\""},
      {"non-UTF-8 argument", {"\xff\xfe"}, 2, "unexpected argument \"\\xff\\xfe\""},
      {"help", {"-h"}, 0, "usage: voreld pair -code XXXX-XXXX"},
      {"--help", {"--help"}, 0, "usage: voreld pair -code XXXX-XXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    Error err = pc.run(pairVerb, c.args);
    EXPECT_EQ(statusOf(err), c.status);
    // Cuts the actual text to the expected length, so a row may give only the beginning. For the
    // 5000-letter code it stops right after the number; an actual text shorter than the expected
    // one still fails.
    EXPECT_EQ(err.text().substr(0, c.text.size()), c.text);
    EXPECT_EQ(pc.calls, std::vector<std::string>{});
    EXPECT_EQ(pc.out, "");
  }
}

// An answer from the agent, even a refusal or a busy one, ends the verb after a single call. Only
// an agent that isn't running leads to the offline path.
TEST(PairVerb, ThroughTheRunningAgent) {
  struct Case {
    const char* name;
    Result<PairResponse> answer;
    int status;
    std::string out, err;
  } cases[] = {
      {"paired", PairResponse{.Categories = 3}, 0, std::string(kPaired) + kCheckPage, ""},
      {"paired without rights to change DNS", PairResponse{.Warning = "Paired, but DNS stayed."}, 0,
       std::string(kPaired) + "Paired, but DNS stayed.\n", ""},
      // The listener is slow to come up, but the pairing has taken effect.
      {"listener slow", refusal("listener_slow", "still starting"), 0, std::string(kPaired) + kCheckPage, ""},
      {"already paired", refusal("already_paired", "This computer is already paired."), 1, "",
       "This computer is already paired."},
      {"code refused", refusal("link_code_invalid", "That code didn't work."), 1, "", "That code didn't work."},
      // The agent took the code and is slow to answer: it may be spending it, so nothing is
      // redeemed here as well (no offline pairing after it).
      {"agent busy", agentBusyError(), 1, "",
       "The Vorel agent is busy and didn't answer in time — try again in a minute."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    pc.pairAnswer = c.answer;
    // The blanks around the code and the empty server value are deliberate: the call expected
    // below holds neither.
    Error err = pc.run(pairVerb, {"-code", "  ABCD-2345 ", "-server="});
    EXPECT_EQ(statusOf(err), c.status);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(pc.out, c.out);
    // Trimmed code; an empty -server= is the default service, never a configuration without one.
    EXPECT_EQ(pc.calls, std::vector<std::string>{"agent pair ABCD-2345 dns.vorel.example"});
  }
}

// The agent is tried first even here. The system DNS is read before the code is redeemed, so a
// computer whose DNS can't be captured fails while the code is still unused. Both platforms' texts
// are run because the closing hint names the program and the way to gain rights.
TEST(PairVerb, OfflineRedeemsAndSavesThenSaysWhatToRunNext) {
  for (const PlatformTexts* texts : {&windowsTexts(), &linuxTexts()}) {
    FakeComputer pc;
    Error err = pc.run(pairVerb, {"-code", "ABCD-2345", "-server", "alt.vorel.example", "-name", "den"}, *texts);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(pc.calls, (std::vector<std::string>{"agent pair ABCD-2345 alt.vorel.example", "identity", "read dns",
                                                  "redeem ABCD-2345 den", "save new-uuid"}));
    // The identity must be the freshly generated one, not the old one that load would return, and
    // both resolver lists come from the one DNS reading.
    const Config want{.Server = "alt.vorel.example",
                      .UUID = "new-uuid",
                      .APIKey = "new-key",
                      .BootstrapResolvers = std::vector<std::string>{"192.0.2.53"},
                      .SearchDomains = std::vector<std::string>{"home.arpa"},
                      .OriginalDNS = std::vector<std::string>{"192.0.2.53"}};
    EXPECT_EQ(pc.redeemedWith, want);
    EXPECT_EQ(pc.out, std::string(kPaired) + "Config: voreld.json\nNext:  " + texts->program + " install\n       (" +
                          texts->adminHint + ")\n");
  }
  FakeComputer pc;
  ASSERT_FALSE(pc.run(pairVerb, {"-code", "ABCD-2345"}));
  EXPECT_EQ(pc.redeemedWith->Server, "dns.vorel.example");
  // Index 3 is the fourth call, after the agent attempt, the identity and the DNS reading.
  EXPECT_EQ(pc.calls[3], "redeem ABCD-2345 desk");  // the computer's name by default
}

// The first four rows stop before redeem. The last two reach it: one is refused, and the other has
// its code accepted but cannot save, which is why its message asks for a new code. In all six the
// files stay unchanged and nothing is printed.
TEST(PairVerb, OfflineFailuresSpendNoCodeAndSaveNothing) {
  const Error readFailed = makeError("enumerate adapters: no links");
  struct Case {
    const char* name;
    std::function<void(FakeComputer&)> arrange;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"not elevated", [](FakeComputer& pc) { pc.elevated = false; },
       "this step needs root/Administrator — re-run elevated", {}},
      {"already paired", [](FakeComputer& pc) { pc.files["voreld.json"] = "old-uuid"; },
       "this computer is already paired (voreld.json) — start the Vorel agent, then run `voreld pair` again: it "
       "checks whether your account still knows this computer",
       {}},
      {"system DNS unreadable", [&](FakeComputer& pc) { pc.dns = readFailed; },
       "read current DNS config: enumerate adapters: no links", {"identity", "read dns"}},
      {"only the agent's own address", [](FakeComputer& pc) { pc.dns = DNSConfig{}; },
       "no system DNS servers found — cannot capture bootstrap resolvers", {"identity", "read dns"}},
      {"code refused", [](FakeComputer& pc) { pc.redeemAnswer = makeError("That code didn't work."); },
       "That code didn't work.", {"identity", "read dns", "redeem ABCD-2345 desk"}},
      {"save failed", [](FakeComputer& pc) { pc.saveError = makeError("disk full"); },
       "paired, but the configuration could not be saved (disk full) — pair again with a new code",
       {"identity", "read dns", "redeem ABCD-2345 desk", "save new-uuid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    c.arrange(pc);
    // Taken after arrange, so the already paired row is compared with the file it has just added.
    const auto filesBefore = pc.files;
    Error err = pc.run(pairVerb, {"-code", "ABCD-2345"});
    EXPECT_EQ(statusOf(err), 1);
    EXPECT_EQ(err.text(), c.err);
    // Every row begins with the failed attempt to reach the agent, even the one without elevation,
    // so the table lists only what comes after it.
    std::vector<std::string> calls{"agent pair ABCD-2345 dns.vorel.example"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(pc.calls, calls);
    EXPECT_EQ(pc.files, filesBefore);
    EXPECT_EQ(pc.out, "");
  }
  FakeComputer pc;
  pc.dns = readFailed;
  // The verb puts "read current DNS config:" in front of the text, yet the original error must
  // still be found inside the wrapped one.
  EXPECT_TRUE(pc.run(pairVerb, {"-code", "ABCD-2345"}).is(readFailed));
}

// DNS is pointed here last, once the agent has answered. Done earlier, a service that failed to
// start would leave the computer sending its lookups to an address where nothing replies.
TEST(InstallVerb, RegistersWaitsForTheAgentThenPointsDNS) {
  FakeComputer pc;
  pc.files["voreld.json"] = "old-uuid";
  ASSERT_FALSE(pc.run(installVerb, {}));
  EXPECT_EQ(pc.calls, (std::vector<std::string>{"set browser policies", "install /opt/vorel/voreld", "wait for agent", "point dns"}));
  EXPECT_EQ(pc.out, std::string("Installed. System DNS now routes through Vorel.\n") + kCheckPage);
}

// Each row's call list ends at the step that failed, showing that no later step ran; "point dns"
// appears in none of them.
TEST(InstallVerb, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeComputer&)> arrange;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"not elevated", [](FakeComputer& pc) { pc.elevated = false; }, {}, 1,
       "this step needs root/Administrator — re-run elevated", {}},
      {"not paired", [](FakeComputer& pc) { pc.files.clear(); }, {}, 1,
       "not paired yet (open voreld.json: No such file or directory) — run `voreld pair` first", {}},
      {"service tool fails", [](FakeComputer& pc) { pc.installError = makeError("sc create: exit status 5 (denied)"); },
       {}, 1, "sc create: exit status 5 (denied)", {"set browser policies", "install /opt/vorel/voreld"}},
      {"agent never answers",
       [](FakeComputer& pc) { pc.agentStartError = makeError("no paired agent answered within 15s"); }, {}, 1,
       "the service is installed, but the agent did not come up (no paired agent answered within 15s), so system "
       "DNS was left as it was",
       {"set browser policies", "install /opt/vorel/voreld", "wait for agent"}},
      {"a flag", [](FakeComputer&) {}, {"-force"}, 2, "flag provided but not defined: -force\n" + verbSynopsis("install"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    pc.files["voreld.json"] = "old-uuid";
    // Runs after the default file is added, so that the unpaired row can clear it again.
    c.arrange(pc);
    Error err = pc.run(installVerb, c.args);
    EXPECT_EQ(statusOf(err), c.status);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(pc.calls, c.calls);
    EXPECT_EQ(pc.out, "");
  }
}

// Once elevated, the removal goes through all its steps whatever fails on the way. Only a failure
// to remove the service or restore DNS gives status 1; trouble with the report, the configuration,
// reading DNS or the browser policies becomes a note with status 0.
TEST(UninstallVerb, Outcomes) {
  const std::string notified =
      "Uninstalled. This computer's network settings are back the way they were. If you have an accountability "
      "partner, Vorel is emailing them.\n";
  const std::string settingsBack = "Uninstalled. This computer's network settings are back the way they were.\n";
  struct Case {
    const char* name;
    std::function<void(FakeComputer&)> arrange;
    int status;
    std::string out, err;
    std::vector<std::string> calls;
    // Paths only, without contents. The log survives wherever it existed, and ".uninstalling"
    // remains just in the rows that end with status 1.
    std::set<std::string> filesLeft;
  } cases[] = {
      {"paired: reported, forgotten, removed, restored", [](FakeComputer&) {}, 0, notified, "",
       {"report uninstall", "uninstall service", "clear browser policies", "references", "restore dns"}, {"voreld.log"}},
      {"report failed: the identity is kept",
       [](FakeComputer& pc) { pc.uninstallReport = {false, makeError("service unreachable")}; }, 0, settingsBack,
       "note: could not notify partner (service unreachable) — the server's own sweep will surface it\n",
       {"report uninstall", "uninstall service", "clear browser policies", "references", "restore dns"},
       {"voreld.json", "paused", "probe-armed", "voreld.log"}},
      {"never paired, DNS not ours",
       [](FakeComputer& pc) {
         // Also drops the log and the markers, so an empty set is expected at the end. With no
         // configuration there is no identity to report, and "report uninstall" is missing from
         // the calls.
         pc.files.clear();
         pc.references = false;
       },
       0, "Uninstalled. This computer was never paired, so nobody is emailed.\n", "",
       {"uninstall service", "clear browser policies", "references"}, {}},
      {"configuration unreadable",
       [](FakeComputer& pc) { pc.loadError = makeError("parse voreld.json: not JSON"); }, 0, settingsBack,
       "note: the configuration could not be read (parse voreld.json: not JSON) — nobody was told of the removal\n",
       {"uninstall service", "clear browser policies", "references", "restore dns"}, {"voreld.json", "paused", "probe-armed", "voreld.log"}},
      {"system DNS unreadable", [](FakeComputer& pc) { pc.references = makeError("resolvectl failed"); }, 0,
       notified, "voreld: can't read system DNS (resolvectl failed) — DNS restore skipped\n",
       {"report uninstall", "uninstall service", "clear browser policies", "references"}, {"voreld.log"}},
      {"service and restore both failed: the marker stays",
       [](FakeComputer& pc) {
         // Both errors are set to show that a failed service removal does not keep the verb from
         // trying to restore DNS.
         pc.uninstallError = makeError("sc delete: exit status 5 (Access is denied.)");
         pc.restoreError = makeError("restore DNS on \"Wi-Fi\" (ipv4): exit status 1 (no)");
       },
       1, "", "", {"report uninstall", "uninstall service", "clear browser policies", "references", "restore dns"},
       {".uninstalling", "voreld.log"}},
      {"service removal failed alone",
       [](FakeComputer& pc) { pc.uninstallError = makeError("sc delete: exit status 5 (Access is denied.)"); }, 1,
       "", "", {"report uninstall", "uninstall service", "clear browser policies", "references", "restore dns"},
       {".uninstalling", "voreld.log"}},
      {"a browser policy left in place is noted, the removal goes on",
       [](FakeComputer& pc) { pc.policiesLeft.notSet = {"Firefox: /etc/firefox/policies/policies.json: read-only"}; },
       0, notified, "note: a browser policy could not be taken out (Firefox: /etc/firefox/policies/policies.json: read-only)\n",
       {"report uninstall", "uninstall service", "clear browser policies", "references", "restore dns"}, {"voreld.log"}},
      {"not elevated: nothing reported, marked or removed", [](FakeComputer& pc) { pc.elevated = false; }, 1, "",
       "", {}, {"voreld.json", "paused", "probe-armed", "voreld.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    // The state of a paired computer with both markers and a log. The contents play no part in the
    // result; only which names are left is compared.
    pc.files = {{"voreld.json", "old-uuid"}, {"paused", "reported"}, {"probe-armed", "v2"}, {"voreld.log", ""}};
    c.arrange(pc);
    Error err = pc.run(uninstallVerb, {});
    EXPECT_EQ(statusOf(err), c.status) << err.text();
    EXPECT_EQ(pc.out, c.out);
    EXPECT_EQ(pc.err, c.err);
    EXPECT_EQ(pc.calls, c.calls);
    std::set<std::string> left;
    for (const auto& [path, content] : pc.files) left.insert(path);
    EXPECT_EQ(left, c.filesLeft);
  }
}

// The outcome table leaves error texts out, so they are checked here. The two failures are joined
// with a newline, and each must still be recognisable inside the joined error.
TEST(UninstallVerb, FailureTextsAreJoinedServiceFirst) {
  FakeComputer pc;
  pc.files["voreld.json"] = "old-uuid";
  pc.uninstallError = makeError("sc delete: exit status 5 (Access is denied.)");
  pc.restoreError = makeError("restore DNS on \"Wi-Fi\" (ipv4): exit status 1 (no)");
  Error err = pc.run(uninstallVerb, {});
  EXPECT_EQ(err.text(),
            "sc delete: exit status 5 (Access is denied.)\nrestore DNS on \"Wi-Fi\" (ipv4): exit status 1 (no)");
  EXPECT_TRUE(err.is(pc.uninstallError) && err.is(pc.restoreError));
  // Indexing a missing marker would insert an empty string, so this comparison fails both when the
  // marker is absent and when its content differs.
  EXPECT_EQ(pc.files[".uninstalling"], "1");

  FakeComputer unprivileged;
  unprivileged.elevated = false;
  EXPECT_TRUE(unprivileged.run(uninstallVerb, {}).is(notElevatedError()));
}

// Plain arguments are ignored, but a flag is a usage error that must stop the verb before DNS is
// touched.
TEST(RestoreDnsVerb, HandsBackAndAlwaysFinishes) {
  FakeComputer pc;
  ASSERT_FALSE(pc.run(restoreDnsVerb, {"ignored"}));
  EXPECT_EQ(pc.calls, std::vector<std::string>{"hand back"});
  EXPECT_EQ(pc.out,
            "Done. If Vorel's service is still installed it will point DNS back here when it next starts;\n"
            "`voreld uninstall` removes it for good and tells your partner.\n");
  FakeComputer flagged;
  EXPECT_EQ(statusOf(flagged.run(restoreDnsVerb, {"-now"})), 2);
  EXPECT_EQ(flagged.calls, std::vector<std::string>{});
}

TEST(StatusVerb, Lines) {
  const std::string pairHint =
      "In Vorel on your phone or tablet, open Settings → Add a computer, then enter the code at "
      "http://127.0.0.1:8453 or run: voreld pair -code XXXX-XXXX";
  // Named so that the expected lines can call Guidance on the very record under test. The
  // remaining lines are written out and fix the order: headline, guidance, then the reconnect or
  // update line.
  const Status drifted{.Paired = true, .DNSDrifted = true, .Server = "dns.vorel.example"};
  const Status failing{.Paired = true, .FailOpen = true, .UpdateAvailable = "0.3.0"};
  struct Case {
    const char* name;
    Status status;
    std::vector<std::string> lines;
  } cases[] = {
      {"unpaired", Status{}, {"Not paired", pairHint}},
      {"protected and up to date", Status{.Paired = true, .Protected = true}, {"Protected"}},
      {"disowned, with an update",
       Status{.Paired = true, .Disowned = true, .UpdateAvailable = "0.3.0"},
       {Headline(Status{.Paired = true, .Disowned = true}),
        "This computer was removed from the Vorel account, so nothing is being filtered or reported. Pair it again "
        "from your phone or tablet: Settings → Add a computer.",
        "Vorel 0.3.0 is available."}},
      {"drifted",
       drifted,
       {"Not protected — network settings were changed", Guidance(drifted),
        "Reconnect Vorel is on the page at http://127.0.0.1:8453"}},
      {"failing open, with an update",
       failing,
       {"Not protected — Vorel can't be reached right now", Guidance(failing), "Vorel 0.3.0 is available."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the lines on their own first, then that the verb prints the same lines with a newline
    // after each.
    EXPECT_EQ(statusLines(c.status), c.lines);
    FakeComputer pc;
    pc.status = c.status;
    ASSERT_FALSE(pc.run(statusVerb, {}));
    std::string printed;
    for (const std::string& line : c.lines) printed += line + "\n";
    EXPECT_EQ(pc.out, printed);
  }
}

// False flags such as "paused" and zero counters are still printed, while the unset update version
// and the false disowned flag have no key at all. The double dash must work like -json.
TEST(StatusVerb, JsonIsTheRecordIndentedWithItsKeysLeftOutWhenEmpty) {
  FakeComputer pc;
  pc.status = Status{.Paired = true, .Protected = true, .Server = "dns.vorel.example", .UptimeSecs = 90,
                     .Queries = 7};
  ASSERT_FALSE(pc.run(statusVerb, {"--json"}));
  EXPECT_EQ(pc.out,
            "{\n"
            "  \"paired\": true,\n"
            "  \"protected\": true,\n"
            "  \"paused\": false,\n"
            "  \"fail_open\": false,\n"
            "  \"dns_drifted\": false,\n"
            "  \"server\": \"dns.vorel.example\",\n"
            "  \"uptime_seconds\": 90,\n"
            "  \"queries_since_start\": 7,\n"
            "  \"bypassed_since_start\": 0,\n"
            "  \"failed_open_since_start\": 0,\n"
            "  \"cache_hits_since_start\": 0\n"
            "}\n");
}

// In the first three rows the agent's answer is the failure. The last two have a good answer, so
// their error can come only from the arguments; flag parsing stops at the first plain word, which
// makes "now" the culprit rather than -json.
TEST(StatusVerb, Failures) {
  struct Case {
    const char* name;
    Result<Status> answer;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"nothing answers", agentNotRunningError(), {}, 1, "the Vorel agent isn't running"},
      {"the agent is slow to answer", agentBusyError(), {}, 1,
       "The Vorel agent is busy and didn't answer in time — try again in a minute."},
      {"garbage on the port", makeError("decode status: not JSON"), {}, 1,
       "the answer on 127.0.0.1:8453 is not Vorel's status (decode status: not JSON)"},
      {"unknown flag", Status{}, {"-jsn"}, 2, "flag provided but not defined: -jsn\nusage: voreld status [-json]\n"},
      {"flag after an argument", Status{}, {"now", "-json"}, 2, "unexpected argument \"now\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    pc.status = c.answer;
    Error err = pc.run(statusVerb, c.args);
    EXPECT_EQ(statusOf(err), c.status);
    EXPECT_EQ(err.text().substr(0, c.err.size()), c.err);
    EXPECT_EQ(pc.out, "");
  }
  FakeComputer pc;
  EXPECT_TRUE(pc.run(statusVerb, {}).is(agentNotRunningError()));
}

// Numbers are read as decimal, so "060" is 60 and not octal 48. A plus sign and any run of leading
// zeros are accepted, while blanks, trailing letters and a value too large for an integer give no
// result instead of a wrapped or partial one.
TEST(PauseVerb, MinutesAre15Or60) {
  struct Case {
    const char* arg;
    std::optional<int> minutes;
  } cases[] = {
      {"15", 15}, {"60", 60}, {"060", 60}, {"+15", 15}, {"00000000000000000000015", 15},
      {"30", std::nullopt}, {"-15", std::nullopt}, {"-060", std::nullopt}, {"15x", std::nullopt},
      {"1.5e1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"  15", std::nullopt},
      {"99999999999999999999999999", std::nullopt}, {"0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(parsePauseMinutes(c.arg), c.minutes);
  }
}

// An untimed pause and a timed one use different operations, logged as "pause" and "pause 60".
// "-15" counts as a wrong number with status 1, not as an unknown flag with status 2.
TEST(PauseVerb, AsksTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;
    std::string err;
  } cases[] = {
      {"untimed", {}, 0, {"pause"}, ""},
      {"leading zero", {"060"}, 0, {"pause 60"}, ""},
      {"extra arguments ignored", {"15", "extra"}, 0, {"pause 15"}, ""},
      {"30 minutes", {"30"}, 1, {}, "a pause is 15 or 60 minutes: voreld pause 15, or voreld pause 60"},
      {"negative", {"-15"}, 1, {}, "a pause is 15 or 60 minutes: voreld pause 15, or voreld pause 60"},
      {"a flag", {"-json"}, 2, {}, "flag provided but not defined: -json\n" + verbSynopsis("pause")},
      {"help", {"-h"}, 0, {}, verbSynopsis("pause")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComputer pc;
    Error err = pc.run(pauseVerb, c.args);
    EXPECT_EQ(statusOf(err), c.status);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(pc.calls, c.calls);
  }
  // A refusal passes through with the agent's own wording, and nothing may be printed that
  // suggests a pause took effect.
  FakeComputer refused;
  refused.pauseAnswer = refusal("not_paired", "Vorel isn't set up on this computer yet.");
  EXPECT_EQ(refused.run(pauseVerb, {"15"}).text(), "Vorel isn't set up on this computer yet.");
  EXPECT_EQ(refused.out, "");
}

TEST(PauseVerb, Messages) {
  // The clock time is the computer's own; pin the zone so the words are known.
  const char* zone = std::getenv("TZ");
  // Copied because changing the environment can invalidate the string getenv returned. Later on,
  // the pointer itself is used only to tell whether the variable was set.
  const std::string saved = zone ? zone : "";
  setEnvironment("TZ", "UTC0");
  tzset();
  // 1700000000 is 80000 seconds past midnight UTC, which is 22:13:20 and so prints as 10:13 PM.
  EXPECT_EQ(pausedMessage({.Paused = true, .Reported = true, .Until = 1700000000}),
            "Paused until 10:13 PM. Nothing is blocked while paused. Afterwards your partner gets one email saying "
            "how long it lasted and which blocked categories came up, never the sites. `voreld resume` turns it back "
            "on now.");
  if (zone) {
    setEnvironment("TZ", saved);
  } else {
    // Removed rather than set to an empty string, because an empty TZ means UTC while an unset one
    // means the system's zone.
    unsetEnvironment("TZ");
  }
  // The C library keeps the zone it last read, so it must be told again, or later tests in this
  // process could go on using UTC.
  tzset();
  EXPECT_EQ(pausedMessage({.Paused = true, .Reported = true}),
            "Paused. If you have an accountability partner, Vorel is emailing them. `voreld resume` turns filtering "
            "back on.");
  EXPECT_EQ(pausedMessage({.Paused = true}),
            "Paused, but your partner couldn't be emailed yet. Vorel keeps trying. `voreld resume` turns filtering "
            "back on.");
  // Reported is left false, so this also shows that a pause whose email is still pending counts as
  // a success for the verb.
  FakeComputer pc;
  pc.pauseAnswer = PauseResponse{.Paused = true};
  ASSERT_FALSE(pc.run(pauseVerb, {}));
  EXPECT_EQ(pc.out, pausedMessage({.Paused = true}) + "\n");
}

// Resume goes through the same operation as an untimed pause, with false as its argument, and
// ignores plain arguments. When the agent isn't running, its error comes back unchanged and the
// success line is not printed.
TEST(ResumeVerb, AsksTheAgent) {
  FakeComputer pc;
  pc.pauseAnswer = PauseResponse{.Reported = true};
  ASSERT_FALSE(pc.run(resumeVerb, {"ignored"}));
  EXPECT_EQ(pc.calls, std::vector<std::string>{"resume"});
  EXPECT_EQ(pc.out, "Resumed. Filtering is back on.\n");
  FakeComputer down;
  down.pauseAnswer = agentNotRunningError();
  EXPECT_TRUE(down.run(resumeVerb, {}).is(agentNotRunningError()));
  EXPECT_EQ(down.out, "");
}

}  // namespace
}  // namespace vorel::voreld

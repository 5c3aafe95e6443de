/*
 * Runs the install and uninstall sequences of both systems against a fake that replaces the
 * command runner, the service manager's answers, the pauses and the unit files, so no real service
 * is touched. The fake writes each command down as one line of text, and the tests compare that
 * log, the error texts and the remaining files with what they expect. A test sets the fake's
 * fields first and then passes ops() to the function under test; the operations work on the fake
 * itself, so its state carries over from one call to the next.
 */
#include "platform/service_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/elevation.h"
#include "platform/systemd_unit.h"

namespace vorel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every command; a command whose first two words are listed fails with that status.
struct Fake {
  bool elevated = true;
  std::vector<std::string> ran;
  std::map<std::string, long> failures;
  // The fake's disk, from path to content. The packaged unit is looked up here too, so a test
  // installs "the package" by adding an entry.
  std::map<std::string, std::string> files;
  // What `sc query` prints, one answer a question, the last repeated; once deleted, the service is
  // gone after `lingers` more questions.
  std::vector<std::string> states = {"STATE              : 1  STOPPED"};
  bool deleted = false;
  int lingers = 0;
  std::vector<std::string> configured;
  Error configureError;
  // With this default a failed create or start is not excused by the service's state; only the
  // known exit statuses excuse it.
  ServicePresence presence = ServicePresence::kMissing;
  // The pauses are added up and not waited out, so a test of the full 60 s wait ends at once.
  std::chrono::milliseconds slept{0};

  // The operations capture `this`, so the Fake must outlive them and must not be moved while they
  // are in use.
  ServiceOps ops() {
    ServiceOps o;
    o.isElevated = [this] { return elevated; };
    o.run = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      ran.push_back(line);
      // Reads two words without a check, so each command run through the fake needs at least two.
      std::string key = args[0] + " " + args[1];
      // Listed failures come before the rest: a "sc.exe delete" that is to fail never sets
      // `deleted`, and a failing query never uses up a state.
      if (auto it = failures.find(key); it != failures.end()) {
        return CommandOutput{.output = "[SC] " + args[1] + " FAILED", .err = exitStatusError(it->second)};
      }
      if (key == "sc.exe delete") deleted = true;
      // `lingers` counts down only once `deleted` is set, because the conditions are tested in
      // order. With lingers = 1 the first query after the delete still prints a state, and the
      // second fails with 1060.
      if (key == "sc.exe query" && deleted && lingers-- <= 0) {
        return CommandOutput{.output = "[SC] OpenService FAILED 1060", .err = exitStatusError(1060)};
      }
      if (key == "sc.exe query") {
        std::string state = states.front();
        // The last state is never removed, so a list with a single STOP_PENDING describes a
        // service that never stops.
        if (states.size() > 1) states.erase(states.begin());
        return CommandOutput{.output = "SERVICE_NAME: voreld\n        " + state + "\n"};
      }
      return CommandOutput{};
    };
    o.configure = [this](const std::string& commandLine) {
      configured.push_back(commandLine);
      // Logged among the commands as well, so that the tests can check its place between create
      // and start.
      ran.push_back("configure");
      return configureError;
    };
    o.presence = [this] { return presence; };
    o.sleep = [this](std::chrono::milliseconds pause) { slept += pause; };
    // packagedUnitPath keeps the default from ServiceOps, the path under /lib that the
    // packaged-unit test fills in.
    o.unitPath = "/etc/systemd/system/voreld.service";
    o.writeUnit = [this](const std::string& p, const std::string& c) {
      files[p] = c;
      return Error();
    };
    o.removeUnit = [this](const std::string& p) {
      files.erase(p);
      return Error();
    };
    o.unitExists = [this](const std::string& p) { return files.count(p) > 0; };
    return o;
  }
};

TEST(ServiceCommandLine, QuotedPathWithDoubledBackslashesThenTheVerb) {
  EXPECT_EQ(serviceCommandLine("C:\\Program Files\\Vorel\\voreld.exe"),
            "\"C:\\\\Program Files\\\\Vorel\\\\voreld.exe\" run --service");
  EXPECT_EQ(serviceCommandLine("C:\\a\"b\\v.exe"), "\"C:\\\\a\\\"b\\\\v.exe\" run --service");
}

// The command as the fake joins it, with spaces between arguments. The quoted path and "run
// --service" are a single argument, the value of binPath=, which the joined text does not show.
constexpr char kCreate[] =
    "sc.exe create voreld binPath= \"C:\\\\Program Files\\\\Vorel\\\\voreld.exe\" run --service start= auto "
    "DisplayName= Vorel DNS Agent";

TEST(ScInstallService, CreatesConfiguresAndStarts) {
  Fake f;
  // An Error is true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(scInstallService(f.ops(), "C:\\Program Files\\Vorel\\voreld.exe"));
  EXPECT_THAT(f.ran, ElementsAre(kCreate, "configure", "sc.exe start voreld"));
  EXPECT_THAT(f.configured, ElementsAre("\"C:\\\\Program Files\\\\Vorel\\\\voreld.exe\" run --service"));
}

// The installer package registers the service: install then repairs it, whatever state it is in.
TEST(ScInstallService, AServiceThatExistsIsConfiguredAgainAndStartedOrLeftRunning) {
  struct Case {
    const char* name;
    std::map<std::string, long> failures;
    ServicePresence presence;
  } cases[] = {
      {"registered, stopped", {{"sc.exe create", kScServiceExists}}, ServicePresence::kStopped},
      {"registered, running",
       {{"sc.exe create", kScServiceExists}, {"sc.exe start", kScServiceAlreadyRunning}},
       ServicePresence::kRunning},
      {"created, started by someone else meanwhile", {{"sc.exe start", kScServiceAlreadyRunning}},
       ServicePresence::kRunning},
      // wine's sc.exe exits 1 for every failure: the service manager says what happened.
      {"registered and running, sc.exe says only 1", {{"sc.exe create", 1}, {"sc.exe start", 1}},
       ServicePresence::kRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.failures = c.failures;
    f.presence = c.presence;
    EXPECT_FALSE(scInstallService(f.ops(), "C:\\Program Files\\Vorel\\voreld.exe"));
    // The log is the same in each case, since a failed create or start does not cut the sequence
    // short here. Exit status 1 matches neither known status, so in the last case `presence`
    // decides: create is excused because the service is not missing, start because it is running.
    EXPECT_THAT(f.ran, ElementsAre(kCreate, "configure", "sc.exe start voreld"));
  }
}

TEST(ScInstallService, FailuresStopTheSequenceWithTheirTexts) {
  Fake denied;
  // Status 5 is not "exists" and `presence` is still kMissing, so this failure is final.
  denied.failures["sc.exe create"] = 5;
  EXPECT_EQ(scInstallService(denied.ops(), "C:\\v.exe").text(), "sc create: exit status 5 ([SC] create FAILED)");
  EXPECT_EQ(denied.ran.size(), 1u) << "nothing is configured or started when create fails";

  Fake unconfigurable;
  // "Exists" lets the sequence go on to configure, whose own error then ends it before start.
  unconfigurable.failures["sc.exe create"] = kScServiceExists;
  unconfigurable.configureError = makeError("open the service voreld: Access is denied.");
  EXPECT_EQ(scInstallService(unconfigurable.ops(), "C:\\v.exe").text(),
            "configure the service: open the service voreld: Access is denied.");
  EXPECT_EQ(unconfigurable.ran.back(), "configure") << "not started";

  Fake start;  // the service is there, but did not start
  // 1053 is not the "already running" status, so the service manager is asked, and its answer,
  // stopped, does not excuse the failure.
  start.failures["sc.exe start"] = 1053;
  start.presence = ServicePresence::kStopped;
  EXPECT_EQ(scInstallService(start.ops(), "C:\\v.exe").text(), "sc start: exit status 1053 ([SC] start FAILED)");

  Fake user;
  user.elevated = false;
  EXPECT_TRUE(scInstallService(user.ops(), "C:\\v.exe").is(notElevatedError()));
  EXPECT_TRUE(scUninstallService(user.ops()).is(notElevatedError()));
  // The empty log shows that elevation is checked before the first command, for install and
  // uninstall alike.
  EXPECT_THAT(user.ran, IsEmpty());
}

TEST(ScUninstallService, AMissingServiceIsSuccessOtherFailuresAreNot) {
  Fake missing;
  missing.failures["sc.exe stop"] = 1060;
  // A failing query counts as "done" for the wait, so a single question is asked. The 1060 from
  // delete then means success at once, with no second wait.
  missing.failures["sc.exe query"] = 1060;
  missing.failures["sc.exe delete"] = 1060;
  EXPECT_FALSE(scUninstallService(missing.ops()));
  EXPECT_THAT(missing.ran, ElementsAre("sc.exe stop voreld", "sc.exe query voreld", "sc.exe delete voreld"));

  Fake denied;
  denied.failures["sc.exe delete"] = 5;
  Error err = scUninstallService(denied.ops());
  EXPECT_EQ(err.text(), "sc delete: exit status 5 ([SC] delete FAILED)");
  EXPECT_FALSE(scServiceMissing(err));
  // The status must survive wrapping, because scUninstallService asks this of an error that step()
  // has already wrapped.
  EXPECT_TRUE(scServiceMissing(wrapf(exitStatusError(1060), "x: {}", exitStatusError(1060))));
}

TEST(ScUninstallService, DeletesOnceTheStoppingServiceHasEndedAndReturnsOnceItIsGone) {
  Fake stopping;
  stopping.states = {"STATE              : 3  STOP_PENDING", "STATE              : 3  STOP_PENDING",
                     "STATE              : 1  STOPPED"};
  stopping.lingers = 1;  // its process is still exiting
  ASSERT_FALSE(scUninstallService(stopping.ops()));
  EXPECT_THAT(stopping.ran,
              ElementsAre("sc.exe stop voreld", "sc.exe query voreld", "sc.exe query voreld", "sc.exe query voreld",
                          "sc.exe delete voreld", "sc.exe query voreld", "sc.exe query voreld"));
  // Three pauses of 500 ms: two before the service shows STOPPED, one while it lingers after the
  // delete.
  EXPECT_EQ(stopping.slept, std::chrono::milliseconds(1500));

  Fake stuck;  // never stops: deleted anyway once the bounded wait is over, and not waited for again
  stuck.states = {"STATE              : 3  STOP_PENDING"};
  stuck.lingers = 1000;
  ASSERT_FALSE(scUninstallService(stuck.ops()));
  EXPECT_EQ(stuck.ran.end()[-2], "sc.exe delete voreld");
  EXPECT_EQ(stuck.ran.back(), "sc.exe query voreld");
  // Both waits draw on the same 60 s. The first spends them all in 120 pauses of 500 ms, so after
  // the delete one question is asked and no pause follows.
  EXPECT_EQ(stuck.slept, kServiceStopWait);
}

TEST(SystemdService, InstallWritesTheUnitThenEnablesUninstallReverses) {
  Fake f;
  ASSERT_FALSE(systemdInstallService(f.ops(), "/opt/vorel agent/voreld"));
  // A reference into the fake's files: it is valid until the uninstall below erases the entry, so
  // `unit` must not be read after that.
  const std::string& unit = f.files.at("/etc/systemd/system/voreld.service");
  EXPECT_THAT(unit, ::testing::HasSubstr("\nType=notify\n"));
  // The space in the folder name forces the quotes; without them systemd would split the path into
  // two words.
  EXPECT_THAT(unit, ::testing::HasSubstr("\nExecStart=\"/opt/vorel agent/voreld\" run --service\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nRestart=on-failure\nRestartSec=5s\n"));
  // Five restarts 5 s apart fit in the 60 s window, so a start that always fails stops there
  // (systemd's default 10 s window is shorter than five restarts and never stops a loop).
  EXPECT_THAT(unit, ::testing::HasSubstr("\nStartLimitIntervalSec=60\nStartLimitBurst=5\n\n[Service]\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nWantedBy=multi-user.target\n"));
  EXPECT_THAT(f.ran, ElementsAre("systemctl daemon-reload", "systemctl enable --now voreld.service"));

  Error again = systemdInstallService(f.ops(), "/usr/sbin/voreld");
  EXPECT_EQ(again.text(), "install unit: /etc/systemd/system/voreld.service already exists");
  // writeUnit would assign to the same map entry, so a replaced unit would show through this
  // reference.
  EXPECT_THAT(unit, ::testing::HasSubstr("/opt/vorel agent/voreld")) << "an existing unit is not replaced";

  f.ran.clear();
  ASSERT_FALSE(systemdUninstallService(f.ops()));
  EXPECT_THAT(f.ran, ElementsAre("systemctl disable --now voreld.service", "systemctl daemon-reload"));
  EXPECT_THAT(f.files, IsEmpty());

  f.ran.clear();
  EXPECT_FALSE(systemdUninstallService(f.ops())) << "a missing unit is not an error";
  // With a unit in neither place there is nothing to disable, so not even systemctl is run.
  EXPECT_THAT(f.ran, IsEmpty());
}

TEST(SystemdService, ThePackagedUnitIsTheUnitInstallWrites) {
  // The packaged path goes through the same replacement as any other. It holds only plain
  // characters, so it is put back without quotes and the text stays identical.
  EXPECT_EQ(systemdUnit(kPackagedExecutable), kPackagedSystemdUnit);
  EXPECT_THAT(systemdUnit(kPackagedExecutable), ::testing::HasSubstr("\nExecStart=/usr/sbin/voreld run --service\n"));
  const std::string elsewhere = systemdUnit("/opt/dev/build/voreld");
  EXPECT_THAT(elsewhere, ::testing::HasSubstr("\nExecStart=/opt/dev/build/voreld run --service\n"));
  // Only the program's path differs.
  std::string back = elsewhere;
  back.replace(back.find("/opt/dev/build/voreld"), std::string_view("/opt/dev/build/voreld").size(),
               kPackagedExecutable);
  // With the path put back the whole text must match, which shows that a program under /opt gets
  // the hardening unchanged.
  EXPECT_EQ(back, kPackagedSystemdUnit);
  for (const char* line : {"\nType=notify\n", "\nWatchdogSec=30s\n", "\nStateDirectory=vorel\n",
                           "\nBefore=nss-lookup.target\n", "\nWants=nss-lookup.target network-online.target\n",
                           "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_ADMIN\n"}) {
    EXPECT_THAT(elsewhere, ::testing::HasSubstr(line));
  }
}

TEST(SystemdService, AProgramInAHiddenFolderStaysReachable) {
  EXPECT_THAT(systemdUnit(kPackagedExecutable), ::testing::HasSubstr("\nProtectHome=yes\nPrivateTmp=yes\n"));
  EXPECT_THAT(systemdUnit("/opt/vorel/voreld"), ::testing::HasSubstr("\nProtectHome=yes\nPrivateTmp=yes\n"));
  EXPECT_THAT(systemdUnit("/home/dev/vorel/build/voreld"), ::testing::HasSubstr("\nProtectHome=read-only\nPrivateTmp=yes\n"));
  EXPECT_THAT(systemdUnit("/root/vorel/voreld"), ::testing::HasSubstr("\nProtectHome=read-only\n"));
  // Just the setting that hides the program's folder is relaxed: /tmp changes PrivateTmp and
  // leaves ProtectHome as it was.
  EXPECT_THAT(systemdUnit("/tmp/build/voreld"), ::testing::HasSubstr("\nProtectHome=yes\nPrivateTmp=no\n"));
  // The folder prefixes end in a slash, so "/homely/" is not taken for "/home/".
  EXPECT_THAT(systemdUnit("/homely/voreld"), ::testing::HasSubstr("\nProtectHome=yes\n"));
}

TEST(SystemdService, ExecPathIsOneWordOfExecStart) {
  struct Case {
    const char* path;
    const char* word;
  } kCases[] = {
      {"/usr/sbin/voreld", "/usr/sbin/voreld"},
      {"/opt/vorel-1.2/bin_x/voreld+", "/opt/vorel-1.2/bin_x/voreld+"},
      {"/opt/vorel agent/voreld", "\"/opt/vorel agent/voreld\""},
      {"/opt/50%/voreld", "\"/opt/50%%/voreld\""},
      {"/opt/$HOME/voreld", "\"/opt/$$HOME/voreld\""},
      {"/opt/a\"b\\c/voreld", "\"/opt/a\\\"b\\\\c/voreld\""},
  };
  // The first two paths stay bare because "-", ".", "_" and "+" count as plain. In the others "%"
  // and "$" are doubled so that systemd reads them as ordinary characters, while a quote or
  // backslash gets a backslash in front.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(systemdExecPath(c.path), c.word);
  }
}

TEST(SystemdService, ThePackagesUnitIsUsedNotWrittenAndLeftToThePackage) {
  Fake f;
  f.files["/lib/systemd/system/voreld.service"] = kPackagedSystemdUnit;
  ASSERT_FALSE(systemdInstallService(f.ops(), "/usr/sbin/voreld"));
  // No daemon-reload here, since install wrote no file for systemd to read again.
  EXPECT_THAT(f.ran, ElementsAre("systemctl enable --now voreld.service"));
  EXPECT_EQ(f.files.size(), 1u) << "no second unit in /etc";

  f.ran.clear();
  ASSERT_FALSE(systemdUninstallService(f.ops()));
  EXPECT_THAT(f.ran, ElementsAre("systemctl disable --now voreld.service"));
  EXPECT_EQ(f.files.count("/lib/systemd/system/voreld.service"), 1u) << "the package removes its own file";
}

TEST(SystemdService, AFailedEnableIsReportedWithItsOutput) {
  Fake f;
  // The unit is written and daemon-reload succeeds before this step fails. The "[SC]" in the
  // expected text is the fake's wording for a failure of whatever command.
  f.failures["systemctl enable"] = 1;
  EXPECT_EQ(systemdInstallService(f.ops(), "/usr/sbin/voreld").text(),
            "systemctl enable: exit status 1 ([SC] enable FAILED)");
}

}  // namespace
}  // namespace vorel

// The Windows implementation where wine is faithful to Windows: the browser policies' registry
// values, process launch and argument quoting, adapter enumeration and decoding, the access rule as SDDL, DnsQuery_W's deadline, and
// the service dispatcher's lifecycle through the service manager.
#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing.h"
#include "platform/browser_policy.h"
#include "platform/command.h"
#include "platform/elevation.h"
#include "platform/file_protection.h"
#include "platform/ip_text.h"
#include "platform/service_registration.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file next to this test program (the build puts the helper programs there).
std::string besideTest(const char* name) {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string self = win::narrow(std::wstring_view(path, n));
  return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

std::string tempFile(const char* name) {
  wchar_t dir[MAX_PATH];
  DWORD n = ::GetTempPathW(MAX_PATH, dir);
  return win::narrow(std::wstring_view(dir, n)) + name;
}

// The real registry store with every key moved under a scratch key of this test's own.
TEST(BrowserPolicyWin, ValuesWrittenBesideAnAdministratorsAndTakenOutAgain) {
  const std::string scratch = "SOFTWARE\\Policies\\VorelTest" + std::to_string(::GetCurrentProcessId());
  PolicyStore store = systemPolicyStore();
  for (BrowserPolicy& p : store.policies) p.where = scratch + p.where.substr(std::string("SOFTWARE\\Policies").size());
  auto value = [&](const std::string& key, const std::string& name) -> std::string {
    wchar_t text[64] = {};
    DWORD n = 0, size = sizeof text, type = 0;
    const std::wstring k = win::widen(scratch + key), v = win::widen(name);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), v.c_str(), RRF_RT_REG_SZ, &type, text, &size) == ERROR_SUCCESS) {
      return "sz:" + win::narrow(text);
    }
    size = sizeof n;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, k.c_str(), v.c_str(), RRF_RT_REG_DWORD, &type, &n, &size) == ERROR_SUCCESS) {
      return "dword:" + std::to_string(n);
    }
    return "absent";
  };
  // An administrator chose Edge's secure DNS: theirs stays, and Edge is reported.
  HKEY edge = nullptr;
  const std::wstring edgeKey = win::widen(scratch + "\\Microsoft\\Edge");
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, edgeKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &edge, nullptr),
            ERROR_SUCCESS);
  const wchar_t secure[] = L"secure";
  ASSERT_EQ(::RegSetValueExW(edge, L"DnsOverHttpsMode", 0, REG_SZ, reinterpret_cast<const BYTE*>(secure), sizeof secure),
            ERROR_SUCCESS);
  ::RegCloseKey(edge);
  TempDir dir;

  BrowserPolicyReport applied = applyBrowserPoliciesWith(store, dir.file("record.json"));
  EXPECT_EQ(applied.set, (std::vector<std::string>{"Google Chrome", "Brave", "Chromium", "Firefox"}));
  ASSERT_EQ(applied.notSet.size(), 1u);
  EXPECT_THAT(applied.notSet[0], StartsWith("Microsoft Edge: "));
  EXPECT_EQ(value("\\Google\\Chrome", "DnsOverHttpsMode"), "sz:off");
  EXPECT_EQ(value("\\Mozilla\\Firefox\\DNSOverHTTPS", "Enabled"), "dword:0");
  EXPECT_EQ(value("\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked"), "dword:1");
  EXPECT_EQ(value("\\Microsoft\\Edge", "DnsOverHttpsMode"), "sz:secure");

  BrowserPolicyReport removed = removeBrowserPoliciesWith(store, dir.file("record.json"));
  EXPECT_TRUE(removed.notSet.empty());
  EXPECT_EQ(value("\\Google\\Chrome", "DnsOverHttpsMode"), "absent");
  EXPECT_EQ(value("\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked"), "absent");
  EXPECT_EQ(value("\\Microsoft\\Edge", "DnsOverHttpsMode"), "sz:secure");
  HKEY gone = nullptr;
  EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(scratch + "\\Google").c_str(), 0, KEY_READ, &gone),
            ERROR_SUCCESS)
      << "the keys the apply made go with the values";
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, win::widen(scratch).c_str());
}

TEST(RunCommandWin, EveryArgumentArrivesWholeAndOutputIsCombined) {
  std::string echo = besideTest("echo_args.exe");
  std::vector<std::string> args = {"Wi-Fi 2", "say \"hi\"", "C:\\Program Files\\Vorel\\", "", "a\\\\b", "--stderr",
                                   "Ethernet"};
  std::vector<std::string> command = {echo};
  command.insert(command.end(), args.begin(), args.end());
  CommandOutput out = runCommand(command);
  ASSERT_FALSE(out.err) << out.err.text() << "\n" << out.output;
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out.output, expected);
}

TEST(RunCommandWin, FailuresNameTheExitStatusTheMissingToolAndTheTimeLimit) {
  std::string echo = besideTest("echo_args.exe");
  CommandOutput exited = runCommand({echo, "--exit=1060"});
  EXPECT_EQ(exited.err.text(), "exit status 1060");
  EXPECT_EQ(exited.output, "[--exit=1060]\n");
  EXPECT_TRUE(scServiceMissing(exited.err));

  CommandOutput missing = runCommand({"vorel-no-such-tool.exe"});
  EXPECT_THAT(missing.err.text(), StartsWith("start vorel-no-such-tool.exe: "));
  EXPECT_EQ(exitStatusOf(missing.err), std::nullopt);

  auto start = std::chrono::steady_clock::now();
  CommandOutput hung = runCommand({echo, "--sleep=20000"}, 300ms);
  EXPECT_THAT(hung.err.text(), HasSubstr("did not finish within 300ms and was stopped"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(AdaptersWin, TheSystemListDecodesAndTheChoiceKeepsOnlyNamedUpEthernetOrWifi) {
  auto raw = win::rawAdapters();
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_FALSE(raw->empty()) << "every system lists at least its loopback adapter";
  for (const RawAdapter& r : *raw) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.name.empty());
    for (const auto& sa : r.dnsServers) {
      bool v4 = false;
      std::string text = decodeDnsServer(sa.data(), sa.size(), &v4);
      if (!text.empty()) {
        EXPECT_TRUE(parseIp(text)) << text;
      }
    }
  }
  auto kept = keepAdapters(*raw);
  if (!kept) {
    EXPECT_EQ(kept.error().text(), noAdaptersError().text());
    return;
  }
  for (const AdapterInfo& a : *kept) EXPECT_FALSE(a.name.empty());
}

TEST(ElevationWin, AnswersWithoutError) {
  // wine gives every process the Administrators group; real Windows decides this per token.
  EXPECT_TRUE(isElevated());
}

TEST(RestrictToAdminsWin, OwnerAdministratorsAndAProtectedListOfSystemAndAdministrators) {
  auto sddl = win::restrictedFolderSddl();
  ASSERT_TRUE(sddl) << sddl.error().text();
  EXPECT_EQ(*sddl, "O:BAD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)");

  std::string folder = tempFile("vorel-restrict-test");
  ::CreateDirectoryW(win::widen(folder).c_str(), nullptr);
  EXPECT_FALSE(RestrictToAdmins(folder));
  // The retry's error is returned as the system gives it, with nothing around it.
  const std::string missing = RestrictToAdmins(folder + "\\missing").text();
  EXPECT_THAT(missing, AnyOf(win::errorText(ERROR_FILE_NOT_FOUND), win::errorText(ERROR_PATH_NOT_FOUND)));
  ::RemoveDirectoryW(win::widen(folder).c_str());
}

TEST(DnsQueryWin, ACallThatOutlivesTheDeadlineGivesNoVerdictInTime) {
  // A server that takes the question and never answers. (Records and NXDOMAIN are not tested
  // here: wine 8's DnsQuery_W does not take replies from a responder on a loopback address of our
  // own — it asks again and ends with 9002 — so that mapping is confirmed only on Windows.)
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET silentServer = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  sin.sin_addr.s_addr = htonl(0x7f4d0036);  // 127.77.0.54
  ASSERT_EQ(::bind(silentServer, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0)
      << "port 53 on 127.77.0.54 is needed (root, or the test's own namespace)";
  auto start = std::chrono::steady_clock::now();
  OsConfirmation silent = win::dnsQueryA("exists.vorel.test", 300ms, "127.77.0.54");
  EXPECT_EQ(silent.answer, kOsNoVerdict);
  EXPECT_EQ(silent.text, "DnsQuery_W gave no answer before the probe's deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::closesocket(silentServer);
  EXPECT_EQ(win::dnsQueryA("x.test", 1s, "not-an-address").text, "DnsQuery_W: bad server address \"not-an-address\"");
}

// The service's state as the service manager reports it.
DWORD serviceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service, &status)) return 0;
  return status.dwCurrentState;
}

bool waitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 200; ++i) {
    if (serviceState(service) == state) return true;
    ::Sleep(50);
  }
  return false;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test service's log with the process id of its first line left out, and that id.
std::pair<std::string, DWORD> serviceLog(const std::string& path) {
  std::string text = readAll(path);
  DWORD pid = 0;
  if (text.rfind("start pid ", 0) == 0) {
    size_t end = text.find('\n');
    pid = static_cast<DWORD>(std::stoul(text.substr(10, end - 10)));
    text = "start" + text.substr(end);
  }
  return {text, pid};
}

// Registered, started and stopped through the service manager's own interface: wine's sc.exe
// reports success for a create it did not make, so it cannot stand in for Windows' here.
class ServiceDispatcherWin : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << win::errorText(::GetLastError());
  }
  void TearDown() override {
    if (service_) {
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_) ::CloseServiceHandle(manager_);
  }

  // Registers the test service under a name of its own (the tests may run side by side) with
  // this log file and flag, on the command line InstallService would give it.
  void install(const std::string& name, const std::string& log, const char* flag) {
    std::string command = quoteWindowsArg(besideTest("test_service.exe")) + " " + name + " " + quoteWindowsArg(log);
    if (flag) command += std::string(" ") + flag;
    service_ = ::CreateServiceW(manager_, win::widen(name).c_str(), win::widen(name).c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                win::widen(command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << win::errorText(::GetLastError());
    // wine's service manager gives a new service process a few seconds to reach the dispatcher;
    // in a fresh prefix the first ones take longer, so a start that timed out (or is still
    // pending: the database stays locked meanwhile) is asked again, within 30 seconds.
    DWORD error = 0;
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (::StartServiceW(service_, 0, nullptr)) return;
      error = ::GetLastError();
      if (error == ERROR_SERVICE_ALREADY_RUNNING) return;
      if (error != ERROR_SERVICE_REQUEST_TIMEOUT && error != ERROR_SERVICE_DATABASE_LOCKED) break;
      ::Sleep(1000);
    }
    FAIL() << "start " << name << ": " << win::errorText(error);
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceDispatcherWin, StartRunningStopThroughTheServiceManager) {
  std::string log = tempFile("vorel-service-stop.log");
  ::DeleteFileW(win::widen(log).c_str());
  install("vorel-test-stop", log, nullptr);
  ASSERT_TRUE(waitForState(service_, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  EXPECT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status)) << win::errorText(::GetLastError());
  ASSERT_TRUE(waitForState(service_, SERVICE_STOPPED));
  ASSERT_TRUE(::QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  for (int i = 0; i < 100 && readAll(log).find("exit code") == std::string::npos; ++i) ::Sleep(50);
  EXPECT_EQ(serviceLog(log).first, "start\nstop cause 0\nended\nexit code 0\n");
}

TEST_F(ServiceDispatcherWin, ADaemonThatEndsByItselfStopsTheServiceWithExitCodeOne) {
  std::string log = tempFile("vorel-service-self.log");
  ::DeleteFileW(win::widen(log).c_str());
  install("vorel-test-self", log, "--end-by-itself");
  ASSERT_TRUE(waitForState(service_, SERVICE_STOPPED));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwWin32ExitCode, 1u);
  for (int i = 0; i < 100 && readAll(log).find("exit code") == std::string::npos; ++i) ::Sleep(50);
  EXPECT_EQ(serviceLog(log).first, "start\nended\nexit code 1\n");
}

TEST_F(ServiceDispatcherWin, AProcessThatOutlivesItsStoppedServiceIsEnded) {
  std::string log = tempFile("vorel-service-hang.log");
  ::DeleteFileW(win::widen(log).c_str());
  install("vorel-test-hang", log, "--hang-after-stop");
  ASSERT_TRUE(waitForState(service_, SERVICE_RUNNING));
  DWORD pid = serviceLog(log).second;
  ASSERT_NE(pid, 0u) << readAll(log);
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(process, nullptr) << win::errorText(::GetLastError());

  SERVICE_STATUS status{};
  EXPECT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status)) << win::errorText(::GetLastError());
  ASSERT_TRUE(waitForState(service_, SERVICE_STOPPED));
  // Ended a second after the stop, by the host (the process itself would wait forever).
  EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  EXPECT_TRUE(::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0u);
  ::CloseHandle(process);
  EXPECT_EQ(serviceLog(log).first, "start\nstop cause 0\nended\nhanging\n");
}

TEST(ServiceDispatcherWinDirect, OutsideTheServiceManagerTheDispatcherRefuses) {
  CommandOutput out = runCommand({besideTest("test_service.exe"), "vorel-test-direct", tempFile("vorel-direct.log")});
  EXPECT_EQ(exitStatusOf(out.err), 3);
  EXPECT_THAT(out.output, HasSubstr("start the service dispatcher for vorel-test-direct: "));
}

}  // namespace
}  // namespace vorel

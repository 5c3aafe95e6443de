// The administrator's verbs: pair, install, uninstall, restore-dns, status, pause and resume.
//
// Each verb is a function of its arguments and of AdminOps, the narrow set of operations it may
// call: the running agent through its local API, the configuration store, the filtering service,
// and this computer's DNS control and service registration. It writes sentences for a person to
// the Console and returns an error for the dispatch to print ("voreld: <text>", exit status 1); a
// UsageError carries its own text and exit status instead. Production values are in
// systemAdminOps(); the tests build fakes. A verb runs once on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "config/config.h"
#include "local/records.h"
#include "platform/browser_policy.h"
#include "platform/dns_control.h"
#include "usage.h"

namespace vorel::voreld {

// Where a verb writes: results to standard output, notes and log lines to standard error.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// A mistake in the command line (exit status 2), or a request for help (0). The text is printed
// as it stands, flag listing included.
class UsageError : public ErrorNode {
 public:
  UsageError(std::string text, int exitStatus) : ErrorNode(std::move(text)), status(exitStatus) {}
  int status;
};

// The running agent, through 127.0.0.1:8453. Nothing listening is agentNotRunningError(); a
// connection taken and left unanswered within the client's 30 s is agentBusyError(), after which
// the agent may still act on the request; a refusal is the agent's LocalError.
struct AgentLink {
  std::function<Result<Status>()> status;
  std::function<Result<PairResponse>(const std::string& code, const std::string& server)> pair;
  std::function<Result<PauseResponse>(bool paused)> setPaused;
  std::function<Result<PauseResponse>(int minutes)> pauseFor;
};

struct NewIdentity {
  std::string uuid;
  std::string apiKey;
};

struct AdminOps {
  const PlatformTexts* texts = &platformTexts();
  AgentLink agent;

  // The configuration and the files beside it.
  std::function<Result<Config>()> load;
  std::function<Error(const Config&)> save;
  std::string configPath;
  std::string uninstallMarker;
  std::string pausedMarker;
  std::string armedMarker;
  std::function<Error(const std::string& path, std::string_view content)> writeFile;
  std::function<Error(const std::string& path)> removeFile;

  // The filtering service, for pairing and uninstalling without the agent.
  std::string defaultServer;
  std::function<std::string()> deviceName;
  std::function<Result<NewIdentity>()> generateIdentity;
  std::function<Result<uint16_t>(const Config&, const std::string& code, const std::string& name)> redeem;
  // (forget the local identity, error)
  std::function<std::pair<bool, Error>(const Config&)> reportUninstall;

  // This computer.
  std::function<bool()> isElevated;
  std::function<Result<DNSConfig>()> currentDNS;
  std::function<Error()> pointDNS;
  std::function<Result<bool>()> referencesAgent;
  std::function<Error()> restoreDNS;
  // restore-dns: the agent's own hand-back, its log lines on standard error.
  std::function<void()> handBackDNS;
  std::function<Result<std::string>()> executablePath;
  std::function<Error(const std::string& exePath)> installService;
  std::function<Error()> uninstallService;
  // install: the browsers' own DNS-over-HTTPS turned off by policy; uninstall: back as it was.
  std::function<BrowserPolicyReport()> setBrowserPolicies;
  std::function<BrowserPolicyReport()> clearBrowserPolicies;
  // install: waits (bounded) until the service just started answers as a paired agent.
  std::function<Error()> waitForAgent;
};

// A pairing code is nine characters; anything this long was pasted by mistake.
inline constexpr size_t kMaxCodeLength = 100;

Error pairVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error installVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error uninstallVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error restoreDnsVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error statusVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error pauseVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);
Error resumeVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args);

// Parses the flags of a verb that takes no other arguments; a mistake is a UsageError (status 2, or
// 0 for -h), and so is an argument left over.
Error parseOnlyFlags(FlagSet& flags, const std::vector<std::string>& args);

// The pieces of the verbs' output and argument rules, tested on their own.
std::vector<std::string> statusLines(const Status& s);
std::string pausedMessage(const PauseResponse& r);
// The agent's answer to a pairing as lines, or the error to print.
Result<std::vector<std::string>> daemonPairLines(const Result<PairResponse>& answer);
// The pause argument: 15 or 60, with an optional sign and leading zeros; nullopt otherwise.
std::optional<int> parsePauseMinutes(std::string_view arg);

// This computer's operations (the agent's local API, the service, the platform).
AdminOps systemAdminOps();

}  // namespace vorel::voreld

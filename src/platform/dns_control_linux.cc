// Linux: systemd-resolved's per-link DNS when it runs (read over D-Bus with busctl, changed with
// resolvectl, what each link had kept in a record for the hand-back), otherwise /etc/resolv.conf
// as one pseudo-adapter.
//
// Each link is read from its own object (one busctl run per link): the manager's list of every
// link's servers files loopback servers, the agent's, under the loopback link.
//
// busctl and resolvectl are run as programs rather than a D-Bus library linked in: libsystemd
// would add its own pages to the agent's resident memory for a read once a minute, and both tools
// come with every system that has resolved. busctl's JSON is a machine interface; resolvectl's
// listings are text for people and are not read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/dns_control.h"
#include "platform/elevation.h"
#include "platform/linux_links.h"
#include "platform/resolv_conf.h"
#include "platform/resolved_links.h"

namespace vorel {
namespace {

constexpr char kResolvedSocket[] = "/run/systemd/resolve/io.systemd.Resolve";

CommandOutput asOutput(Error err) { return CommandOutput{.output = "", .err = std::move(err)}; }

Result<std::vector<AdapterInfo>> enumerateResolved(const CommandRunner& run) {
  std::vector<LinuxLink> links = connectedLinks(readLinks("/sys/class/net", "/proc/sys/net/ipv6/conf"));
  if (links.empty()) return noAdaptersError();
  std::map<int, ResolvedLink> resolved;
  for (const LinuxLink& l : links) {
    if (l.ifindex <= 0) continue;
    CommandOutput out = run(busctlLinkRead(l.ifindex));
    if (out.err) {
      return wrapf(out.err, "enumerate adapters: busctl on {}: {} ({})", l.name, out.err, trimSpace(out.output));
    }
    Result<ResolvedLink> link = parseResolvedLink(out.output);
    if (!link) return wrapf(link.error(), "enumerate adapters: {}: {}", l.name, link.error());
    resolved[l.ifindex] = std::move(*link);
  }
  std::vector<AdapterInfo> adapters = linksWithDns(links, resolved);
  for (AdapterInfo& a : adapters) {
    Result<std::string> state = readFile(fmt::format("/run/systemd/netif/links/{}", a.ifindex), 64 * 1024);
    a.networkdManaged = state && networkdManages(*state);
  }
  return adapters;
}

// The record of what the links had; missing is empty. A damaged one is logged and read as empty:
// the links it described are then handed back with `resolvectl revert`, as before records.
ResolvedRecord loadRecord(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text) {
    if (!isNotExist(text.error())) logf("[platform] can't read {} ({}) — handing back without it", path, text.error());
    return {};
  }
  Result<ResolvedRecord> record = decodeResolvedRecord(*text);
  if (!record) {
    logf("[platform] {} is damaged ({}) — handing back without it", path, record.error());
    return {};
  }
  return *record;
}

// `locked`: under RecordLock. A writer that went on without it writes through a temporary file of
// its own, so that two writers at once never mix their texts in one: the last rename wins whole.
Error saveRecord(const std::string& path, const ResolvedRecord& record, bool locked) {
  if (record.links.empty()) return removeFile(path);
  const std::string tmp = locked ? std::string() : fmt::format("{}.tmp.{}", path, ::getpid());
  return writeFileAtomic(path, encodeResolvedRecord(record), kFileMode, tmp);
}

// Holds the record's folder locked (flock on the folder itself, so no lock file is left behind)
// while the record is read, changed and written: the installer and the agent it starts, or a
// Reconnect and the drift monitor, may record links at the same moment. Waits at most about 5 s;
// unlocked after that, the write still happens (a lost entry costs a revert at the hand-back, a
// pointing not made costs filtering).
class RecordLock {
 public:
  explicit RecordLock(const std::string& recordPath) : fd_(::open(dirName(recordPath).c_str(), O_RDONLY | O_CLOEXEC)) {
    for (int i = 0; fd_ >= 0 && i < 100; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      ::usleep(50000);
    }
  }
  bool held() const { return held_; }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

Error recordCaptured(const std::string& path, const std::vector<ResolvedLink>& captured) {
  RecordLock lock(path);
  ResolvedRecord record = loadRecord(path);
  if (!mergeCaptured(record, captured)) return Error();
  return saveRecord(path, record, lock.held());
}

PointCommand inProcess(const char* what, std::string_view adapter, std::function<CommandOutput()> body) {
  PointCommand c{.args = {what, std::string(adapter)}, .bestEffort = false, .adapter = std::string(adapter),
                 .family = what};
  c.inProcess = std::move(body);
  return c;
}

std::vector<PointCommand> resolvedPointSteps(const std::vector<AdapterInfo>& adapters, const std::string& recordPath) {
  ResolvedRecord recorded = loadRecord(recordPath);
  std::vector<ResolvedLink> current;
  std::vector<bool> namesAgent;
  for (const AdapterInfo& a : adapters) {
    current.push_back(resolvedLinkOf(a));
    namesAgent.push_back(linkNamesAgent(a));
  }
  ResolvedPointPlan plan = planResolvedPoint(current, namesAgent, recorded);
  std::vector<PointCommand> steps;
  if (!plan.captured.empty()) {
    // Written before any link changes, so a crash after it still knows what to hand back.
    steps.push_back(inProcess("record", recordPath, [recordPath, captured = plan.captured] {
      return asOutput(recordCaptured(recordPath, captured));
    }));
  }
  for (const std::string& name : plan.refused) {
    steps.push_back(inProcess("check", name, [] {
      return asOutput(makeError("a link name that resolvectl would read as an option"));
    }));
  }
  steps.insert(steps.end(), plan.commands.begin(), plan.commands.end());
  return steps;
}

// After the links got their settings back: set back default routes that read otherwise now and
// drop the links handed back from the record.
CommandOutput finishHandBack(const CommandRunner& run, const std::string& recordPath) {
  RecordLock lock(recordPath);
  ResolvedRecord recorded = loadRecord(recordPath);
  if (recorded.links.empty()) return {};
  Result<std::vector<AdapterInfo>> links = enumerateResolved(run);
  if (!links) return asOutput(links.error());
  ResolvedFinishPlan plan = planResolvedFinish(*links, recorded);
  std::vector<Error> failures;
  for (const PointCommand& c : plan.commands) {
    CommandOutput out = run(c.args);
    if (out.err) failures.push_back(wrapf(out.err, "{} on {}: {} ({})", c.family, quote(c.adapter), out.err, out.output));
  }
  if (Error err = saveRecord(recordPath, plan.record, lock.held())) failures.push_back(err);
  return asOutput(join(failures));
}

bool isResolvConf(const std::vector<AdapterInfo>& adapters) {
  return adapters.size() == 1 && adapters[0].name == ResolvConf{}.path;
}

CommandOutput runTool(const std::vector<std::string>& args) { return runCommand(args); }

}  // namespace

std::string resolvedRecordPath() {
  // The agent's data folder, named as the configuration names it (dataFolderFor).
  const char* programData = std::getenv("ProgramData");
  std::string folder = programData && *programData ? joinPath(programData, "Vorel") : "/var/lib/vorel";
  return joinPath(folder, "resolved-links.json");
}

const DnsControl& systemDnsControl() {
  static const DnsControl control{
      .enumerateAdapters = []() -> Result<std::vector<AdapterInfo>> {
        if (fileExists(kResolvedSocket)) return enumerateResolved(runTool);
        Result<AdapterInfo> file = ResolvConf{}.read();
        if (!file) return wrapf(file.error(), "enumerate adapters: {}", file.error());
        return std::vector<AdapterInfo>{*file};
      },
      .run = runTool,
      .isElevated = isElevated,
      .log = [](const std::string& line) { logLine(line); },
      .pointPlan = [](const std::vector<AdapterInfo>& adapters) {
        if (isResolvConf(adapters)) return ResolvConf{}.pointPlan();
        return resolvedPointSteps(adapters, resolvedRecordPath());
      },
      .restorePlan = [](const std::vector<AdapterInfo>& adapters) {
        if (isResolvConf(adapters)) return ResolvConf{}.restorePlan();
        std::string path = resolvedRecordPath();
        std::vector<PointCommand> steps = planResolvedRestore(adapters, loadRecord(path));
        if (!steps.empty()) {
          steps.push_back(inProcess("finish", "", [path] { return finishHandBack(runTool, path); }));
        }
        return steps;
      },
  };
  return control;
}

}  // namespace vorel

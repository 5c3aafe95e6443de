// voreld: the agent and the administrator's command line. The first argument picks the verb; each
// verb takes the remaining arguments and returns an error, which becomes "voreld: <text>" and exit
// status 1. Usage problems exit with status 2.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "admin.h"
#include "base/build_config.h"
#include "base/error.h"
#include "base/log.h"
#include "base/os.h"
#include "base/text.h"
#include "run.h"
#include "usage.h"

namespace vorel::voreld {
namespace {

using Verb = std::function<Error(const std::vector<std::string>& args)>;
using AdminVerb = Error (*)(const AdminOps&, const Console&, const std::vector<std::string>&);

// Everything this program prints goes through writeStandard: a Windows console shows its UTF-8
// text ("—", "→") as written.
void out(std::string_view text) { writeStandard(1, text); }
void err(std::string_view text) { writeStandard(2, text); }

Error versionVerb(const std::vector<std::string>&) {
  out(std::string(build::kVersion) + "\n");
  return Error();
}

// The administrator's verbs on this computer, writing to the standard streams. The operations are
// made only when such a verb runs.
Verb onThisComputer(AdminVerb verb) {
  return [verb](const std::vector<std::string>& args) {
    const Console console{.out = out, .err = err};
    return verb(systemAdminOps(), console, args);
  };
}

const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"run", runVerb},
      {"pair", onThisComputer(pairVerb)},
      {"install", onThisComputer(installVerb)},
      {"uninstall", onThisComputer(uninstallVerb)},
      {"restore-dns", onThisComputer(restoreDnsVerb)},
      {"status", onThisComputer(statusVerb)},
      {"pause", onThisComputer(pauseVerb)},
      {"resume", onThisComputer(resumeVerb)},
      {"version", versionVerb},
  };
  return table;
}

int dispatch(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    err(usageText());
    return 2;
  }
  const std::string& verb = argv[0];
  if (verb == "-h" || verb == "help" || verb == "--help") {
    err(usageText());
    return 0;
  }
  if (verb == "--version") return versionVerb({}) ? 1 : 0;
  auto it = verbs().find(verb);
  if (it == verbs().end()) {
    err("unknown command " + quote(verb) + "\n\n" + usageText());
    return 2;
  }
  Error failure = it->second(std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!failure) return 0;
  if (const UsageError* usage = failure.as<UsageError>()) {
    // Help that was asked for is the command's output; a mistake's text is an error's.
    (usage->status == 0 ? out : err)(usage->text());
    return usage->status;
  }
  // Under systemd this is the service's last word in the journal: an error there.
  err(stderrPriorityPrefix(LogPriority::kError) + "voreld: " + failure.text() + "\n");
  return 1;
}

}  // namespace
}  // namespace vorel::voreld

int main(int argc, char** argv) {
  return vorel::voreld::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}

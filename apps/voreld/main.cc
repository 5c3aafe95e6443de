// voreld: the agent and the administrator's command line. The first argument picks the verb; each
// verb takes the remaining arguments and returns an error, which becomes "voreld: <text>" and exit
// status 1. Usage problems exit with status 2.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin.h"
#include "base/build_config.h"
#include "base/error.h"
#include "base/text.h"
#include "run.h"
#include "usage.h"

namespace vorel::voreld {
namespace {

using Verb = std::function<Error(const std::vector<std::string>& args)>;
using AdminVerb = Error (*)(const AdminOps&, const Console&, const std::vector<std::string>&);

Error versionVerb(const std::vector<std::string>&) {
  std::fputs(build::kVersion, stdout);
  std::fputs("\n", stdout);
  return Error();
}

// The administrator's verbs on this computer, writing to the standard streams. The operations are
// made only when such a verb runs.
Verb onThisComputer(AdminVerb verb) {
  return [verb](const std::vector<std::string>& args) {
    const Console console{
        .out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
        .err =
            [](std::string_view text) {
              std::fflush(stdout);  // in order when both go to one terminal
              std::fwrite(text.data(), 1, text.size(), stderr);
            },
    };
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
    std::fputs(usageText().c_str(), stderr);
    return 2;
  }
  const std::string& verb = argv[0];
  if (verb == "-h" || verb == "help" || verb == "--help") {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  auto it = verbs().find(verb);
  if (it == verbs().end()) {
    std::fputs(("unknown command " + quote(verb) + "\n\n" + usageText()).c_str(), stderr);
    return 2;
  }
  Error err = it->second(std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::fflush(stdout);
  if (!err) return 0;
  if (const UsageError* usage = err.as<UsageError>()) {
    std::fputs(usage->text().c_str(), stderr);
    return usage->status;
  }
  std::fputs(("voreld: " + err.text() + "\n").c_str(), stderr);
  return 1;
}

}  // namespace
}  // namespace vorel::voreld

int main(int argc, char** argv) {
  return vorel::voreld::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}

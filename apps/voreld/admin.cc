#include "admin.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "local/local_client.h"
#include "local/wording.h"
#include "platform/elevation.h"
#include "platform/listener_owner.h"

namespace vorel::voreld {
namespace {

constexpr char kPaired[] = "Paired. This computer now shares your Vorel account.";
constexpr char kCheckPage[] = "Check http://127.0.0.1:8453 — it should say Protected.";
constexpr char kCodeRequired[] =
    "-code is required. Open Vorel on your phone or tablet and get one: Settings → Add a computer";
constexpr char kNoServers[] = "no system DNS servers found — cannot capture bootstrap resolvers";
constexpr char kPauseMinutes[] = "a pause is 15 or 60 minutes: voreld pause 15, or voreld pause 60";

// A flag mistake becomes the message and the verb's help with exit status 2; -h or --help the help
// alone with status 0.
Error usageFrom(const FlagSet& flags, const Error& err) {
  std::string help = verbSynopsis(flags.name());
  if (help.empty()) {
    help = flags.usage();
  } else if (!flags.empty()) {
    help += "\nFlags:\n" + flags.defaults();
  }
  const FlagError* fe = err.as<FlagError>();
  if (fe && fe->help()) return makeTypedError<UsageError>(help, 0);
  return makeTypedError<UsageError>(err.text() + "\n" + help, 2);
}

// For verbs that take no flags: a flag is refused with status 2; other arguments are ignored.
Error parseNoFlags(const std::string& verb, const std::vector<std::string>& args) {
  FlagSet flags(verb);
  Result<std::vector<std::string>> rest = flags.parse(args);
  return rest ? Error() : usageFrom(flags, rest.error());
}

void printLines(const Console& console, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) console.out(line + "\n");
}

// Pairing with nobody answering on the port: this program redeems the code itself and writes the
// configuration that the service will load when it starts.
Error pairOffline(const AdminOps& ops, const Console& console, const std::string& code, const std::string& server,
                  const std::string& name) {
  // The configuration lives in a folder only administrators may change. Saving is the last step,
  // after the service has used the code up, so the rights are checked before anything is spent.
  if (!ops.isElevated()) return notElevatedError();
  // Pairing again replaces the identity; only the agent can tell whether the account still knows
  // the old one (it asks the service), and the resolvers captured at the first pairing are kept.
  if (ops.load()) {
    return errorf(
        "this computer is already paired ({}) — start the Vorel agent, then run `voreld pair` again: it checks "
        "whether your account still knows this computer",
        ops.configPath);
  }
  Result<NewIdentity> identity = ops.generateIdentity();
  if (!identity) return identity.error();
  Result<DNSConfig> dns = ops.currentDNS();
  if (!dns) return wrapf(dns.error(), "read current DNS config: {}", dns.error());
  if (dns->servers.empty()) return makeError(kNoServers);
  Config cfg{
      .Server = server,
      .UUID = identity->uuid,
      .APIKey = identity->apiKey,
      .BootstrapResolvers = dns->servers,
      .SearchDomains = dns->searchDomains,
      .OriginalDNS = dns->servers,
  };
  Result<uint16_t> categories = ops.redeem(cfg, code, name);
  if (!categories) return categories.error();
  if (Error err = ops.save(cfg)) {
    // The code is spent at the service by now: say so, as the agent does.
    return wrapf(err, "paired, but the configuration could not be saved ({}) — pair again with a new code", err);
  }
  console.out(std::string(kPaired) + "\n");
  console.out(fmt::format("Config: {}\nNext:  {} install\n       ({})\n", ops.configPath, ops.texts->program,
                          ops.texts->adminHint));
  return Error();
}

}  // namespace

// An argument left after the flags was most likely meant as a flag (`voreld status x -json` stops
// reading at "x") or is a code without its -code, so it is named rather than ignored.
Error parseOnlyFlags(FlagSet& flags, const std::vector<std::string>& args) {
  Result<std::vector<std::string>> rest = flags.parse(args);
  if (!rest) return usageFrom(flags, rest.error());
  if (!rest->empty()) {
    return makeTypedError<UsageError>(
        fmt::format("unexpected argument {} (flags come first, as -name value)\n{}", quote(rest->front()),
                    flags.usage()),
        2);
  }
  return Error();
}

Result<std::vector<std::string>> daemonPairLines(const Result<PairResponse>& answer) {
  if (!answer) {
    // The agent paired but its DNS listener is slow to come up: the pairing stands.
    const LocalError* refusal = answer.error().as<LocalError>();
    if (refusal && refusal->Reason == "listener_slow") return std::vector<std::string>{kPaired, kCheckPage};
    return answer.error();
  }
  return std::vector<std::string>{kPaired, answer->Warning.empty() ? std::string(kCheckPage) : answer->Warning};
}

Error pairVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  FlagSet flags("pair");
  std::string* code = flags.addString(
      "code", "", "pairing code from the Vorel app on your phone or tablet (Settings → Add a computer)");
  std::string* server = flags.addString("server", ops.defaultServer, "Vorel server");
  std::string* name =
      flags.addString("name", ops.deviceName(), "display name (kept on this machine; the server discards it)");
  if (Error err = parseOnlyFlags(flags, args)) return err;

  const std::string trimmed(trimSpace(*code));
  if (trimmed.empty()) return makeError(kCodeRequired);
  if (trimmed.size() > kMaxCodeLength) {
    return errorf("that is not a pairing code: it is {} characters long, and the app shows one like XXXX-XXXX",
                  trimmed.size());
  }
  // An empty -server= means the default, as it does for the agent; never a configuration naming
  // no service.
  std::string host(trimSpace(*server));
  if (host.empty()) host = ops.defaultServer;

  Result<PairResponse> answer = ops.agent.pair(trimmed, host);
  // Only a port where nothing listens proves the code went nowhere. An agent that took it and is
  // slow to answer may be redeeming it right now: pairing here too would spend it a second time.
  if (!answer && answer.error().is(agentNotRunningError())) return pairOffline(ops, console, trimmed, host, *name);
  Result<std::vector<std::string>> lines = daemonPairLines(answer);
  if (!lines) return lines.error();
  printLines(console, *lines);
  return Error();
}

Error installVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  if (Error err = parseNoFlags("install", args)) return err;
  // Checked first: without rights the configuration cannot even be read, and "not paired yet"
  // would send an administrator who has paired the wrong way.
  if (!ops.isElevated()) return notElevatedError();
  Result<Config> cfg = ops.load();
  if (!cfg) return wrapf(cfg.error(), "not paired yet ({}) — run `voreld pair` first", cfg.error());
  Result<std::string> exe = ops.executablePath();
  if (!exe) return exe.error();
  // Before the service starts, so that the agent finds the outcome when it attaches. What could
  // not be set is the agent's to tell (its log, the status page), never a reason to stop here.
  ops.setBrowserPolicies();
  if (Error err = ops.installService(*exe)) return err;
  // System DNS is pointed here only once the agent answers: pointed at a service that failed to
  // start, this computer would have no DNS at all.
  if (Error err = ops.waitForAgent()) {
    return wrapf(err, "the service is installed, but the agent did not come up ({}), so system DNS was left as it was",
                 err);
  }
  if (Error err = ops.pointDNS()) return err;
  console.out("Installed. System DNS now routes through Vorel.\n");
  console.out(std::string(kCheckPage) + "\n");
  return Error();
}

Error uninstallVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  if (Error err = parseNoFlags("uninstall", args)) return err;
  // Nothing is reported or marked unless the removal can go through: a partner told of an
  // uninstall that then failed for want of rights would be told something untrue.
  if (!ops.isElevated()) return notElevatedError();

  Result<Config> cfg = ops.load();
  bool notified = false;
  if (cfg) {
    // From here on a stopping agent leaves the partner signal and DNS to this command.
    (void)ops.writeFile(ops.uninstallMarker, "1");
    auto [forget, err] = ops.reportUninstall(*cfg);
    if (err) {
      console.err(fmt::format("note: could not notify partner ({}) — the server's own sweep will surface it\n", err));
    }
    if (forget) {
      for (const std::string* path : {&ops.configPath, &ops.pausedMarker, &ops.armedMarker}) {
        (void)ops.removeFile(*path);
      }
    }
    notified = !err;
  } else if (!isNotExist(cfg.error())) {
    console.err(fmt::format("note: the configuration could not be read ({}) — nobody was told of the removal\n",
                            cfg.error()));
  }

  Error serviceErr = ops.uninstallService();
  for (const std::string& left : ops.clearBrowserPolicies().notSet) {
    console.err(fmt::format("note: a browser policy could not be taken out ({})\n", left));
  }
  Result<bool> references = ops.referencesAgent();
  if (!references) {
    console.err(fmt::format("voreld: can't read system DNS ({}) — DNS restore skipped\n", references.error()));
  } else if (*references) {
    if (Error restoreErr = ops.restoreDNS()) return join({serviceErr, restoreErr});
  }
  if (serviceErr) return serviceErr;
  (void)ops.removeFile(ops.uninstallMarker);

  if (notified) {
    console.out(
        "Uninstalled. This computer's network settings are back the way they were. If you have an accountability "
        "partner, Vorel is emailing them.\n");
  } else if (!cfg && isNotExist(cfg.error())) {
    console.out("Uninstalled. This computer was never paired, so nobody is emailed.\n");
  } else {
    console.out("Uninstalled. This computer's network settings are back the way they were.\n");
  }
  return Error();
}

Error restoreDnsVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  if (Error err = parseNoFlags("restore-dns", args)) return err;
  // Whatever the hand-back did is in its log lines; this verb is a repair that always finishes.
  ops.handBackDNS();
  console.out("Done. If Vorel's service is still installed it will point DNS back here when it next starts;\n");
  console.out("`voreld uninstall` removes it for good and tells your partner.\n");
  return Error();
}

std::vector<std::string> statusLines(const Status& s) {
  std::vector<std::string> lines{Headline(s)};
  if (!s.Paired) {
    lines.push_back(
        "In Vorel on your phone or tablet, open Settings → Add a computer, then enter the code at "
        "http://127.0.0.1:8453 or run: voreld pair -code XXXX-XXXX");
  } else if (s.Disowned) {
    lines.push_back(
        "This computer was removed from the Vorel account, so nothing is being filtered or reported. Pair it "
        "again from your phone or tablet: Settings → Add a computer.");
  } else {
    if (std::string guidance = Guidance(s); !guidance.empty()) lines.push_back(std::move(guidance));
    if (s.DNSDrifted) lines.push_back("Reconnect Vorel is on the page at http://127.0.0.1:8453");
  }
  if (!s.UpdateAvailable.empty()) lines.push_back("Vorel " + s.UpdateAvailable + " is available.");
  return lines;
}

Error statusVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  FlagSet flags("status");
  bool* json = flags.addBool("json", false, "print the full state as JSON (what /status.json returns)");
  if (Error err = parseOnlyFlags(flags, args)) return err;
  Result<Status> status = ops.agent.status();
  if (!status) {
    if (status.error().is(agentNotRunningError()) || status.error().is(agentBusyError()) ||
        status.error().as<ListenerRefusedError>()) {
      return status.error();
    }
    // Something answered on the port, but not with a status record (another program, or an agent
    // in trouble).
    return wrapf(status.error(), "the answer on 127.0.0.1:8453 is not Vorel's status ({})", status.error());
  }
  if (*json) {
    // Re-encoded by the agent's own encoder, so the key order and the keys left out are the API's.
    auto record = nlohmann::ordered_json::parse(toJSON(*status));
    console.out(record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return Error();
  }
  printLines(console, statusLines(*status));
  return Error();
}

std::string pausedMessage(const PauseResponse& r) {
  if (r.Until > 0) {
    return "Paused until " + PauseClock(r.Until) +
           ". Nothing is blocked while paused. Afterwards your partner gets one email saying how long it lasted and "
           "which blocked categories came up, never the sites. `voreld resume` turns it back on now.";
  }
  if (r.Reported) {
    return "Paused. If you have an accountability partner, Vorel is emailing them. `voreld resume` turns filtering "
           "back on.";
  }
  return "Paused, but your partner couldn't be emailed yet. Vorel keeps trying. `voreld resume` turns filtering back "
         "on.";
}

std::optional<int> parsePauseMinutes(std::string_view arg) {
  bool negative = false;
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) {
    negative = arg[0] == '-';
    arg.remove_prefix(1);
  }
  if (arg.empty() || arg.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  arg.remove_prefix(std::min(arg.find_first_not_of('0'), arg.size()));  // any number of leading zeros
  if (negative || (arg != "15" && arg != "60")) return std::nullopt;
  return arg == "15" ? 15 : 60;
}

Error pauseVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  Result<PauseResponse> answer = [&]() -> Result<PauseResponse> {
    if (args.empty()) return ops.agent.setPaused(true);
    const std::string& arg = args[0];
    // "-15" is a number (and refused as one); "-json" or "-h" is a flag, and pause has none.
    if (arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9')) {
      if (Error err = parseNoFlags("pause", args)) return err;
    }
    std::optional<int> minutes = parsePauseMinutes(arg);
    if (!minutes) return makeError(kPauseMinutes);
    return ops.agent.pauseFor(*minutes);
  }();
  if (!answer) return answer.error();
  console.out(pausedMessage(*answer) + "\n");
  return Error();
}

Error resumeVerb(const AdminOps& ops, const Console& console, const std::vector<std::string>& args) {
  if (Error err = parseNoFlags("resume", args)) return err;
  Result<PauseResponse> answer = ops.agent.setPaused(false);
  if (!answer) return answer.error();
  console.out("Resumed. Filtering is back on.\n");
  return Error();
}

}  // namespace vorel::voreld

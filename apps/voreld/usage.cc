/*
 * Builds the command line's help from a small table of per-system phrases, so the wording around
 * them is written once for both systems. windowsTexts() and linuxTexts() each hand out one fixed
 * table; usageText() and verbSynopsis() take a table by reference and return a fresh string with
 * its phrases filled in. Nothing is printed here and no table changes after it is built, so the
 * functions can be called in any order.
 */
#include "usage.h"

#include <fmt/format.h>

namespace vorel::voreld {

const PlatformTexts& windowsTexts() {
  // A function-local static gives one table for the whole run, so the returned reference stays
  // valid and its address is the same on each call. The designated initializers have to follow the
  // order in which PlatformTexts declares its fields.
  static const PlatformTexts texts{
      .program = ".\\voreld.exe",
      .adminHint =
          "run it from an Administrator terminal — right-click PowerShell or Command Prompt → Run as administrator",
      .runServiceHelp = "run under the Windows service manager",
      .installHelp = "repair: check and start the service, point system DNS here (the installer sets both up)",
  };
  return texts;
}

// The same sentences for a Linux administrator: root through sudo rather than an elevated
// PowerShell, and systemd as the service manager. (".\voreld.exe" is one column wider than
// "voreld ", so Windows' three lines sit one column right; "sudo voreld" lines up with the rest.)
const PlatformTexts& linuxTexts() {
  static const PlatformTexts texts{
      .program = "sudo voreld",
      .adminHint = "run it as root (for example with sudo)",
      .runServiceHelp = "run under systemd (as the voreld service starts it)",
      .installHelp = "point system DNS here + install the service",
  };
  return texts;
}

// Placeholders are numbered because the program name recurs and the arguments appear out of order:
// {0} is the program, {1} the hint that closes the text, {2} what install does. A literal brace
// added to this text would have to be doubled for fmt.
std::string usageText(const PlatformTexts& texts) {
  return fmt::format(
      "voreld — Vorel desktop agent\n"
      "\n"
      "  voreld pair -code XXXX-XXXX   pair with your phone or tablet (get the code in the app)\n"
      "  {0} install           {2}\n"
      "  voreld status                 show protection state (--json for the full state)\n"
      "  voreld pause [15|60]          pause filtering (15 or 60 minutes where offered); if you have an "
      "accountability partner, they are told\n"
      "  voreld resume                 resume filtering\n"
      "  {0} uninstall         restore DNS + remove — if you have an accountability partner, emails them\n"
      "  {0} restore-dns       repair: put system DNS back, leave Vorel installed\n"
      "  voreld run                    run the agent in the foreground (used by the service)\n"
      "\n"
      "  install/uninstall need administrator rights: {1}\n",
      texts.program, texts.adminHint, texts.installHelp);
}

}  // namespace vorel::voreld

namespace vorel::voreld {

// Verbs are compared exactly, case included, so "Status" falls through to the empty string at the
// end. Only install, uninstall and restore-dns put the table's program name in their usage line;
// the other verbs read "voreld" on both systems.
std::string verbSynopsis(std::string_view verb, const PlatformTexts& texts) {
  const std::string program = texts.program;
  if (verb == "pair") {
    // The template supplies the full stop after the hint, so adminHint must not end with one: on
    // Linux the sentence closes "administrator rights: run it as root (for example with sudo)."
    return fmt::format(
        "usage: voreld pair -code XXXX-XXXX [-server HOST] [-name NAME]\n\n"
        "Pairs this computer with your Vorel account, using the code the app on your phone or tablet shows\n"
        "(Settings → Add a computer). The running agent takes the code; when none runs, this command pairs\n"
        "by itself, which needs administrator rights: {}.\n",
        texts.adminHint);
  }
  if (verb == "install") {
    return fmt::format(
        "usage: {} install\n\n"
        "Installs and starts the service, then points system DNS here. Pair first (voreld pair).\n",
        program);
  }
  if (verb == "uninstall") {
    return fmt::format(
        "usage: {} uninstall\n\n"
        "Removes the service and puts system DNS back the way it was. If you have an accountability partner,\n"
        "Vorel emails them.\n",
        program);
  }
  if (verb == "restore-dns") {
    return fmt::format(
        "usage: {} restore-dns\n\n"
        "Repair: puts system DNS back the way the network gives it and leaves Vorel installed; the service\n"
        "points it here again when it next starts.\n",
        program);
  }
  if (verb == "status") {
    return "usage: voreld status [-json]\n\n"
           "Shows whether this computer is protected, and what to do when it is not.\n";
  }
  if (verb == "pause") {
    return "usage: voreld pause [15|60]\n\n"
           "Pauses filtering: until you resume, or for 15 or 60 minutes where your account offers timed\n"
           "pauses. If you have an accountability partner, they are told.\n";
  }
  if (verb == "resume") return "usage: voreld resume\n\nTurns filtering back on.\n";
  if (verb == "run") {
    return "usage: voreld run [-service]\n\n"
           "Runs the agent in the foreground until interrupted (the service starts it with -service).\n";
  }
  return std::string();
}

}  // namespace vorel::voreld

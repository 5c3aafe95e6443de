#include "usage.h"

#include <gtest/gtest.h>

#include "base/os.h"

namespace vorel::voreld {
namespace {

TEST(Usage, WindowsTextByteForByte) {
  EXPECT_EQ(usageText(windowsTexts()),
            "voreld — Vorel desktop agent\n"
            "\n"
            "  voreld pair -code XXXX-XXXX   pair with your phone or tablet (get the code in the app)\n"
            "  .\\voreld.exe install           repair: check and start the service, point system DNS here (the "
            "installer sets both up)\n"
            "  voreld status                 show protection state (--json for the full state)\n"
            "  voreld pause [15|60]          pause filtering (15 or 60 minutes where offered); if you have an "
            "accountability partner, they are told\n"
            "  voreld resume                 resume filtering\n"
            "  .\\voreld.exe uninstall         restore DNS + remove — if you have an accountability partner, "
            "emails them\n"
            "  .\\voreld.exe restore-dns       repair: put system DNS back, leave Vorel installed\n"
            "  voreld run                    run the agent in the foreground (used by the service)\n"
            "\n"
            "  install/uninstall need administrator rights: run it from an Administrator terminal — right-click "
            "PowerShell or Command Prompt → Run as administrator\n");
  EXPECT_STREQ(windowsTexts().runServiceHelp, "run under the Windows service manager");
}

TEST(Usage, LinuxTextSpeaksOfSudoAndSystemd) {
  EXPECT_EQ(usageText(linuxTexts()),
            "voreld — Vorel desktop agent\n"
            "\n"
            "  voreld pair -code XXXX-XXXX   pair with your phone or tablet (get the code in the app)\n"
            "  sudo voreld install           point system DNS here + install the service\n"
            "  voreld status                 show protection state (--json for the full state)\n"
            "  voreld pause [15|60]          pause filtering (15 or 60 minutes where offered); if you have an "
            "accountability partner, they are told\n"
            "  voreld resume                 resume filtering\n"
            "  sudo voreld uninstall         restore DNS + remove — if you have an accountability partner, "
            "emails them\n"
            "  sudo voreld restore-dns       repair: put system DNS back, leave Vorel installed\n"
            "  voreld run                    run the agent in the foreground (used by the service)\n"
            "\n"
            "  install/uninstall need administrator rights: run it as root (for example with sudo)\n");
  EXPECT_STREQ(linuxTexts().runServiceHelp, "run under systemd (as the voreld service starts it)");
}

TEST(Usage, EveryVerbHasASynopsisNamingItAsAnAdministratorTypesIt) {
  struct Case {
    const char* verb;
    const char* linux;
    const char* windows;
  } kCases[] = {
      {"pair", "usage: voreld pair -code XXXX-XXXX [-server HOST] [-name NAME]\n\n",
       "usage: voreld pair -code XXXX-XXXX [-server HOST] [-name NAME]\n\n"},
      {"install", "usage: sudo voreld install\n\n", "usage: .\\voreld.exe install\n\n"},
      {"uninstall", "usage: sudo voreld uninstall\n\n", "usage: .\\voreld.exe uninstall\n\n"},
      {"restore-dns", "usage: sudo voreld restore-dns\n\n", "usage: .\\voreld.exe restore-dns\n\n"},
      {"status", "usage: voreld status [-json]\n\n", "usage: voreld status [-json]\n\n"},
      {"pause", "usage: voreld pause [15|60]\n\n", "usage: voreld pause [15|60]\n\n"},
      {"resume", "usage: voreld resume\n\n", "usage: voreld resume\n\n"},
      {"run", "usage: voreld run [-service]\n\n", "usage: voreld run [-service]\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verb);
    EXPECT_TRUE(verbSynopsis(c.verb, linuxTexts()).starts_with(c.linux)) << verbSynopsis(c.verb, linuxTexts());
    EXPECT_TRUE(verbSynopsis(c.verb, windowsTexts()).starts_with(c.windows));
    EXPECT_TRUE(verbSynopsis(c.verb, linuxTexts()).ends_with(".\n"));
  }
  EXPECT_EQ(verbSynopsis("Status"), "");
}

TEST(Usage, EachSystemPrintsItsOwnTable) {
  EXPECT_EQ(&platformTexts(), kWindowsBuild ? &windowsTexts() : &linuxTexts());
}

}  // namespace
}  // namespace vorel::voreld

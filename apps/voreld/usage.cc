#include "usage.h"

#include <fmt/format.h>

namespace vorel::voreld {

std::string usageText() {
  return fmt::format(
      "voreld — Vorel desktop agent\n"
      "\n"
      "  voreld pair -code XXXX-XXXX   pair with your phone or tablet (get the code in the app)\n"
      "  {0} install           point system DNS here + install the service\n"
      "  voreld status                 show protection state (--json for the full state)\n"
      "  voreld pause [15|60]          pause filtering (15 or 60 minutes where offered); if you have an "
      "accountability partner, they are told\n"
      "  voreld resume                 resume filtering\n"
      "  {0} uninstall         restore DNS + remove — if you have an accountability partner, emails them\n"
      "  {0} restore-dns       repair: put system DNS back, leave Vorel installed\n"
      "  voreld run                    run the agent in the foreground (used by the service)\n"
      "\n"
      "  install/uninstall need administrator rights: {1}\n",
      kAdminProgram, kAdminHint);
}

}  // namespace vorel::voreld

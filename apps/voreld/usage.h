// Texts the verbs share: the usage text and the administrator hint.
#pragma once

#include <string>

namespace vorel::voreld {

// Shown to administrators wherever a step needs elevated rights.
inline constexpr char kAdminHint[] =
    "run it from an Administrator terminal — right-click PowerShell or Command Prompt → Run as administrator";

// How the program is named in instructions for the verbs that need rights.
inline constexpr char kAdminProgram[] = ".\\voreld.exe";

std::string usageText();

}  // namespace vorel::voreld

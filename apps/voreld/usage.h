// The texts of the command line that depend on the system it runs on: how an administrator names
// the program, how they get the rights that install and uninstall need, and what `run -service`
// means there. Each system's table is chosen by its own file (usage_linux.cc, usage_win.cc); the
// verbs only ever read platformTexts(), so no verb knows which system it is on.
#pragma once

#include <string>
#include <string_view>

namespace vorel::voreld {

struct PlatformTexts {
  // How the program is named in instructions for the verbs that need rights.
  const char* program;
  // Shown to administrators wherever a step needs elevated rights.
  const char* adminHint;
  // The help text of `run`'s -service flag.
  const char* runServiceHelp;
  // What `install` does for the person reading the usage: on Windows the installer package has
  // registered the service already, so there it is a repair.
  const char* installHelp;
};

// Both tables are plain data, so each one's exact bytes are tested on any system.
const PlatformTexts& windowsTexts();
const PlatformTexts& linuxTexts();
// The table of the system this program was built for.
const PlatformTexts& platformTexts();

// The usage text, printed to standard error by the dispatch.
std::string usageText(const PlatformTexts& texts = platformTexts());

// A verb's own help: its synopsis and what it does, for `voreld <verb> -h` (the flag listing
// follows). Empty for a verb it does not know.
std::string verbSynopsis(std::string_view verb, const PlatformTexts& texts = platformTexts());

}  // namespace vorel::voreld

// Windows-only helpers shared by the *_win.cc files and their tests under wine. Nothing outside
// src/platform includes this.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dns_control.h"
#include "platform/os_lookup.h"
#include "platform/win_text.h"

namespace vorel::win {

// "<op> <object>: <message>".
Error systemError(std::string_view op, std::string_view object, unsigned long code);

// Every adapter GetAdaptersAddresses lists, before any is chosen.
Result<std::vector<RawAdapter>> rawAdapters();

// The security descriptor RestrictToAdmins sets (owner, protected access list) as SDDL text.
Result<std::string> restrictedFolderSddl();

// DnsQuery_W for the name's A record under the deadline; `server` (an IPv4 address) replaces the
// system's DNS servers when given.
OsConfirmation dnsQueryA(const std::string& name, std::chrono::milliseconds deadline, const char* server);

}  // namespace vorel::win

// /etc/resolv.conf as the system DNS setting of a Linux machine without systemd-resolved: read as
// one pseudo-adapter, pointed at the agent by rewriting it, and handed back by putting the
// network's own file back.
//
// Pointing keeps the original (a file or a symlink, as NetworkManager and resolvconf leave it) as
// a backup beside it and writes a file that begins with a marker line; pointing again only
// rewrites. Hand-back renames the backup over the file. Both writes are atomic renames, so a
// crash leaves either the old file or the new one.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/command.h"
#include "platform/dns_control.h"

namespace vorel {

struct ResolvConf {
  std::string path = "/etc/resolv.conf";
  std::string backupPath = "/etc/resolv.conf.vorel-backup";

  // The file as one adapter named by its path: nameservers sorted by family, search domains.
  Result<AdapterInfo> read() const;
  // Whether the file is the one the agent wrote.
  bool pointed() const;
  Error point() const;
  Error restore() const;

  // The plans in DnsControl's terms: one in-process step each, named "rewrite" and "put back".
  std::vector<PointCommand> pointPlan() const;
  std::vector<PointCommand> restorePlan() const;
};

// The first line of a file the agent wrote.
inline constexpr char kResolvConfMarker[] = "# Written by voreld";

}  // namespace vorel

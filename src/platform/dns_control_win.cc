// Windows: the adapters from GetAdaptersAddresses, changed with netsh.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include "base/log.h"
#include "platform/dns_control.h"
#include "platform/elevation.h"
#include "platform/win_internal.h"

namespace vorel {

namespace win {

Result<std::vector<RawAdapter>> rawAdapters() {
  auto ask = [](std::vector<unsigned char>& buffer, unsigned long* size) -> unsigned long {
    ULONG length = *size;
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &length);
    *size = length;
    return rc;
  };
  auto buffer = askGrowing(ask, [](unsigned long code) { return makeError(errorText(code)); });
  if (!buffer) return buffer.error();
  std::vector<RawAdapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer->data()); a; a = a->Next) {
    RawAdapter r;
    r.name = a->FriendlyName ? narrow(a->FriendlyName) : "";
    r.type = a->IfType;
    r.up = a->OperStatus == IfOperStatusUp;
    r.ipv6 = a->Ipv6IfIndex != 0;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      auto* sa = reinterpret_cast<const unsigned char*>(d->Address.lpSockaddr);
      if (sa && d->Address.iSockaddrLength > 0) r.dnsServers.emplace_back(sa, sa + d->Address.iSockaddrLength);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace win

const DnsControl& systemDnsControl() {
  static const DnsControl control{
      .enumerateAdapters = []() -> Result<std::vector<AdapterInfo>> {
        auto raw = win::rawAdapters();
        if (!raw) return raw.error();
        return keepAdapters(*raw);
      },
      .run = [](const std::vector<std::string>& args) { return runCommand(args); },
      .isElevated = isElevated,
      .log = [](const std::string& line) { logLine(line); },
      .pointPlan = pointCommands,
      .restorePlan = restoreCommands,
  };
  return control;
}

}  // namespace vorel

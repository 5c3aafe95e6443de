/*
 * Resolves names on Windows by two routes: GetAddrInfoW, the resolution ordinary programs use, and
 * DnsQuery_W, which asks the DNS client directly. Each call runs on callWithDeadline's detached
 * thread, so the lambdas own copies of what they use and can finish after the caller has returned.
 * osLookup reports failure as an OsLookupError, while dnsQueryA folds a bad server, a late answer
 * or an unexpected status into kOsNoVerdict with a text saying which.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/ip_text.h"
#include "platform/os_lookup.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

// GetAddrInfoW needs Winsock started in the process; call_once lets concurrent osLookup calls
// share one start.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Error lookupError(const std::string& name, int code) {
  // WSANO_DATA: the name exists without IPv4 addresses, which is no answer for IPv4 either.
  bool notFound = code == WSAHOST_NOT_FOUND || code == WSANO_DATA;
  // Other codes leave every flag false; a missed deadline never comes through here.
  bool temporary = code == WSATRY_AGAIN;
  return makeTypedError<OsLookupError>(fmt::format("lookup {}: {}", name, win::errorText(static_cast<DWORD>(code))),
                                       notFound, false, temporary);
}

}  // namespace

Result<std::vector<std::string>> osLookup(const std::string& name, std::chrono::milliseconds deadline) {
  startWinsock();
  using Answer = Result<std::vector<std::string>>;
  return lookupWithDeadline(name, deadline, [name]() -> Answer {
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    std::wstring wname = win::widen(name);
    int rc = ::GetAddrInfoW(wname.c_str(), nullptr, &hints, &list);
    if (rc != 0) return lookupError(name, rc);
    std::vector<std::string> addrs;
    for (ADDRINFOW* a = list; a; a = a->ai_next) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      addrs.push_back(formatIp(ipv4FromBytes(reinterpret_cast<const unsigned char*>(&sin->sin_addr))));
    }
    ::FreeAddrInfoW(list);
    return addrs;
  });
}

namespace win {

// A null server leaves the choice to the system's configured DNS servers; otherwise it must be the
// text of an IPv4 address, checked before any thread starts.
OsConfirmation dnsQueryA(const std::string& name, std::chrono::milliseconds deadline, const char* server) {
  IP4_ARRAY servers{};
  if (server) {
    auto ip = parseIp(server);
    if (!ip || !ip->v4) return {kOsNoVerdict, fmt::format("DnsQuery_W: bad server address {}", quote(server))};
    servers.AddrCount = 1;
    std::memcpy(&servers.AddrArray[0], ip->bytes.data(), 4);  // network order, as the API wants
  }
  try {
    // The lambda holds its own copy of the server array, because a pointer to the local one would
    // dangle once the deadline had passed. The separate flag keeps "no server" apart from an empty
    // array.
    auto answer = callWithDeadline<OsConfirmation>(
        [wname = widen(name), servers, useServers = server != nullptr]() mutable -> OsConfirmation {
          PDNS_RECORD records = nullptr;
          DNS_STATUS status = ::DnsQuery_W(wname.c_str(), DNS_TYPE_A, DNS_QUERY_STANDARD,
                                           useServers ? &servers : nullptr, &records, nullptr);
          if (records) ::DnsRecordListFree(records, DnsFreeRecordList);
          if (status == 0) return {kOsNoVerdict, "DnsQuery_W returned records"};
          // A name that exists without A records has a different status, so it ends as no verdict
          // below.
          if (status == DNS_ERROR_RCODE_NAME_ERROR) return {kOsNoSuchName, "DnsQuery_W errno 9003 (NXDOMAIN)"};
          return {kOsNoVerdict, fmt::format("DnsQuery_W errno {}", status)};
        },
        deadline);
    if (!answer) return {kOsNoVerdict, "DnsQuery_W gave no answer before the probe's deadline"};
    return *answer;
  } catch (const std::exception& e) {  // the thread could not be started
    return {kOsNoVerdict, fmt::format("DnsQuery_W: {}", e.what())};
  }
}

}  // namespace win

OsConfirmation osConfirmNoSuchName(const std::string& name, std::chrono::milliseconds deadline) {
  return win::dnsQueryA(name, deadline, nullptr);
}

}  // namespace vorel

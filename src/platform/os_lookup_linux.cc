/*
 * Resolves names on Linux by two routes, each on a detached thread that callWithDeadline stops
 * waiting for when time is up. osLookup goes through getaddrinfo, so the hosts file and other
 * configured sources can answer, and sorts failures into OsLookupError's flags.
 * osConfirmNoSuchName sends an A query through a resolver state of its own and gives a verdict
 * instead of addresses. Both lambdas copy the name, since a late thread can outlive the caller's
 * string.
 */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

#include "platform/os_lookup.h"

namespace vorel {
namespace {

Error lookupError(const std::string& name, int code) {
  // EAI_NODATA: the name exists without IPv4 addresses, which is no answer for IPv4 either.
  bool notFound = code == EAI_NONAME || code == EAI_NODATA;
  // A code outside these groups, such as EAI_FAIL, leaves every flag false; the timeout flag is
  // set by lookupWithDeadline alone.
  bool temporary = code == EAI_AGAIN;
  return makeTypedError<OsLookupError>(fmt::format("lookup {}: {}", name, ::gai_strerror(code)), notFound, false,
                                       temporary);
}

}  // namespace

Result<std::vector<std::string>> osLookup(const std::string& name, std::chrono::milliseconds deadline) {
  using Answer = Result<std::vector<std::string>>;
  return lookupWithDeadline(name, deadline, [name]() -> Answer {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) return lookupError(name, rc);
    std::vector<std::string> addrs;
    for (addrinfo* a = list; a; a = a->ai_next) {
      char text[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) addrs.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return addrs;
  });
}

OsConfirmation osConfirmNoSuchName(const std::string& name, std::chrono::milliseconds deadline) {
  auto answer = callWithDeadline<OsConfirmation>(
      [name]() -> OsConfirmation {
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        if (::res_ninit(&state) != 0) return {kOsNoVerdict, "res_nquery: the resolver could not be set up"};
        unsigned char reply[NS_PACKETSZ * 4];
        // The name is asked as given, with no search domain appended. Only the sign of n is used;
        // the reply is never parsed.
        int n = ::res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, reply, sizeof reply);
        int herr = state.res_h_errno;
        ::res_nclose(&state);
        if (n >= 0) return {kOsNoVerdict, "res_nquery returned records"};
        // A name that exists without A records also gives -1, but with NO_DATA, so it falls
        // through to no verdict.
        if (herr == HOST_NOT_FOUND) return {kOsNoSuchName, "res_nquery: NXDOMAIN"};
        return {kOsNoVerdict, fmt::format("res_nquery h_errno {} ({})", herr, ::hstrerror(herr))};
      },
      deadline);
  if (!answer) return {kOsNoVerdict, "res_nquery gave no answer before the probe's deadline"};
  return *answer;
}

}  // namespace vorel

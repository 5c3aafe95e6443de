// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <vector>

#include "platform/executable.h"
#include "platform/listener_owner.h"
#include "platform/win_text.h"

namespace vorel {
namespace {

// The process of the service "voreld" while it runs, else 0. Querying a service's status is open
// to every user.
DWORD servicePid() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 0;
  DWORD pid = 0;
  if (SC_HANDLE svc = ::OpenServiceW(scm, L"voreld", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed) &&
        st.dwCurrentState != SERVICE_STOPPED) {
      pid = st.dwProcessId;
    }
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return pid;
}

struct ProcessFacts {
  std::wstring image;  // full path, "" when it cannot be read
  bool elevated = false;
};

ProcessFacts processFacts(DWORD pid) {
  ProcessFacts out;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return out;
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  if (::QueryFullProcessImageNameW(process, 0, path, &size)) out.image.assign(path, size);
  HANDLE token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation{};
    DWORD n = 0;
    if (::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n)) {
      out.elevated = elevation.TokenIsElevated != 0;
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return out;
}

bool samePath(std::wstring a, std::wstring b) {
  auto lower = [](std::wstring& s) { std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); }); };
  lower(a), lower(b);
  return !a.empty() && a == b;
}

// The voreld.exe of this installation: beside the running program (the tray and the command line
// are installed in one folder with it).
std::wstring agentImage() {
  Result<std::string> own = executablePath();
  if (!own) return L"";
  return (std::filesystem::path(win::widen(*own)).parent_path() / L"voreld.exe").wstring();
}

// Every listening row of one family's table on `port`: its address (0 for any), port and process.
template <typename Table, typename Row>
Result<std::vector<std::pair<Row, uint32_t>>> listening(ULONG family, uint16_t port) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return makeError("GetExtendedTcpTable: " + win::errorText(rc));
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    std::vector<std::pair<Row, uint32_t>> out;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const Row& row = table->table[i];
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) out.emplace_back(row, row.dwOwningPid);
    }
    return out;
  }
  return makeError("GetExtendedTcpTable: the table kept growing");
}

// The address a v4 connection to 127.0.0.1 could reach at a v6 row: [::] (dual stack) or a mapped
// v4 address; none for a v6 address proper.
std::optional<uint32_t> v4Reach(const UCHAR (&a)[16]) {
  bool zero10 = std::all_of(a, a + 10, [](UCHAR b) { return b == 0; });
  if (zero10 && std::all_of(a + 10, a + 16, [](UCHAR b) { return b == 0; })) return 0u;
  if (zero10 && a[10] == 0xff && a[11] == 0xff) {
    return (uint32_t(a[12]) << 24) | (uint32_t(a[13]) << 16) | (uint32_t(a[14]) << 8) | a[15];
  }
  return std::nullopt;
}

}  // namespace

Error checkAgentListener(uint16_t port) {
  auto v4 = listening<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port);
  if (!v4) return v4.error();
  auto v6 = listening<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port);
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // address, process
  for (const auto& [row, pid] : *v4) rows.emplace_back(ntohl(row.dwLocalAddr), pid);
  if (v6) {
    for (const auto& [row, pid] : *v6) {
      if (std::optional<uint32_t> reach = v4Reach(row.ucLocalAddr)) rows.emplace_back(*reach, pid);
    }
  }
  // Windows names the owning process of every row (the System Idle Process, 0, owns no socket).
  // wine 8 reports 0 for all of them: there the owner cannot be told, and the check lets the
  // connection through rather than refuse the agent itself; on Windows it is never skipped.
  if (!rows.empty() && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.second == 0; })) {
    return Error();
  }
  const DWORD service = servicePid();
  const std::wstring image = agentImage();
  std::vector<PortListener> listeners;
  for (const auto& [address, pid] : rows) {
    const ProcessFacts facts = processFacts(pid);
    PortListener l{.address = address, .port = port, .pid = pid};
    l.name = facts.image.empty() ? "" : win::narrow(std::filesystem::path(facts.image).filename().wstring());
    // The service's own process; or the agent run by hand from this installation, elevated.
    l.agent = (service != 0 && pid == service) || (facts.elevated && samePath(facts.image, image));
    l.ours = pid == ::GetCurrentProcessId();
    listeners.push_back(std::move(l));
  }
  return listenerVerdict(listeners, port);
}

}  // namespace vorel

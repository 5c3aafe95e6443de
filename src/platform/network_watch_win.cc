#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/network_watch.h"
#include "platform/network_watch_internal.h"
#include "platform/win_internal.h"

namespace vorel {
namespace {

// The IP Helper calls these on threads of its own. They only read the row they are given, ask the
// system for a name or a state, and post a description to the executor: CancelMibChangeNotify2
// waits for a callback under way, so none of them runs once the watch's destructor has cancelled
// the registrations, and nothing they touch is freed before that.
struct WinWatch {
  explicit WinWatch(std::shared_ptr<ChangeDelivery> d) : delivery(std::move(d)) {}
  std::shared_ptr<ChangeDelivery> delivery;
  // Interface notifications come for every parameter (metric, MTU, ...): only a change of the
  // connected state is told. Keyed by interface index and address family.
  std::mutex mu;
  std::map<std::pair<NET_IFINDEX, ADDRESS_FAMILY>, bool> connected;
};

LinkRef linkOf(const NET_LUID& luid, NET_IFINDEX index) {
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  if (::ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) == NO_ERROR && alias[0]) {
    return {win::narrow(alias), static_cast<int>(index)};
  }
  return {"", static_cast<int>(index)};
}

std::optional<IpAddress> ipOf(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) return ipv4FromBytes(reinterpret_cast<const unsigned char*>(&a.Ipv4.sin_addr));
  if (a.si_family == AF_INET6) return ipv6FromBytes(reinterpret_cast<const unsigned char*>(&a.Ipv6.sin6_addr));
  return std::nullopt;
}

bool isUnspecified(const IpAddress& ip) {
  for (size_t i = 0; i < (ip.v4 ? 4u : 16u); ++i) {
    if (ip.bytes[i]) return false;
  }
  return true;
}

VOID NETIOAPI_API_ onInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  auto* w = static_cast<WinWatch*>(context);
  if (!row || type == MibInitialNotification) return;
  const LinkRef link = linkOf(row->InterfaceLuid, row->InterfaceIndex);
  const auto key = std::make_pair(row->InterfaceIndex, row->Family);
  if (type == MibDeleteInstance) {
    {
      std::lock_guard lock(w->mu);
      w->connected.erase(key);
    }
    return w->delivery->post(linkChangeText(link, "removed"));
  }
  // The row given holds only the interface's identity; its state has to be asked for.
  MIB_IPINTERFACE_ROW now;
  ::InitializeIpInterfaceEntry(&now);
  now.Family = row->Family;
  now.InterfaceLuid = row->InterfaceLuid;
  if (::GetIpInterfaceEntry(&now) != NO_ERROR) {
    return w->delivery->post(linkChangeText(link, type == MibAddInstance ? "added" : "changed"));
  }
  const bool up = now.Connected;
  {
    std::lock_guard lock(w->mu);
    auto [it, added] = w->connected.try_emplace(key, up);
    if (!added && it->second == up) return;
    it->second = up;
  }
  w->delivery->post(linkChangeText(link, up ? "up" : "down"));
}

VOID NETIOAPI_API_ onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  auto* w = static_cast<WinWatch*>(context);
  // A parameter notification is the address's state or lifetimes moving on, not a new address.
  if (!row || (type != MibAddInstance && type != MibDeleteInstance)) return;
  std::optional<IpAddress> ip = ipOf(row->Address);
  if (!ip) return;
  w->delivery->post(addressChangeText(*ip, type == MibAddInstance, linkOf(row->InterfaceLuid, row->InterfaceIndex)));
}

VOID NETIOAPI_API_ onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  auto* w = static_cast<WinWatch*>(context);
  if (!row || type == MibInitialNotification) return;
  // Windows adds and removes host, broadcast and multicast routes with every address and
  // interface, which the other notifications already tell: of the routes, only default routes are.
  if (row->DestinationPrefix.PrefixLength != 0) return;
  std::optional<IpAddress> destination = ipOf(row->DestinationPrefix.Prefix);
  if (!destination) return;
  std::optional<IpAddress> via = ipOf(row->NextHop);
  if (via && isUnspecified(*via)) via.reset();
  const char* what = type == MibAddInstance ? "added" : type == MibDeleteInstance ? "removed" : "changed";
  w->delivery->post(routeChangeText(*destination, 0, via, what, linkOf(row->InterfaceLuid, row->InterfaceIndex)));
}

class WinNetworkWatch : public NetworkWatch {
 public:
  WinNetworkWatch(std::unique_ptr<WinWatch> w, std::vector<HANDLE> handles)
      : w_(std::move(w)), handles_(std::move(handles)) {}
  ~WinNetworkWatch() override { stop(w_.get(), handles_); }

  // Cancels the registrations (each waits for its callbacks under way), then stops the delivery
  // of what they posted.
  static void stop(WinWatch* w, const std::vector<HANDLE>& handles) {
    for (HANDLE h : handles) ::CancelMibChangeNotify2(h);
    w->delivery->stop();
  }

 private:
  std::unique_ptr<WinWatch> w_;
  std::vector<HANDLE> handles_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> watchNetwork(asio::any_io_executor executor,
                                                   std::function<void(std::string)> onChange) {
  auto w = std::make_unique<WinWatch>(std::make_shared<ChangeDelivery>(std::move(executor), std::move(onChange)));
  std::vector<HANDLE> handles;
  HANDLE h = nullptr;
  const char* failed = "interface";
  DWORD rc = ::NotifyIpInterfaceChange(AF_UNSPEC, &onInterface, w.get(), FALSE, &h);
  if (rc == NO_ERROR) {
    handles.push_back(h);
    failed = "address";
    rc = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &onAddress, w.get(), FALSE, &h);
  }
  if (rc == NO_ERROR) {
    handles.push_back(h);
    failed = "route";
    rc = ::NotifyRouteChange2(AF_UNSPEC, &onRoute, w.get(), FALSE, &h);
  }
  if (rc != NO_ERROR) {
    WinNetworkWatch::stop(w.get(), handles);
    return win::systemError("watch network changes: register for", std::string(failed) + " notifications", rc);
  }
  handles.push_back(h);
  return std::unique_ptr<NetworkWatch>(std::make_unique<WinNetworkWatch>(std::move(w), std::move(handles)));
}

}  // namespace vorel

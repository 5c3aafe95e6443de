// The notification-area icon and its popup menu on Shell_NotifyIconW.
#include <windows.h>
#include <windowsx.h>
#include <shellapi.h>

#include <deque>
#include <mutex>

#include "base/log.h"
#include "tray/pair_layout.h"
#include "tray/win/tray_win.h"
#include "tray/win/tray_win_internal.h"

namespace vorel {

namespace embedded {
extern const unsigned char tray_protected_dark[], tray_protected_light[], tray_unprotected_dark[],
    tray_unprotected_light[];
extern const size_t tray_protected_dark_size, tray_protected_light_size, tray_unprotected_dark_size,
    tray_unprotected_light_size;
}  // namespace embedded

using traywin::widen;

std::string_view trayIconFile(IconChoice icon) {
  auto view = [](const unsigned char* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
  };
  if (icon.protected_) {
    return icon.lightTaskbar ? view(embedded::tray_protected_light, embedded::tray_protected_light_size)
                             : view(embedded::tray_protected_dark, embedded::tray_protected_dark_size);
  }
  return icon.lightTaskbar ? view(embedded::tray_unprotected_light, embedded::tray_unprotected_light_size)
                           : view(embedded::tray_unprotected_dark, embedded::tray_unprotected_dark_size);
}

// ---- the menu ----

struct WinMenu::Entry {
  std::optional<MenuItem> item;  // none: a separator
  std::wstring title;            // as the menu shows it ("&" doubled, since it marks a mnemonic)
  bool shown = true;
  bool enabled = true;
};

namespace {
std::wstring menuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : widen(title)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}
}  // namespace

WinMenu::WinMenu() : menu_(::CreatePopupMenu()) {
  for (const MenuEntry& e : trayMenu()) {
    entries_.push_back(Entry{e.item, menuText(std::string(e.title)), e.shown, e.enabled});
    if (e.shown) insert(entries_.size() - 1);
  }
}

WinMenu::~WinMenu() {
  if (menu_) ::DestroyMenu(static_cast<HMENU>(menu_));
}

unsigned WinMenu::commandOf(MenuItem item) { return 1 + static_cast<unsigned>(item); }

std::optional<MenuItem> WinMenu::itemOf(unsigned command) {
  if (command < 1 || command > commandOf(MenuItem::kQuit)) return std::nullopt;
  return static_cast<MenuItem>(command - 1);
}

WinMenu::Entry* WinMenu::find(MenuItem item) {
  for (Entry& e : entries_) {
    if (e.item == item) return &e;
  }
  return nullptr;
}

unsigned WinMenu::position(size_t index) const {
  unsigned pos = 0;
  for (size_t i = 0; i < index; ++i) pos += entries_[i].shown ? 1 : 0;
  return pos;
}

void WinMenu::insert(size_t index) {
  Entry& e = entries_[index];
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  if (!e.item) {
    mii.fMask = MIIM_FTYPE;
    mii.fType = MFT_SEPARATOR;
  } else {
    mii.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_STATE;
    mii.fType = MFT_STRING;
    mii.wID = commandOf(*e.item);
    mii.dwTypeData = e.title.data();
    mii.fState = e.enabled ? MFS_ENABLED : MFS_DISABLED;
  }
  ::InsertMenuItemW(static_cast<HMENU>(menu_), position(index), TRUE, &mii);
}

void WinMenu::setTitle(MenuItem item, const std::string& title) {
  Entry* e = find(item);
  if (!e) return;
  e->title = menuText(title);
  if (!e->shown) return;  // kept for when it is shown again
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STRING;
  mii.dwTypeData = e->title.data();
  ::SetMenuItemInfoW(static_cast<HMENU>(menu_), commandOf(item), FALSE, &mii);
}

void WinMenu::setEnabled(MenuItem item, bool enabled) {
  Entry* e = find(item);
  if (!e) return;
  e->enabled = enabled;
  if (e->shown) {
    ::EnableMenuItem(static_cast<HMENU>(menu_), commandOf(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  }
}

void WinMenu::setVisible(MenuItem item, bool visible) {
  Entry* e = find(item);
  if (!e || e->shown == visible) return;
  e->shown = visible;
  if (visible) {
    insert(static_cast<size_t>(e - entries_.data()));
  } else {
    ::RemoveMenu(static_cast<HMENU>(menu_), commandOf(item), MF_BYCOMMAND);
  }
}

std::vector<std::string> WinMenu::describe() const {
  std::vector<std::string> out;
  HMENU menu = static_cast<HMENU>(menu_);
  const int n = ::GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii)) {
      out.push_back("?");
      continue;
    }
    if (mii.fType & MFT_SEPARATOR) {
      out.push_back("-");
      continue;
    }
    std::wstring text(mii.cch + 1, L'\0');
    mii.dwTypeData = text.data();
    mii.cch += 1;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii);
    text.resize(mii.cch);
    std::string line = traywin::narrow(text);
    if (mii.fState & MFS_DISABLED) line += " (disabled)";
    out.push_back(line);
  }
  return out;
}

// ---- the icon ----

namespace {
constexpr UINT kNotifyMessage = WM_APP + 1;  // the shell's notifications about our icon
constexpr UINT kRunQueued = WM_APP + 2;      // calls handed over from other threads
constexpr UINT kIconId = 1;
constexpr UINT_PTR kAddRetryTimer = 1;
constexpr UINT kAddRetryMs = 2000;
constexpr wchar_t kClassName[] = L"VorelTrayIcon";

HICON iconFromIco(std::string_view ico, int size) { return static_cast<HICON>(traywin::iconFromIco(ico, size)); }
}  // namespace

void* traywin::iconFromIco(std::string_view ico, int size) {
  std::optional<IcoImage> image = icoEntry(ico, size);
  if (!image) return nullptr;
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + image->offset));
  return ::CreateIconFromResourceEx(bytes, static_cast<DWORD>(image->length), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

struct WinTrayIcon::Impl {
  HWND hwnd = nullptr;
  WinMenu menu;
  HICON icon = nullptr;
  std::wstring tip = L"Vorel";
  std::function<void(MenuItem)> onClick;
  UINT taskbarCreated = 0;
  bool added = false;
  bool everAdded = false;
  bool removed = false;

  std::mutex mu;  // guards `queue` only
  std::deque<std::function<void(Impl&)>> queue;

  ~Impl() {
    if (icon) ::DestroyIcon(icon);
  }

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kNotifyMessage;
    nid.hIcon = icon;
    // The tooltip holds 127 characters; a longer one is cut.
    wcsncpy(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip) - 1);
    return nid;
  }

  void add() {
    if (removed) return;
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!::Shell_NotifyIconW(NIM_ADD, &nid)) {
      // At logon the taskbar may not be there yet: try again until it is (TaskbarCreated also
      // says when).
      ::SetTimer(hwnd, kAddRetryTimer, kAddRetryMs, nullptr);
      return;
    }
    ::KillTimer(hwnd, kAddRetryTimer);
    nid.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
    added = everAdded = true;
  }

  void modify(UINT flags) {
    if (!added) return;  // what is set now goes in with the next add
    NOTIFYICONDATAW nid = data(flags);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void remove() {
    if (added) {
      NOTIFYICONDATAW nid = data(0);
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
    }
    added = false;
    removed = true;
  }

  void setIcon(IconChoice c) {
    // The notification area shows small icons: the image nearest above that size is scaled to it.
    HICON next = iconFromIco(trayIconFile(c), ::GetSystemMetrics(SM_CXSMICON));
    if (!next) return;
    HICON old = std::exchange(icon, next);
    modify(NIF_ICON);
    if (old) ::DestroyIcon(old);
  }

  void showMenu(int x, int y) {
    // Without the foreground the menu would not close when the user clicks elsewhere, and the
    // posted null message lets it close on the first click after it (a long-standing shell rule).
    ::SetForegroundWindow(hwnd);
    UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
                 (::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    UINT cmd = static_cast<UINT>(
        ::TrackPopupMenuEx(static_cast<HMENU>(menu.handle()), flags, x, y, hwnd, nullptr));
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    if (std::optional<MenuItem> item = WinMenu::itemOf(cmd); item && onClick) onClick(*item);
  }

  void runQueued() {
    for (;;) {
      std::function<void(Impl&)> f;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        f = std::move(queue.front());
        queue.pop_front();
      }
      f(*this);
    }
  }

  void post(std::function<void(Impl&)> f) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(f));
    }
    ::PostMessageW(hwnd, kRunQueued, 0, 0);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated && taskbarCreated != 0) {
      // Explorer restarted: the new taskbar knows nothing of our icon.
      added = false;
      add();
      return 0;
    }
    switch (msg) {
      case kNotifyMessage:
        // Version 4: the event in the low word of lParam, the anchor point in wParam.
        switch (LOWORD(lp)) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            showMenu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
            break;
        }
        return 0;
      case kRunQueued:
        runQueued();
        return 0;
      case WM_TIMER:
        if (wp == kAddRetryTimer) add();
        return 0;
      case WM_DESTROY:
        remove();
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->hwnd = hwnd;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handle(msg, wp, lp) : ::DefWindowProcW(hwnd, msg, wp, lp);
  }
};

Result<std::unique_ptr<WinTrayIcon>> WinTrayIcon::create(IconChoice initial, std::function<void(MenuItem)> onClick) {
  auto impl = std::make_unique<Impl>();
  impl->onClick = std::move(onClick);
  HINSTANCE hinst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Impl::proc;
  wc.hInstance = hinst;
  wc.lpszClassName = kClassName;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return errorf("register the icon's window class: {}", traywin::errorText(::GetLastError()));
  }
  // A hidden top-level window rather than a message-only one: only top-level windows hear the
  // TaskbarCreated broadcast (explorer restarted), and the menu needs a window that can take the
  // foreground to close when the user clicks elsewhere. It is never shown.
  HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Vorel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, hinst,
                                impl.get());
  if (!hwnd) return errorf("create the icon's window: {}", traywin::errorText(::GetLastError()));
  impl->taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  impl->icon = iconFromIco(trayIconFile(initial), ::GetSystemMetrics(SM_CXSMICON));
  impl->add();
  return std::unique_ptr<WinTrayIcon>(new WinTrayIcon(std::move(impl)));
}

WinTrayIcon::WinTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WinTrayIcon::~WinTrayIcon() {
  if (impl_->hwnd && ::IsWindow(impl_->hwnd)) ::DestroyWindow(impl_->hwnd);
}

void WinTrayIcon::setIcon(IconChoice icon) {
  impl_->post([icon](Impl& i) { i.setIcon(icon); });
}

void WinTrayIcon::setTooltip(const std::string& text) {
  impl_->post([tip = widen(text)](Impl& i) {
    i.tip = tip;
    i.modify(NIF_TIP | NIF_SHOWTIP);
  });
}

void WinTrayIcon::setTitle(MenuItem item, const std::string& title) {
  impl_->post([item, title](Impl& i) { i.menu.setTitle(item, title); });
}

void WinTrayIcon::setEnabled(MenuItem item, bool enabled) {
  impl_->post([item, enabled](Impl& i) { i.menu.setEnabled(item, enabled); });
}

void WinTrayIcon::setVisible(MenuItem item, bool visible) {
  impl_->post([item, visible](Impl& i) { i.menu.setVisible(item, visible); });
}

void WinTrayIcon::quit() {
  // Queued behind the calls made before it; the window's end takes the icon away and ends run().
  impl_->post([](Impl& i) { ::DestroyWindow(i.hwnd); });
}

void WinTrayIcon::run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

std::vector<std::string> WinTrayIcon::menuForTesting() const { return impl_->menu.describe(); }

bool WinTrayIcon::wasAddedForTesting() const { return impl_->everAdded; }

}  // namespace vorel

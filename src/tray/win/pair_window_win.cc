// The pairing window on user32 and gdi32. Layout rules live in tray/pair_layout.h; what happens to
// a typed code in tray/pair_submit.h. This file makes the window, lays it out for a DPI and a
// font, and runs its messages.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "tray/pair_layout.h"
#include "tray/win/link_colour.h"
#include "tray/win/pair_window.h"
#include "tray/win/tray_win.h"
#include "tray/win/tray_win_internal.h"

namespace vorel {

using traywin::narrow;
using traywin::widen;

namespace {

constexpr wchar_t kClass[] = L"VorelPairDialog";
constexpr UINT kAttemptDone = WM_APP + 1;
constexpr int kEditId = 100, kGetAppId = 101;
constexpr int kCodeLimit = 32;
// The answer to DM_GETDEFID (which is WM_USER): DC_HASDEFID with IDOK, so Enter means "Pair".
constexpr LRESULT kDefaultIsOK = 0x534B0001;
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
constexpr wchar_t kPrompt[] = L"In Vorel on your phone or tablet:\nSettings \u2192 Add a computer.\nType the code it shows:";
constexpr wchar_t kNote[] = L"Codes last 10 minutes and work once.";
constexpr wchar_t kPairing[] = L"Pairing\u2026";

static_assert(sizeof(NONCLIENTMETRICSW) == 504, "the metrics layout that ends with the padded border width");
static_assert(sizeof(WNDCLASSEXW) == 80);

// The per-monitor procedures arrived with Windows 10 1607; looked up by name so that an older
// system still gets a window, laid out for the system DPI.
template <typename F>
F procedure(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(user32, name))) : nullptr;
}
struct DpiProcedures {
  UINT(WINAPI* dpiForWindow)(HWND) = procedure<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  UINT(WINAPI* dpiForSystem)() = procedure<UINT(WINAPI*)()>("GetDpiForSystem");
  BOOL(WINAPI* parametersForDpi)(UINT, UINT, PVOID, UINT, UINT) =
      procedure<BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT)>("SystemParametersInfoForDpi");
  BOOL(WINAPI* adjustForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) =
      procedure<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
};
const DpiProcedures& dpiProcedures() {
  static const DpiProcedures p;
  return p;
}

int systemDPI() {
  const DpiProcedures& p = dpiProcedures();
  return p.dpiForSystem ? static_cast<int>(p.dpiForSystem()) : 96;
}

int windowDPI(HWND hwnd) {
  const DpiProcedures& p = dpiProcedures();
  if (p.dpiForWindow) {
    if (UINT dpi = p.dpiForWindow(hwnd)) return static_cast<int>(dpi);
  }
  return systemDPI();
}

std::optional<LOGFONTW> messageFont(int dpi) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  const DpiProcedures& p = dpiProcedures();
  if (p.parametersForDpi && p.parametersForDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, static_cast<UINT>(dpi))) {
    return m.lfMessageFont;
  }
  if (!::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) return std::nullopt;
  // The system's answer is for the system DPI: scale it to the wanted one.
  if (const int sys = systemDPI(); sys > 0 && sys != dpi) m.lfMessageFont.lfHeight = dpi * m.lfMessageFont.lfHeight / sys;
  return m.lfMessageFont;
}

HFONT createFont(const std::optional<LOGFONTW>& message, int32_t size, int dpi) {
  if (message && size > 0) {
    LOGFONTW copy = *message;
    copy.lfHeight = -size;
    if (HFONT font = ::CreateFontIndirectW(&copy)) return font;
  }
  const int height = dpi > 0 ? (dpi * 12 + 48) / 96 : 12;
  return ::CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, 0, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

int32_t measureText(HFONT font, const wchar_t* text, int32_t width) {
  HDC dc = ::GetDC(nullptr);
  if (!dc) return 0;
  HGDIOBJ old = ::SelectObject(dc, font);
  RECT r{0, 0, width, 0};
  const int drawn = ::DrawTextW(dc, text, -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  return drawn ? r.bottom - r.top : 0;
}

struct Computed {
  HFONT font = nullptr;
  PairLayout layout;
};

Computed computeLayout(int dpi) {
  const std::optional<LOGFONTW> message = messageFont(dpi);
  const int32_t px = message ? fontPixels(message->lfHeight) : 0;
  Computed c;
  c.font = createFont(message, px, dpi);
  c.layout = layoutPair(dpi, px, 0);
  // The prompt's real height at the laid-out width decides where the rows below it go.
  if (c.font) c.layout = layoutPair(dpi, px, measureText(c.font, kPrompt, c.layout.Prompt.W));
  return c;
}

PairSize outerSize(const PairLayout& layout) {
  RECT r{0, 0, layout.Client.W, layout.Client.H};
  const DpiProcedures& p = dpiProcedures();
  const BOOL ok = p.adjustForDpi ? p.adjustForDpi(&r, kStyle, FALSE, kExStyle, static_cast<UINT>(layout.DPI))
                                 : ::AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  if (!ok) return fallbackOuterSize(layout);
  return {r.right - r.left, r.bottom - r.top};
}

PairPoint onScreen(PairSize size) {
  return centred(size, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
}

// The one pairing window of the process. Everything but `done` belongs to the window's thread.
struct PairWindow {
  HINSTANCE hinst = nullptr;
  HWND hwnd = nullptr;
  HWND prompt = nullptr, edit = nullptr, ok = nullptr, cancel = nullptr, note = nullptr, getApp = nullptr;
  HFONT font = nullptr;
  HICON icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
  PairLayout layout;
  PairSubmit submit;
  const PairWindowSettings* settings = nullptr;

  std::mutex mu;  // guards `done`, the attempt's result on its way from the worker
  std::optional<PairAttempt> done;
  std::thread worker;

  bool busy = false;
  PairAttempt outcome;
  bool finished = false;

  HWND controls(int i) const {
    const HWND all[] = {prompt, edit, ok, cancel, note, getApp};
    return all[i];
  }

  void apply(HFONT next, const PairLayout& l) {
    layout = l;
    const PairRect rects[] = {l.Prompt, l.Edit, l.OK, l.Cancel, l.Note, l.GetApp};
    for (int i = 0; i < 6; ++i) {
      if (HWND c = controls(i)) ::MoveWindow(c, rects[i].X, rects[i].Y, rects[i].W, rects[i].H, TRUE);
    }
    if (next) {
      for (int i = 0; i < 6; ++i) {
        if (HWND c = controls(i)) ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(next), TRUE);
      }
      if (font && font != next) ::DeleteObject(font);
      font = next;
    }
    const int sizes[2] = {l.IconSmall, l.IconBig};
    for (int slot = 0; slot < 2; ++slot) {
      HICON icon = loadIcon(sizes[slot]);
      if (!icon) continue;
      ::SendMessageW(hwnd, WM_SETICON, slot == 0 ? ICON_SMALL : ICON_BIG, reinterpret_cast<LPARAM>(icon));
      if (icons[slot]) ::DestroyIcon(icons[slot]);
      icons[slot] = icon;
    }
  }

  HICON loadIcon(int size) const {
    if (auto* icon = static_cast<HICON>(::LoadImageW(hinst, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR))) {
      return icon;
    }
    // A program without its icon resource (the tests) still gets the protected shield.
    const IconChoice shield{.protected_ = true, .lightTaskbar = taskbarIsLightAt(kPersonalizeKey)};
    return static_cast<HICON>(traywin::iconFromIco(trayIconFile(shield), size));
  }

  void relayout(int dpi, const RECT* suggested) {
    Computed c = computeLayout(dpi);
    const PairSize size = outerSize(c.layout);
    RECT now{};
    if (!suggested && ::GetWindowRect(hwnd, &now)) suggested = &now;
    const int x = suggested ? suggested->left : 0, y = suggested ? suggested->top : 0;
    ::SetWindowPos(hwnd, nullptr, x, y, size.W, size.H, SWP_NOZORDER | SWP_NOACTIVATE);
    apply(c.font, c.layout);
  }

  void followTextSize() {
    const int dpi = windowDPI(hwnd);
    std::optional<LOGFONTW> message = messageFont(dpi);
    if (message && fontPixels(message->lfHeight) != layout.FontPx) relayout(dpi, nullptr);
  }

  void setBusy(bool flag) {
    busy = flag;
    for (HWND c : {edit, ok, cancel}) {
      if (c) ::EnableWindow(c, !flag);
    }
    if (note) ::SetWindowTextW(note, flag ? kPairing : kNote);
  }

  std::wstring typed() const {
    if (!edit) return {};
    const int n = ::GetWindowTextLengthW(edit);
    if (n <= 0) return {};
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(edit, text.data(), n + 1)));
    return text;
  }

  void start() {
    if (busy || !submit) return;
    std::string code = narrow(typed());
    if (normalizePairInput(code).empty()) {
      // Nothing usable typed: the window closes without asking the agent and without a message.
      finished = true;
      outcome = PairAttempt{};
      ::DestroyWindow(hwnd);
      return;
    }
    setBusy(true);
    if (worker.joinable()) worker.join();  // the previous attempt, already over
    worker = std::thread([this, code = std::move(code)] {
      PairAttempt result = submit(code);
      {
        std::lock_guard lock(mu);
        done = std::move(result);
      }
      ::PostMessageW(hwnd, kAttemptDone, 0, 0);
    });
  }

  void finish() {
    std::optional<PairAttempt> result;
    {
      std::lock_guard lock(mu);
      result = std::exchange(done, std::nullopt);
    }
    if (!result) return;
    setBusy(false);
    if (!result->OK && result->Next != PairNext::kClose) {
      if (result->Next == PairNext::kAgainEmpty && edit) ::SetWindowTextW(edit, L"");
      notifyOwned(hwnd, "Vorel", result->Message, true);
      if (edit) {
        ::SetFocus(edit);
        ::SendMessageW(edit, EM_SETSEL, 0, -1);
      }
      return;
    }
    finished = true;
    outcome = std::move(*result);
    ::DestroyWindow(hwnd);
  }

  void close() {
    // No result: `finished` stays false. While the agent is being asked the window stays.
    if (!busy) ::DestroyWindow(hwnd);
  }

  void openGetApp() {
    const std::string url = "https://" + settings->websiteHost + "/#get";
    Error err = settings->openBrowser ? settings->openBrowser(url) : makeError("no browser");
    if (err) logf("[tray] couldn't open {}: {}", url, err);
  }

  void release() {
    if (worker.joinable()) worker.join();
    if (font) ::DeleteObject(font);
    for (HICON& icon : icons) {
      if (icon) ::DestroyIcon(icon);
      icon = nullptr;
    }
    font = nullptr;
  }
};

std::atomic<PairWindow*> currentWindow{nullptr};

traywin::Rgb rgbOf(COLORREF c) {
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

COLORREF getAppColour() {
  const traywin::Rgb c = traywin::linkColour(rgbOf(::GetSysColor(COLOR_HOTLIGHT)), rgbOf(::GetSysColor(COLOR_WINDOW)),
                                             rgbOf(::GetSysColor(COLOR_WINDOWTEXT)));
  return RGB(c.r, c.g, c.b);
}

LRESULT CALLBACK pairWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PairWindow* w = currentWindow.load();
  if (!w || !w->hwnd) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_SETTINGCHANGE:
      w->followTextSize();
      break;
    case WM_SETCURSOR:
      if (w->getApp && reinterpret_cast<HWND>(wp) == w->getApp) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_KEYDOWN:
      if (wp != VK_ESCAPE) break;
      w->close();
      return 0;
    case WM_CLOSE:
      w->close();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          w->start();
          return 0;
        case IDCANCEL:
          w->close();
          return 0;
        case kGetAppId:
          if (HIWORD(wp) == 0) w->openGetApp();
          return 0;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      // The texts sit on the window's own colour: the default (the dialog face colour) would
      // draw a grey box around each on the window's white.
      auto dc = reinterpret_cast<HDC>(wp);
      ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
      // The get-app line in the system's link colour, so it reads as a link (and can be read).
      if (w->getApp && reinterpret_cast<HWND>(lp) == w->getApp) ::SetTextColor(dc, getAppColour());
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_DPICHANGED:
      w->relayout(LOWORD(wp), reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_USER:
      return kDefaultIsOK;
    case kAttemptDone:
      w->finish();
      return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

HWND child(PairWindow& w, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
  return ::CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, w.hwnd,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), w.hinst, nullptr);
}

PairDialogResult runPairDialog(PairSubmit submit, const PairWindowSettings& settings) {
  PairWindow w;
  w.hinst = ::GetModuleHandleW(nullptr);
  w.submit = std::move(submit);
  w.settings = &settings;
  currentWindow.store(&w);
  struct Forget {
    ~Forget() { currentWindow.store(nullptr); }
  } forget;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pairWindowProc;
  wc.hInstance = w.hinst;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kClass;
  if (!::RegisterClassExW(&wc)) return {};
  struct Unregister {
    HINSTANCE hinst;
    ~Unregister() { ::UnregisterClassW(kClass, hinst); }
  } unregister{w.hinst};

  Computed c = computeLayout(systemDPI());
  PairSize size = outerSize(c.layout);
  PairPoint at = onScreen(size);
  HWND hwnd = ::CreateWindowExW(kExStyle, kClass, L"Pair this computer", kStyle, at.X, at.Y, size.W, size.H, nullptr,
                                nullptr, w.hinst, nullptr);
  if (!hwnd) {
    if (c.font) ::DeleteObject(c.font);
    return {};
  }
  w.hwnd = hwnd;
  w.font = c.font;
  struct Release {
    PairWindow& w;
    ~Release() { w.release(); }
  } release{w};

  const std::wstring getApp = L"No Vorel on your phone or tablet? Get it at " + widen(settings.websiteHost);
  w.prompt = child(w, L"STATIC", kPrompt, 0, 0);
  w.edit = child(w, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_UPPERCASE | ES_AUTOHSCROLL, kEditId);
  if (w.edit) ::SendMessageW(w.edit, EM_SETLIMITTEXT, kCodeLimit, 0);
  w.ok = child(w, L"BUTTON", L"Pair", BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK);
  w.cancel = child(w, L"BUTTON", L"Cancel", WS_TABSTOP, IDCANCEL);
  w.note = child(w, L"STATIC", kNote, 0, 0);
  w.getApp = child(w, L"STATIC", getApp.c_str(), SS_NOTIFY, kGetAppId);

  // Windows may have put the window on a monitor whose DPI is not the system's.
  if (const int dpi = windowDPI(hwnd); dpi != c.layout.DPI) {
    c = computeLayout(dpi);
    size = outerSize(c.layout);
    at = onScreen(size);
    ::SetWindowPos(hwnd, nullptr, at.X, at.Y, size.W, size.H, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  w.apply(c.font, c.layout);

  ::ShowWindow(hwnd, SW_SHOW);
  ::SetForegroundWindow(hwnd);
  if (w.edit) ::SetFocus(w.edit);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab between the field and the buttons, Enter for "Pair", Esc for "Cancel".
    if (::IsWindow(hwnd) && ::IsDialogMessageW(hwnd, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return {w.outcome.Message, w.outcome.OK, w.outcome.Next, w.finished, true};
}

}  // namespace

PairDialogResult askPairCode(PairSubmit submit, const PairWindowSettings& settings) {
  PairDialogResult result;
  std::thread window([&] {
    try {
      result = runPairDialog(std::move(submit), settings);
    } catch (const std::exception& e) {
      logf("[tray] the pairing window ended abnormally: {}", e.what());
    }
  });
  window.join();
  return result;
}

bool raiseOpenPairDialog() {
  HWND open = ::FindWindowW(kClass, nullptr);
  if (!open) return false;
  if (::IsIconic(open)) ::ShowWindow(open, SW_RESTORE);
  ::SetForegroundWindow(open);
  return true;
}

bool pairInteractive(const PairSubmit& submit, const PairWindowSettings& settings,
                     const std::function<void()>& refreshNow) {
  if (raiseOpenPairDialog()) {
    logLine("[tray] the pairing window is already open — bringing it to the front");
    return true;
  }
  PairDialogResult r = askPairCode(submit, settings);
  if (!r.created) {
    logLine("[tray] the pairing window couldn't be created — falling back to the page");
    return false;
  }
  if (r.finished && !r.Message.empty()) {
    if (settings.notify) {
      settings.notify(r.Message, !r.OK);
    } else {
      notifyOwned(nullptr, "Vorel", r.Message, !r.OK);
    }
    if (r.OK && refreshNow) refreshNow();
  }
  return true;
}

}  // namespace vorel

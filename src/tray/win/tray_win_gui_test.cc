// The Windows tray's windows under wine on a private X server: the pairing window driven as a user
// would (keys typed into the code field, Enter, the message boxes answered) against a scripted
// attempt, and the icon's hidden window taking calls from another thread. Screenshots of what the
// user sees go to $VOREL_SCREENSHOTS as PNG files.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tray/pair_layout.h"
#include "tray/win/link_colour.h"
#include "tray/win/pair_window.h"
#include "tray/win/tray_win.h"
#include "tray/win/tray_win_internal.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls until `done` holds, for at most 20 s.
template <typename F>
bool waitFor(F done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string textOf(HWND hwnd) {
  wchar_t buf[512] = {};
  ::GetWindowTextW(hwnd, buf, 512);
  return traywin::narrow(buf);
}

void type(HWND edit, const std::string& text) {
  for (wchar_t c : traywin::widen(text)) ::PostMessageW(edit, WM_CHAR, c, 0);
}

// The note under the field: the fifth control (the prompt before it also has identifier 0).
HWND noteOf(HWND window) {
  HWND c = ::GetWindow(window, GW_CHILD);
  for (int i = 0; c && i < 4; ++i) c = ::GetWindow(c, GW_HWNDNEXT);
  return c;
}

void press(HWND target, WPARAM key) { ::PostMessageW(target, WM_KEYDOWN, key, 0); }

HWND messageBox(HWND owner) {
  HWND box = ::FindWindowW(L"#32770", L"Vorel");
  return box && ::GetWindow(box, GW_OWNER) == owner && ::IsWindowVisible(box) ? box : nullptr;
}

// Every text a message box shows (its static controls).
std::string boxText(HWND box) {
  std::string all;
  ::EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t cls[32] = {};
        ::GetClassNameW(child, cls, 32);
        if (std::wstring_view(cls) == L"Static") *reinterpret_cast<std::string*>(out) += textOf(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// ---- screenshots ----

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

uint32_t crc32(const std::string& data, size_t from) {
  uint32_t crc = 0xffffffff;
  for (size_t i = from; i < data.size(); ++i) {
    crc ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png += type;
  png += data;
  put32(png, crc32(png, start));
}

// A PNG of uncompressed (stored) deflate blocks: large, but needs no library.
std::string pngOf(int w, int h, const std::vector<uint8_t>& bgra) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      raw += static_cast<char>(p[2]), raw += static_cast<char>(p[1]), raw += static_cast<char>(p[0]);
    }
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (char c : raw) a = (a + static_cast<unsigned char>(c)) % 65521, b = (b + a) % 65521;
  for (size_t i = 0; i < raw.size() || i == 0; i += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - i);
    z += static_cast<char>(i + n >= raw.size() ? 1 : 0);
    z += static_cast<char>(n & 0xff), z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff), z += static_cast<char>((~n >> 8) & 0xff);
    z += raw.substr(i, n);
  }
  put32(z, (b << 16) | a);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// What the screen shows in a rectangle (screen coordinates), as 32-bit BGRA rows.
struct Capture {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  traywin::Rgb at(int x, int y) const {
    const uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
    return {p[2], p[1], p[0]};
  }
};

Capture capture(HWND hwnd, RECT r) {
  ::RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  std::this_thread::sleep_for(300ms);  // the X server draws what wine sent it
  Capture out{.w = r.right - r.left, .h = r.bottom - r.top};
  if (out.w <= 0 || out.h <= 0) return {};
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), out.w, -out.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(mem, bmp);
  ::BitBlt(mem, 0, 0, out.w, out.h, screen, r.left, r.top, SRCCOPY);
  out.bgra.assign(static_cast<uint8_t*>(bits), static_cast<uint8_t*>(bits) + static_cast<size_t>(out.w) * out.h * 4);
  ::SelectObject(mem, old);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return out;
}

// The screen under the window (its frame included), as the user sees it.
void screenshot(HWND hwnd, const std::string& name) {
  const char* dir = std::getenv("VOREL_SCREENSHOTS");
  if (!dir || !*dir) return;
  RECT r{};
  ::GetWindowRect(hwnd, &r);
  const Capture shot = capture(hwnd, r);
  if (shot.bgra.empty()) return;
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = std::filesystem::path(dir) / (name + ".png");
  std::ofstream(path.string() + ".tmp", std::ios::binary) << pngOf(shot.w, shot.h, shot.bgra);
  std::filesystem::rename(path.string() + ".tmp", path);
}

// A line of text as drawn: the colour most of its rectangle has (what it sits on), and the most
// common of the others (its letters; edge pixels blended by anti-aliasing are fewer).
struct DrawnText {
  traywin::Rgb background, ink;
  size_t inkPixels = 0;
};

DrawnText drawnText(HWND control) {
  RECT r{};
  ::GetWindowRect(control, &r);
  const Capture shot = capture(::GetParent(control), r);
  std::map<uint32_t, size_t> counts;
  for (int y = 0; y < shot.h; ++y) {
    for (int x = 0; x < shot.w; ++x) {
      const traywin::Rgb c = shot.at(x, y);
      ++counts[(uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b];
    }
  }
  std::vector<std::pair<size_t, uint32_t>> byCount;
  for (auto [colour, n] : counts) byCount.emplace_back(n, colour);
  std::sort(byCount.rbegin(), byCount.rend());
  auto rgb = [](uint32_t v) {
    return traywin::Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  };
  DrawnText out;
  if (byCount.size() < 2) return out;
  out.background = rgb(byCount[0].second);
  out.ink = rgb(byCount[1].second);
  out.inkPixels = byCount[1].first;
  return out;
}

// ---- the pairing window ----

// Attempts answered from a script; an answer may be held until the test releases it.
class ScriptedAttempts {
 public:
  PairSubmit submit() {
    return [this](const std::string& typed) {
      std::unique_lock lock(mu_);
      typed_.push_back(typed);
      cv_.wait_for(lock, 60s, [&] { return !hold_; });
      PairAttempt a = answers_.front();
      answers_.pop_front();
      return a;
    };
  }
  void answer(PairAttempt a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  std::vector<std::string> typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PairAttempt> answers_;
  std::vector<std::string> typed_;
  bool hold_ = false;
};

// pairInteractive on a thread of its own, as the tray's loop calls it; closes whatever is left
// open if a test fails half-way, so the thread always ends.
class PairingRun {
 public:
  PairingRun(ScriptedAttempts& attempts) {
    settings_.websiteHost = "vorel.example";
    settings_.openBrowser = [](const std::string&) { return Error(); };
    thread_ = std::thread([this, submit = attempts.submit()] {
      shown_ = pairInteractive(submit, settings_, [this] { ++refreshes_; });
      ended_ = true;
    });
  }
  ~PairingRun() {
    waitFor([&] {
      if (ended_) return true;
      for (HWND owner : {window(), HWND(nullptr)}) {
        if (HWND box = messageBox(owner)) ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      }
      if (HWND w = window()) ::PostMessageW(w, WM_CLOSE, 0, 0);
      return false;
    });
    thread_.join();
  }
  static HWND window() { return ::FindWindowW(L"VorelPairDialog", nullptr); }
  bool ended() const { return ended_; }
  bool shown() const { return shown_; }
  int refreshes() const { return refreshes_; }

 private:
  PairWindowSettings settings_;
  std::thread thread_;
  std::atomic<bool> ended_{false}, shown_{false};
  std::atomic<int> refreshes_{0};
};

TEST(PairWindowGui, ARefusedCodeIsRetypedAndTheSuccessIsAnnounced) {
  ScriptedAttempts attempts;
  attempts.answer({.Message = "That code isn't right. Check it on your phone and type it again.",
                   .OK = false,
                   .Next = PairNext::kAgainEmpty});
  attempts.answer({.Message = "This computer is paired. Vorel is protecting it now.", .OK = true});
  PairingRun run(attempts);

  ASSERT_TRUE(waitFor([] { return PairingRun::window() && ::IsWindowVisible(PairingRun::window()); }));
  HWND w = PairingRun::window();
  EXPECT_EQ(textOf(w), "Pair this computer");
  EXPECT_EQ(::SendMessageW(w, WM_USER, 0, 0), 0x534B0001) << "DM_GETDEFID: Pair is the default button";
  HWND edit = ::GetDlgItem(w, 100);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(textOf(::GetDlgItem(w, IDOK)), "Pair");
  EXPECT_EQ(textOf(::GetDlgItem(w, IDCANCEL)), "Cancel");
  EXPECT_EQ(textOf(::GetDlgItem(w, 101)), "No Vorel on your phone or tablet? Get it at vorel.example");

  // The client area is the layout's for the window's DPI and the message font.
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0));
  RECT client{};
  ::GetClientRect(w, &client);
  const PairLayout expected = layoutPair(static_cast<int>(::GetDpiForWindow(w)), fontPixels(m.lfMessageFont.lfHeight), 0);
  EXPECT_EQ(client.right, expected.Client.W);

  type(edit, "ab12-cd34");
  ASSERT_TRUE(waitFor([&] { return textOf(edit) == "AB12-CD34"; })) << textOf(edit);
  screenshot(w, "pair-window-typed");

  // The get-app line is drawn in a link colour that reads on the window: wine's own hot-track
  // colour is pale grey, so here it is the fallback blue.
  const DrawnText link = drawnText(::GetDlgItem(w, 101));
  auto rgbOf = [](COLORREF c) { return traywin::Rgb{GetRValue(c), GetGValue(c), GetBValue(c)}; };
  EXPECT_EQ(link.background, rgbOf(::GetSysColor(COLOR_WINDOW)));
  EXPECT_GT(link.inkPixels, 100u) << "the line's letters";
  const traywin::Rgb linkColour = traywin::linkColour(
      rgbOf(::GetSysColor(COLOR_HOTLIGHT)), rgbOf(::GetSysColor(COLOR_WINDOW)), rgbOf(::GetSysColor(COLOR_WINDOWTEXT)));
  EXPECT_EQ(link.ink, linkColour) << "drawn " << int(link.ink.r) << "," << int(link.ink.g) << "," << int(link.ink.b);
  EXPECT_GE(traywin::contrastRatio(link.ink, link.background), traywin::kReadableContrast)
      << "contrast " << traywin::contrastRatio(link.ink, link.background);
  press(edit, VK_RETURN);

  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = messageBox(w)) != nullptr; })) << "a warning box owned by the window";
  EXPECT_THAT(boxText(box), HasSubstr("That code isn't right."));
  screenshot(box, "pair-refused-warning");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(waitFor([&] { return !messageBox(w) && ::IsWindowEnabled(edit); }));
  EXPECT_EQ(textOf(edit), "") << "a refused code is cleared for the next";
  EXPECT_EQ(textOf(noteOf(w)), "Codes last 10 minutes and work once.");

  type(edit, "xyz9");
  ASSERT_TRUE(waitFor([&] { return textOf(edit) == "XYZ9"; }));
  press(edit, VK_RETURN);
  ASSERT_TRUE(waitFor([&] { return !::IsWindow(w) && (box = messageBox(nullptr)) != nullptr; }));
  EXPECT_THAT(boxText(box), HasSubstr("This computer is paired. Vorel is protecting it now."));
  screenshot(box, "pair-success");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));

  EXPECT_TRUE(run.shown());
  EXPECT_EQ(run.refreshes(), 1) << "the menu is brought up to date at once";
  EXPECT_THAT(attempts.typed(), ElementsAre("AB12-CD34", "XYZ9"));
}

TEST(PairWindowGui, LongCodesStopAt32AndNothingUsableClosesWithoutAsking) {
  ScriptedAttempts attempts;
  PairingRun run(attempts);
  ASSERT_TRUE(waitFor([] { return PairingRun::window() && ::IsWindowVisible(PairingRun::window()); }));
  HWND w = PairingRun::window();
  HWND edit = ::GetDlgItem(w, 100);
  type(edit, std::string(40, 'q'));
  ASSERT_TRUE(waitFor([&] { return textOf(edit).size() == 32; }));
  EXPECT_EQ(textOf(edit), std::string(32, 'Q'));

  ::SetWindowTextW(edit, L"- -");
  press(edit, VK_RETURN);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  EXPECT_TRUE(run.shown());
  EXPECT_EQ(run.refreshes(), 0);
  EXPECT_TRUE(attempts.typed().empty()) << "the agent is not asked";
  EXPECT_EQ(messageBox(nullptr), nullptr) << "and nothing is announced";
}

TEST(PairWindowGui, WhileTheAgentIsAskedTheWindowStaysAndIsRaisedInsteadOfASecondOne) {
  ScriptedAttempts attempts;
  attempts.hold(true);
  attempts.answer({.Message = "Vorel couldn't pair this computer.", .OK = false, .Next = PairNext::kClose});
  PairingRun run(attempts);
  ASSERT_TRUE(waitFor([] { return PairingRun::window() && ::IsWindowVisible(PairingRun::window()); }));
  HWND w = PairingRun::window();
  HWND edit = ::GetDlgItem(w, 100);
  type(edit, "abcd");
  ASSERT_TRUE(waitFor([&] { return textOf(edit) == "ABCD"; }));
  press(edit, VK_RETURN);
  ASSERT_TRUE(waitFor([&] { return !::IsWindowEnabled(edit); }));
  EXPECT_EQ(textOf(noteOf(w)), "Pairing…");
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(w, IDOK)));
  screenshot(w, "pair-window-busy");

  ::SendMessageW(w, WM_CLOSE, 0, 0);
  ::SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
  ::SendMessageW(w, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(::IsWindow(w)) << "close requests wait for the answer";
  EXPECT_TRUE(raiseOpenPairDialog());

  attempts.hold(false);
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return !::IsWindow(w) && (box = messageBox(nullptr)) != nullptr; }));
  EXPECT_THAT(boxText(box), HasSubstr("Vorel couldn't pair this computer."));
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  EXPECT_EQ(run.refreshes(), 0);
  EXPECT_FALSE(raiseOpenPairDialog());
}

// ---- the icon ----

TEST(TrayIconGui, CallsFromAnotherThreadReachTheMenuInOrderAndQuitEndsTheLoop) {
  std::promise<WinTrayIcon*> made;
  std::unique_ptr<WinTrayIcon> icon;
  std::atomic<bool> ran{false};
  std::thread gui([&] {
    Result<std::unique_ptr<WinTrayIcon>> r = WinTrayIcon::create({}, [](MenuItem) {});
    if (!r) {
      ADD_FAILURE() << r.error().text();
      made.set_value(nullptr);
      return;
    }
    icon = std::move(*r);
    made.set_value(icon.get());
    icon->run();
    ran = true;
  });
  std::future<WinTrayIcon*> f = made.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  WinTrayIcon* tray = f.get();
  if (!tray) {
    gui.join();
    return;
  }
  HWND hidden = ::FindWindowW(L"VorelTrayIcon", nullptr);
  EXPECT_NE(hidden, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hidden));

  tray->setIcon({.protected_ = true, .lightTaskbar = false});
  tray->setTooltip("Vorel — Protected");
  tray->setTitle(MenuItem::kState, "Protected");
  tray->setVisible(MenuItem::kPair, false);
  tray->setTitle(MenuItem::kUpdate, "Update to 2.0.0…");
  tray->setVisible(MenuItem::kUpdate, true);
  tray->setVisible(MenuItem::kPause, false);
  tray->setEnabled(MenuItem::kOpen, false);
  tray->quit();
  const bool ended = waitFor([&] { return ran.load(); });
  if (!ended) ::PostMessageW(hidden, WM_CLOSE, 0, 0);
  gui.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(tray->wasAddedForTesting()) << "wine's notification area took the icon";
  EXPECT_THAT(tray->menuForTesting(),
              ElementsAre("Protected (disabled)", "Open Vorel (disabled)", "Get help…", "-", "Update to 2.0.0…", "-",
                          "Remove Vorel from this PC… (opens Settings → Apps; if you have an accountability partner, "
                          "removing emails them)",
                          "-", "Quit the Vorel icon (Vorel keeps running)"));
}

}  // namespace
}  // namespace vorel

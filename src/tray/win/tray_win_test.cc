// The Windows tray's pieces that need no display, run under wine: the theme from the registry, the
// single-instance mutex, programs started without waiting, the program's own file, the icon files
// as the program carries them, the popup menu as Windows holds it, and the second launch's choice.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "local/local_client.h"
#include "tray/pair_layout.h"
#include "tray/win/link_colour.h"
#include "tray/win/tray_win.h"
#include "tray/win/tray_win_internal.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

constexpr char kTestKey[] = "Software\\VorelTrayTest\\Personalize";

void deleteTestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VorelTrayTest"); }

TEST(LinkColourWin, TheSystemsLinkColourUnlessItCannotBeReadOnTheWindow) {
  using traywin::Rgb;
  const Rgb white{255, 255, 255}, black{0, 0, 0};
  struct Case {
    const char* name;
    Rgb hotTrack, window, windowText, expected;
  } kCases[] = {
      {"Windows' default scheme", {0, 102, 204}, white, black, {0, 102, 204}},
      {"wine's light scheme: a pale grey hover colour", {224, 224, 224}, white, black, traywin::kWindowsLinkBlue},
      {"a high-contrast scheme on black", {255, 255, 0}, black, white, {255, 255, 0}},
      {"pale on black, where the blue does not read either", {20, 20, 20}, black, white, white},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traywin::linkColour(c.hotTrack, c.window, c.windowText), c.expected);
  }
  EXPECT_DOUBLE_EQ(traywin::contrastRatio(black, white), 21.0);
  EXPECT_DOUBLE_EQ(traywin::contrastRatio(white, white), 1.0);
  EXPECT_NEAR(traywin::contrastRatio(traywin::kWindowsLinkBlue, white), 5.57, 0.01);
  EXPECT_NEAR(traywin::contrastRatio({224, 224, 224}, white), 1.32, 0.01);
}

TEST(TaskbarThemeWin, LightOnlyWhenTheDwordIsReadableAndNotZero) {
  struct Case {
    const char* name;
    bool makeKey;
    DWORD type;  // REG_NONE: no value
    DWORD value;
    bool light;
  } cases[] = {
      {"no key", false, REG_NONE, 0, false},
      {"key without the value", true, REG_NONE, 0, false},
      {"0", true, REG_DWORD, 0, false},
      {"1", true, REG_DWORD, 1, true},
      {"any other number", true, REG_DWORD, 7, true},
      {"a string, not a DWORD", true, REG_SZ, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deleteTestKey();
    if (c.makeKey) {
      HKEY key = nullptr;
      ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, traywin::widen(kTestKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                ERROR_SUCCESS);
      if (c.type == REG_DWORD) {
        ::RegSetValueExW(key, L"SystemUsesLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.value),
                         sizeof c.value);
      } else if (c.type == REG_SZ) {
        const wchar_t one[] = L"1";
        ::RegSetValueExW(key, L"SystemUsesLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(one), sizeof one);
      }
      ::RegCloseKey(key);
    }
    EXPECT_EQ(taskbarIsLightAt(kTestKey), c.light);
  }
  deleteTestKey();
}

TEST(SingleInstanceWin, OnlyTheFirstCreatorOfTheNameIsFirst) {
  const std::string name = "Local\\VorelTrayTest-" + std::to_string(::GetCurrentProcessId());
  EXPECT_TRUE(singleInstance(name));
  EXPECT_FALSE(singleInstance(name)) << "the mutex is held, so the name exists";
  EXPECT_TRUE(singleInstance(name + "-other"));
}

std::string tempPath(const std::string& name) { return (fs::temp_directory_path() / name).string(); }

TEST(StartDetachedWin, StartsWithoutWaitingAndNamesAProgramThatCannotStart) {
  const std::string marker = tempPath("vorel-tray-started-" + std::to_string(::GetCurrentProcessId()));
  fs::remove(marker);
  // cmd waits a moment before it writes, so a starter that waited would see the file at once.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(startDetached({"cmd.exe", "/c", "ping -n 2 127.0.0.1 >nul & echo started>" + marker}));
  EXPECT_FALSE(fs::exists(marker)) << "returned before the program finished";
  while (!fs::exists(marker) && std::chrono::steady_clock::now() - before < 30s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker));
  std::this_thread::sleep_for(200ms);  // cmd may still hold the file open
  fs::remove(marker);

  Error missing = startDetached({"vorel-no-such-program.exe", "x"});
  EXPECT_THAT(missing.text(), StartsWith("start vorel-no-such-program.exe: "));
}

TEST(OwnFileWin, GoneOnlyWhenTheFileIsMissing) {
  const std::string self = ownExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_FALSE(fileGone(self));
  EXPECT_TRUE(fileGone(self + ".removed"));
  EXPECT_TRUE(fileGone(tempPath("vorel-no-such-folder\\vorel-tray.exe")));
  EXPECT_FALSE(WinDesktop(self).exeGone());
  EXPECT_TRUE(WinDesktop(self + ".removed").exeGone());
  EXPECT_FALSE(WinDesktop("").exeGone()) << "an unknown path never counts as removed";
}

TEST(MessageBoxWin, WarningAndInformationFlags) {
  EXPECT_EQ(notifyFlags(true), 0x10030u);
  EXPECT_EQ(notifyFlags(false), 0x10040u);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The width (byte 0 of the directory entry, 0 meaning 256) of the image stored at `offset`.
int widthAt(std::string_view ico, size_t offset) {
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(ico[i])); };
  const size_t count = byte(4) | byte(5) << 8;
  for (size_t e = 6; e < 6 + 16 * count; e += 16) {
    if ((byte(e + 12) | byte(e + 13) << 8 | byte(e + 14) << 16 | byte(e + 15) << 24) == offset) {
      return byte(e) == 0 ? 256 : static_cast<int>(byte(e));
    }
  }
  return -1;
}

TEST(TrayIconFilesWin, EachChoiceIsItsDrawingAndEverySizeBecomesAnIcon) {
  struct Case {
    IconChoice choice;
    const char* file;
  } cases[] = {
      {{.protected_ = true, .lightTaskbar = false}, "shield-protected-dark.ico"},
      {{.protected_ = false, .lightTaskbar = false}, "shield-unprotected-dark.ico"},
      {{.protected_ = true, .lightTaskbar = true}, "shield-protected-light.ico"},
      {{.protected_ = false, .lightTaskbar = true}, "shield-unprotected-light.ico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string_view ico = trayIconFile(c.choice);
    EXPECT_EQ(ico, readFile(std::string(VOREL_ICON_DIR) + "/" + c.file));
    // The notification area's sizes at 100 to 200 % scale, and the pairing window's.
    const struct {
      int size, width;
    } picks[] = {{16, 16}, {18, 20}, {20, 20}, {24, 24}, {32, 32}, {40, 32}};
    for (const auto& p : picks) {
      SCOPED_TRACE(p.size);
      std::optional<IcoImage> image = icoEntry(ico, p.size);
      ASSERT_TRUE(image);
      EXPECT_EQ(widthAt(ico, image->offset), p.width);
      EXPECT_EQ(ico.substr(image->offset, 4), "\x89PNG");
      auto icon = static_cast<HICON>(traywin::iconFromIco(ico, p.size));
      ASSERT_NE(icon, nullptr);
      ICONINFO info{};
      ASSERT_TRUE(::GetIconInfo(icon, &info));
      BITMAP bm{};
      ::GetObjectW(info.hbmColor, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, p.size);
      EXPECT_EQ(bm.bmBitsPixel, 32);
      ::DeleteObject(info.hbmColor);
      ::DeleteObject(info.hbmMask);
      ::DestroyIcon(icon);
    }
  }
}

TEST(WinMenuWin, StartsAsTheTrayMenuWithHiddenItemsLeftOut) {
  WinMenu menu;
  EXPECT_THAT(menu.describe(),
              ElementsAre("Checking… (disabled)", "Open Vorel",
                          "Pair with your phone or tablet… (Vorel → Settings → Add a computer)", "Get help…", "-",
                          "Pause protection (if you have an accountability partner, pausing emails them)", "-",
                          "Remove Vorel from this PC… (opens Settings → Apps; if you have an accountability partner, "
                          "removing emails them)",
                          "-", "Quit the Vorel icon (Vorel keeps running)"));
}

TEST(WinMenuWin, HiddenItemsComeBackAtTheirPlaceAndTitlesOrStatesNeverShowThem) {
  WinMenu menu;
  menu.setVisible(MenuItem::kPair, false);
  menu.setVisible(MenuItem::kPause, false);
  // Retitled, enabled and disabled while hidden: still hidden.
  menu.setTitle(MenuItem::kPair, "Pair & protect");
  menu.setEnabled(MenuItem::kPair, false);
  menu.setEnabled(MenuItem::kPair, true);
  menu.setTitle(MenuItem::kUpdate, "Update to 2.0.0…");
  menu.setEnabled(MenuItem::kUpdate, true);
  menu.setTitle(MenuItem::kState, "Protected");
  menu.setEnabled(MenuItem::kOpen, false);
  EXPECT_THAT(menu.describe(), ElementsAre("Protected (disabled)", "Open Vorel (disabled)", "Get help…", "-", "-",
                                           "Remove Vorel from this PC… (opens Settings → Apps; if you have an "
                                           "accountability partner, removing emails them)",
                                           "-", "Quit the Vorel icon (Vorel keeps running)"));

  // Shown in an order unlike the menu's: each lands at its own place, with what was set meanwhile.
  menu.setVisible(MenuItem::kUpdate, true);
  menu.setVisible(MenuItem::kPauseNote, true);
  menu.setVisible(MenuItem::kPause15, true);
  menu.setVisible(MenuItem::kPair, true);
  menu.setVisible(MenuItem::kPause60, true);
  menu.setVisible(MenuItem::kPause60, true);  // showing a shown item changes nothing
  const std::vector<std::string> shown = menu.describe();
  ASSERT_EQ(shown.size(), 13u);
  EXPECT_EQ(shown[2], "Pair && protect") << "the menu doubles an ampersand so that it is not a mnemonic";
  EXPECT_THAT(std::vector<std::string>(shown.begin() + 3, shown.begin() + 9),
              ElementsAre("Get help…", "-", "Pause for 15 minutes", "Pause for 1 hour",
                          "Nothing is blocked while paused. Afterwards your partner gets one email saying how long it "
                          "lasted and which blocked categories came up, never the sites. (disabled)",
                          "Update to 2.0.0…"));

  menu.setVisible(MenuItem::kPause15, false);
  menu.setVisible(MenuItem::kPause, true);
  EXPECT_EQ(menu.describe()[5], "Pause protection (if you have an accountability partner, pausing emails them)");
  EXPECT_EQ(menu.describe()[6], "Pause for 1 hour");
}

TEST(WinMenuWin, CommandsMapBackToTheirItems) {
  for (MenuItem item : {MenuItem::kState, MenuItem::kOpen, MenuItem::kPause60, MenuItem::kUpdate, MenuItem::kQuit}) {
    EXPECT_EQ(WinMenu::itemOf(WinMenu::commandOf(item)), item);
  }
  EXPECT_EQ(WinMenu::itemOf(0), std::nullopt) << "TrackPopupMenu's answer when nothing was chosen";
  EXPECT_EQ(WinMenu::itemOf(WinMenu::commandOf(MenuItem::kQuit) + 1), std::nullopt);
}

Status statusWith(bool paired, bool disowned) {
  Status s;
  s.Paired = paired;
  s.Disowned = disowned;
  return s;
}

TEST(SecondLaunchWin, PairingWindowOnlyWhenTheAgentSaysNotPairedElseThePage) {
  struct Case {
    const char* name;
    Result<Status> read;
    bool windowShown;  // what pairInteractive answers
    bool browserFails;
    bool pairAsked;
    std::vector<std::string> opened;
    std::string log;
  };
  const std::string page = "[tray] another vorel-tray is already running — opening the status page\n";
  const std::string pairing =
      "[tray] another vorel-tray is already running — not paired, opening the pairing surface\n";
  const Case cases[] = {
      {"not paired", statusWith(false, false), true, false, true, {}, pairing},
      {"not paired, no window could be made", statusWith(false, false), false, false, true, {kLocalBase}, pairing},
      {"paired", statusWith(true, false), true, false, false, {kLocalBase}, page},
      {"removed from the account", statusWith(false, true), true, false, false, {kLocalBase}, page},
      {"agent not running", Result<Status>(agentNotRunningError()), true, false, false, {kLocalBase}, page},
      {"no browser", statusWith(true, false), true, true, false, {kLocalBase},
       page + "[tray] couldn't open a browser at http://127.0.0.1:8453: no browser\n"},
  };
  auto sink = std::make_shared<MemoryLogSink>();
  setLogSink(sink);
  setLogTimeForTesting([] { return std::chrono::system_clock::time_point{}; });
  const std::string stamp = formatLogTime(std::chrono::system_clock::time_point{}) + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    bool asked = false;
    std::vector<std::string> opened;
    secondLaunch(
        c.read,
        [&] {
          asked = true;
          return c.windowShown;
        },
        [&](const std::string& url) {
          opened.push_back(url);
          return c.browserFails ? makeError("no browser") : Error();
        });
    EXPECT_EQ(asked, c.pairAsked);
    EXPECT_EQ(opened, c.opened);
    std::string expected;
    std::istringstream lines(c.log);
    for (std::string line; std::getline(lines, line);) expected += stamp + line + "\n";
    EXPECT_EQ(sink->text(), expected);
  }
  setLogTimeForTesting(nullptr);
  setLogSink(stderrLogSink());
}

}  // namespace
}  // namespace vorel

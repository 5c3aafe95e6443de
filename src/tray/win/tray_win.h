// The tray on Windows: the notification-area icon with its popup menu, the desktop around it (the
// taskbar's theme, the browser, message boxes, whether this program was uninstalled), the
// single-instance mutex and the second launch. No Windows types here, so the program's entry and
// the tests include it like any other header; everything that touches Win32 is in the *_win.cc
// files beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local/records.h"
#include "tray/modal_lane.h"
#include "tray/tray.h"

namespace vorel {

// The current user's theme key; its DWORD "SystemUsesLightTheme" says whether the taskbar is light.
inline constexpr char kPersonalizeKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr char kLightThemeValue[] = "SystemUsesLightTheme";
// The named objects another copy of the tray finds.
inline constexpr char kTrayMutexName[] = "Local\\VorelTray";

// A DWORD value under HKEY_CURRENT_USER, opened for querying only; none when the key or value is
// missing, of another type, or unreadable.
std::optional<uint32_t> readUserDword(const std::string& subkey, const std::string& value);
// Light when the value under `subkey` can be read and is not 0; anything else means dark.
bool taskbarIsLightAt(const std::string& subkey);

// Creates the named mutex and keeps it for the life of the process. False only when it already
// existed: another copy of the tray runs in this logon. Any other failure counts as first.
bool singleInstance(const std::string& name = kTrayMutexName);

// Starts a program (looked up on PATH) with these arguments and does not wait for it; an error
// only when it cannot be started.
Error startDetached(const std::vector<std::string>& args);
// "rundll32 url.dll,FileProtocolHandler <target>": the user's browser for an address, Windows
// Installer for an .msi.
Error openWithShell(const std::string& target);
// Settings → Apps, where the agent is removed.
Error openAppsSettings();

// MB_OK | MB_SETFOREGROUND with the warning or the information icon (0x10030, 0x10040).
unsigned notifyFlags(bool warning);
// A modal message box owned by `owner` (a window handle, or null); returns when it is closed.
void notifyOwned(void* owner, const std::string& title, const std::string& text, bool warning);

// This program's full path, or "" (logged) when Windows cannot tell it.
std::string ownExecutable();
// True only when a file-status query says the file does not exist.
bool fileGone(const std::string& path);

class WinDesktop : public TrayDesktop {
 public:
  // `exe` is this program's path; "" means removal is never noticed.
  explicit WinDesktop(std::string exe) : exe_(std::move(exe)) {}
  bool taskbarIsLight() override { return taskbarIsLightAt(kPersonalizeKey); }
  Error openBrowser(const std::string& url) override { return openWithShell(url); }
  void announce(const std::string& text) override {
    boxes_.run([text] { notifyOwned(nullptr, "Vorel", text, true); });
  }
  bool exeGone() override { return !exe_.empty() && fileGone(exe_); }

 private:
  std::string exe_;
  ModalLane boxes_;
};

// The four tray icons as complete ICO files (16, 20, 24 and 32 pixel images).
std::string_view trayIconFile(IconChoice icon);

// The popup menu as Windows holds it, built from trayMenu(). A hidden item is removed from the
// menu and re-inserted at its place among the shown ones when it is shown again; its title and
// state are kept meanwhile, so setting either never shows it. Owned and used by one thread.
class WinMenu {
 public:
  WinMenu();
  ~WinMenu();
  WinMenu(const WinMenu&) = delete;
  WinMenu& operator=(const WinMenu&) = delete;

  void setTitle(MenuItem item, const std::string& title);
  void setEnabled(MenuItem item, bool enabled);
  void setVisible(MenuItem item, bool visible);

  void* handle() const { return menu_; }
  // The command identifier an item's click carries, and back.
  static unsigned commandOf(MenuItem item);
  static std::optional<MenuItem> itemOf(unsigned command);
  // What the menu holds, read back from Windows: "-" for a separator, else the title, with
  // " (disabled)" after a disabled one.
  std::vector<std::string> describe() const;

 private:
  struct Entry;
  Entry* find(MenuItem item);
  void insert(size_t index);
  unsigned position(size_t index) const;

  std::vector<Entry> entries_;
  void* menu_ = nullptr;
};

// The icon in the notification area: a hidden window of its own receives the shell's
// notifications and the menu's commands. It is made and run on the GUI thread (`run` turns that
// thread's messages until `quit`); every TrayIcon call may come from any thread and is handed to
// the GUI thread in order, so the tray's loop never waits for the GUI.
class WinTrayIcon : public TrayIcon {
 public:
  // `onClick` runs on the GUI thread for each chosen item.
  static Result<std::unique_ptr<WinTrayIcon>> create(IconChoice initial, std::function<void(MenuItem)> onClick);
  ~WinTrayIcon() override;

  void setIcon(IconChoice icon) override;
  void setTooltip(const std::string& text) override;
  void setTitle(MenuItem item, const std::string& title) override;
  void setEnabled(MenuItem item, bool enabled) override;
  void setVisible(MenuItem item, bool visible) override;
  bool hasUpdateItem() const override { return true; }
  void quit() override;

  // The GUI thread's message loop; returns once `quit` was called.
  void run();

  // For tests, once run() has returned: what the menu held, and whether the notification area
  // took the icon at some point.
  std::vector<std::string> menuForTesting() const;
  bool wasAddedForTesting() const;

  struct Impl;

 private:
  explicit WinTrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A second start of the program while the first runs: the pairing window when the agent answers
// and this computer is not paired (or disowned), else the status page. The running copy is not
// contacted.
void secondLaunch(const Result<Status>& read, const std::function<bool()>& pairInteractive,
                  const std::function<Error(const std::string&)>& openBrowser);

}  // namespace vorel

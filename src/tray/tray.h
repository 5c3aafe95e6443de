// The tray program's heart, independent of any GUI: it reads the agent's status, digests it,
// shows it through an icon backend with as few changes as possible, and runs the menu's actions.
// One loop task owns it: polls, clicks and the short actions run one at a time. The installer
// download is the one long action, and it runs as a task of its own beside the loop, so that the
// icon goes on following the agent while it lasts; message boxes never hold the loop either (see
// TrayDesktop::announce). Both tasks run on the tray's executor, which one thread turns, and meet
// only between their awaits, so nothing here is locked. The GUI thread only hands clicks over
// (`click`), and a click that arrives while the loop is busy is dropped, as a click on a menu that
// is being redrawn would be.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"
#include "local/records.h"
#include "tray/tray_view.h"

namespace vorel {

enum class MenuItem { kState, kOpen, kPair, kHelp, kPause, kPause15, kPause60, kPauseNote, kUpdate, kRemove, kQuit };

// The menu as it is built at start, separators included, in order. A hidden item keeps its
// place: shown again, it returns to its position.
struct MenuEntry {
  std::optional<MenuItem> item;  // none: a separator
  std::string_view title;
  bool shown = true;
  bool enabled = true;
};
const std::vector<MenuEntry>& trayMenu();

// The notification-area icon and its menu. Setting a title or enabling an item never changes
// whether it is shown.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void setIcon(IconChoice icon) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void setTitle(MenuItem item, const std::string& title) = 0;
  virtual void setEnabled(MenuItem item, bool enabled) = 0;
  virtual void setVisible(MenuItem item, bool visible) = 0;
  // Whether the update item was made (it is optional on some desktops).
  virtual bool hasUpdateItem() const = 0;
  // Ends the icon's message loop.
  virtual void quit() = 0;
};

// What the tray needs of the desktop besides its icon.
class TrayDesktop {
 public:
  virtual ~TrayDesktop() = default;
  virtual bool taskbarIsLight() = 0;
  // Starts the browser on `url` without waiting for it.
  virtual Error openBrowser(const std::string& url) = 0;
  // A warning box. Returns at once: the box stays until the user closes it, and the tray's loop
  // goes on meanwhile (a ModalLane shows the boxes one after another).
  virtual void announce(const std::string& text) = 0;
  // Whether this program's own file is gone (it was uninstalled under us).
  virtual bool exeGone() = 0;
};

// The agent, read and driven through its local API.
class TrayAgent {
 public:
  virtual ~TrayAgent() = default;
  virtual asio::awaitable<Result<Status>> status() = 0;
  virtual asio::awaitable<Result<PauseResponse>> setPaused(bool paused) = 0;
  virtual asio::awaitable<Result<PauseResponse>> pauseFor(int minutes) = 0;
};

struct TraySettings {
  TrayOS os = TrayOS::kWindows;
  std::string websiteHost;
  std::chrono::milliseconds pairedEvery{15000};   // polls while paired
  std::chrono::milliseconds unpairedEvery{2000};  // polls while not paired or the agent is down
  std::chrono::milliseconds errorHold{8000};      // an error stays in the state line this long
};

enum class TrayClick { kOpen, kPair, kHelp, kPause, kPause15, kPause60, kRemove, kUpdate, kQuit };

// What a click on a menu item asks for; nothing for the labels (the state line and the note).
std::optional<TrayClick> clickOf(MenuItem item);

class Tray {
 public:
  Tray(asio::any_io_executor ex, TrayIcon& icon, TrayDesktop& desktop, TrayAgent& agent, TraySettings settings);

  // From any thread. A click is taken only while the loop waits for one.
  void click(TrayClick c);
  // From any thread: poll at once. A second request while one waits is dropped.
  void refreshNow();

  // Polls, then handles timer ticks, refresh requests and clicks until the quit item is chosen
  // or the program was removed under it; `exitCode()` then says how the process ends.
  asio::awaitable<void> loop();
  std::optional<int> exitCode() const { return exitCode_; }

  // The loop's steps, each run on the loop task.
  asio::awaitable<void> poll();
  asio::awaitable<TrayView> fetch();
  void render(TrayView v);
  void apply(const Surfaces& next);
  void showError(const std::string& text);
  asio::awaitable<void> togglePause();
  asio::awaitable<void> pauseFor(int minutes);
  void openPage();
  void openHelp();
  // The website's Windows page, for an offer that lacks its address or checksum.
  void openUpdate();
  void announce(const std::string& text) { desktop_.announce(text); }
  // The update item, for the download's steps; each does nothing when the item was never made.
  void setUpdateTitle(const std::string& title);
  void setUpdateEnabled(bool enabled);
  // Re-applies what is shown with the update item's two fields worked out again.
  void relabelUpdate();
  bool pairSurface();
  Error openStatusPage();

  const TrayView& last() const { return last_; }
  const std::optional<Surfaces>& shown() const { return shown_; }

  // Left empty, each falls back: no pairing window (the page opens instead), no first-run step,
  // update and removal clicks ignored. `updateNow` runs beside the loop, one at a time: a click on
  // the update item while a download runs is ignored.
  std::function<bool()> pairInteractive;
  std::function<void(const Result<Status>&)> firstRun;
  std::function<asio::awaitable<void>(Tray&)> updateNow;
  std::function<void(Tray&)> openRemove;

  // A failed update of the offered version: shown in the update item until the offer changes.
  std::string updateErr, updateErrVersion;
  void clearUpdateError() { updateErr.clear(), updateErrVersion.clear(); }

 private:
  TrayView viewOf(const Result<Status>& read) const;
  void end(int code);
  void startUpdate();

  asio::any_io_executor ex_;
  TrayIcon& icon_;
  TrayDesktop& desktop_;
  TrayAgent& agent_;
  const TraySettings settings_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, TrayClick)> clicks_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> refresh_;
  TrayView last_;
  std::optional<Surfaces> shown_;
  std::chrono::steady_clock::time_point holdUntil_{};
  asio::steady_timer holdTimer_;
  std::optional<int> exitCode_;
  // A download is under way: the update item keeps what it shows for it until the download ends.
  bool updating_ = false;
};

}  // namespace vorel

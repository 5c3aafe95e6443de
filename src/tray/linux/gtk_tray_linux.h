// The tray on a Linux desktop: a StatusNotifierItem (through libayatana-appindicator) whose menu
// is a GTK menu exported over D-Bus, a GTK pairing dialog with the same texts and flow as the
// Windows window, and the desktop services the tray needs. GTK runs on the program's main thread;
// the tray's loop runs on an Asio thread, so every call that comes from the loop is handed to the
// GTK thread, in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"
#include "tray/modal_lane.h"
#include "tray/pair_submit.h"
#include "tray/tray.h"

// GTK's types, declared here so that users of this header need not include GTK.
typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace vorel {

// Runs `f` on the GTK thread (at once when called there), after everything handed over before.
void onGtkThread(std::function<void()> f);
// The same, and waits for it to finish; never call it from the GTK thread.
void onGtkThreadAndWait(std::function<void()> f);

class GtkTrayIcon : public TrayIcon {
 public:
  // Built on the GTK thread. `iconDir` holds the four icons (see `trayIconName`).
  GtkTrayIcon(std::string iconDir, std::function<void(TrayClick)> onClick);
  ~GtkTrayIcon() override;

  void setIcon(IconChoice icon) override;
  void setTooltip(const std::string& text) override;
  void setTitle(MenuItem item, const std::string& title) override;
  void setEnabled(MenuItem item, bool enabled) override;
  void setVisible(MenuItem item, bool visible) override;
  bool hasUpdateItem() const override { return true; }
  void quit() override;

 private:
  struct Item;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<MenuItem, GtkWidget*> items_;
  std::vector<std::unique_ptr<Item>> clicks_;
  std::function<void(TrayClick)> onClick_;
};

// "vorel-protected-dark": the icon file's name without its extension ("dark" names the panel the
// icon is drawn for: white on a dark panel).
std::string trayIconName(IconChoice icon);
// The icon's drawing (SVG), carried in the program.
std::string_view trayIconSVG(IconChoice icon);

class GtkDesktop : public TrayDesktop {
 public:
  // `ownPath`: this program's file ("" when it cannot be told: then it is never gone).
  explicit GtkDesktop(std::string ownPath) : ownPath_(std::move(ownPath)) {}
  // No StatusNotifierItem host says what colour its panel is; the common Linux panels are dark.
  bool taskbarIsLight() override { return false; }
  Error openBrowser(const std::string& url) override;
  void announce(const std::string& text) override;
  bool exeGone() override;

 private:
  std::string ownPath_;
  ModalLane boxes_;
};

// A modal message box, on the GTK thread; returns when it is closed.
void gtkMessage(const std::string& text, bool warning);

// The pairing dialog. Blocks the calling (non-GTK) thread while it is open; each attempt runs on
// `worker` through `pairer`. False when the dialog could not be made.
bool gtkPairInteractive(asio::io_context& worker, Pairer& pairer, std::string websiteHost,
                        std::function<void()> refreshNow);

// Whether a StatusNotifierWatcher with a registered host is on the session bus.
Result<bool> probeStatusNotifierHost();

// Holds a per-user lock for the life of the process; false when another copy holds it.
bool singleInstance();

}  // namespace vorel

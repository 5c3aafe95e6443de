#include "tray/linux/gtk_tray_linux.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "base/log.h"

namespace vorel {

namespace embedded {
extern const unsigned char shield_protected_dark_svg[], shield_protected_light_svg[], shield_unprotected_dark_svg[],
    shield_unprotected_light_svg[];
extern const size_t shield_protected_dark_svg_size, shield_protected_light_svg_size, shield_unprotected_dark_svg_size,
    shield_unprotected_light_svg_size;
}  // namespace embedded

namespace {

gboolean runHandedOver(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}

void dropHandedOver(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void onGtkThread(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runHandedOver, new std::function<void()>(std::move(f)),
                             dropHandedOver);
}

void onGtkThreadAndWait(std::function<void()> f) {
  std::promise<void> done;
  onGtkThread([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::string trayIconName(IconChoice icon) {
  return std::string("vorel-") + (icon.protected_ ? "protected" : "unprotected") +
         (icon.lightTaskbar ? "-light" : "-dark");
}

std::string_view trayIconSVG(IconChoice icon) {
  using namespace embedded;
  auto view = [](const unsigned char* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
  };
  if (icon.protected_) {
    return icon.lightTaskbar ? view(shield_protected_light_svg, shield_protected_light_svg_size)
                             : view(shield_protected_dark_svg, shield_protected_dark_svg_size);
  }
  return icon.lightTaskbar ? view(shield_unprotected_light_svg, shield_unprotected_light_svg_size)
                           : view(shield_unprotected_dark_svg, shield_unprotected_dark_svg_size);
}

struct GtkTrayIcon::Item {
  GtkTrayIcon* owner;
  TrayClick click;
};

GtkTrayIcon::GtkTrayIcon(std::string iconDir, std::function<void(TrayClick)> onClick) : onClick_(std::move(onClick)) {
  indicator_ = app_indicator_new_with_path("vorel-tray", trayIconName(IconChoice{}).c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
  app_indicator_set_title(indicator_, "Vorel");
  menu_ = gtk_menu_new();
  bool lastWasSeparator = true;
  for (const MenuEntry& entry : trayMenu()) {
    // Removal goes through the system's package manager on Linux; there is no settings page the
    // tray could open for it, so the item and the separator before it are left out.
    if (entry.item == MenuItem::kRemove) continue;
    if (!entry.item) {
      if (lastWasSeparator) continue;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      lastWasSeparator = true;
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.title).c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_set_visible(item, entry.shown);
    items_[*entry.item] = item;
    lastWasSeparator = false;
    if (std::optional<TrayClick> click = clickOf(*entry.item)) {
      clicks_.push_back(std::make_unique<Item>(Item{this, *click}));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* it = static_cast<Item*>(data);
                         it->owner->onClick_(it->click);
                       }),
                       clicks_.back().get());
    }
  }
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTrayIcon::~GtkTrayIcon() {
  if (indicator_) g_object_unref(indicator_);
}

void GtkTrayIcon::setIcon(IconChoice icon) {
  onGtkThread([this, icon] {
    app_indicator_set_icon_full(indicator_, trayIconName(icon).c_str(),
                                icon.protected_ ? "Protected" : "Not protected");
  });
}

// The item's host shows the title where a tooltip would be; AppIndicator exports no tooltip.
void GtkTrayIcon::setTooltip(const std::string& text) {
  onGtkThread([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
}

void GtkTrayIcon::setTitle(MenuItem item, const std::string& title) {
  onGtkThread([this, item, title] {
    if (auto it = items_.find(item); it != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
  });
}

void GtkTrayIcon::setEnabled(MenuItem item, bool enabled) {
  onGtkThread([this, item, enabled] {
    if (auto it = items_.find(item); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

// A GTK menu keeps a hidden item in its place, so showing it again puts it back where it was.
void GtkTrayIcon::setVisible(MenuItem item, bool visible) {
  onGtkThread([this, item, visible] {
    if (auto it = items_.find(item); it != items_.end()) gtk_widget_set_visible(it->second, visible);
  });
}

void GtkTrayIcon::quit() {
  onGtkThread([] { gtk_main_quit(); });
}

Error GtkDesktop::openBrowser(const std::string& url) {
  // Started and left to run: xdg-open hands the address to the user's browser and exits.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    Error out = makeError(err ? err->message : "xdg-open could not be started");
    if (err) g_error_free(err);
    return out;
  }
  return Error();
}

void gtkMessage(const std::string& text, bool warning) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Vorel");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // Where the pairing dialog stands. With no parent window, placing it is otherwise left to the
  // window manager, and a desktop without one (or one that places new windows at the corner)
  // showed the pairing's outcome at the screen's top left.
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

void GtkDesktop::announce(const std::string& text) {
  // The box runs its own loop on the GTK thread, which goes on applying the icon's changes; only
  // the lane's thread waits for it to close.
  boxes_.run([text] { onGtkThreadAndWait([&] { gtkMessage(text, true); }); });
}

bool GtkDesktop::exeGone() {
  if (ownPath_.empty()) return false;
  struct stat st;
  return ::stat(ownPath_.c_str(), &st) != 0 && errno == ENOENT;
}

namespace {

// The pairing dialog's state, owned by the GTK thread.
struct PairDialog {
  asio::io_context* worker = nullptr;
  Pairer* pairer = nullptr;
  std::string websiteHost;
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* ok = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* note = nullptr;
  bool busy = false;
  bool finished = false;
  PairAttempt outcome;
  GMainLoop* loop = nullptr;

  void setBusy(bool on) {
    busy = on;
    gtk_widget_set_sensitive(entry, !on);
    gtk_widget_set_sensitive(ok, !on);
    gtk_widget_set_sensitive(cancel, !on);
    gtk_label_set_text(GTK_LABEL(note), on ? "Pairing…" : "Codes last 10 minutes and work once.");
  }
  void close() {
    gtk_widget_destroy(window);
    g_main_loop_quit(loop);
  }
  void start() {
    if (busy) return;
    const std::string typed = gtk_entry_get_text(GTK_ENTRY(entry));
    if (normalizePairInput(typed).empty()) {
      finished = true;
      outcome = PairAttempt{};
      close();
      return;
    }
    setBusy(true);
    // The attempt waits on the agent away from the GTK thread, so the dialog keeps drawing.
    asio::co_spawn(*worker, submitPairCode(*pairer, typed), [this](std::exception_ptr e, PairAttempt result) {
      if (e) result = PairAttempt{"Something went wrong — try again in a minute.", false, PairNext::kAgainKept};
      onGtkThread([this, result] { finish(result); });
    });
  }
  void finish(const PairAttempt& result) {
    setBusy(false);
    if (!result.OK && result.Next != PairNext::kClose) {
      if (result.Next == PairNext::kAgainEmpty) gtk_entry_set_text(GTK_ENTRY(entry), "");
      gtkMessage(result.Message, true);
      gtk_widget_grab_focus(entry);
      gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
      return;
    }
    finished = true;
    outcome = result;
    close();
  }
};

// Typed letters show in upper case, as on the phone.
void upperCaseAsTyped(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer) {
  std::string upper(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  bool changed = false;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), changed = true;
  }
  if (!changed) return;
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(upperCaseAsTyped), nullptr);
  gtk_editable_insert_text(editable, upper.c_str(), static_cast<gint>(upper.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(upperCaseAsTyped), nullptr);
  g_signal_stop_emission_by_name(editable, "insert-text");
}

// Builds and runs the dialog on the GTK thread; returns when it closes.
bool runPairDialog(PairDialog& d) {
  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!d.window) return false;
  gtk_window_set_title(GTK_WINDOW(d.window), "Pair this computer");
  gtk_window_set_role(GTK_WINDOW(d.window), "VorelPairDialog");
  gtk_window_set_resizable(GTK_WINDOW(d.window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(d.window), TRUE);
  gtk_window_set_position(GTK_WINDOW(d.window), GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(d.window), 18);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* prompt =
      gtk_label_new("In Vorel on your phone or tablet:\nSettings → Add a computer.\nType the code it shows:");
  gtk_label_set_xalign(GTK_LABEL(prompt), 0);
  gtk_box_pack_start(GTK_BOX(box), prompt, FALSE, FALSE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  d.entry = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(d.entry), 32);
  gtk_entry_set_activates_default(GTK_ENTRY(d.entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(d.entry), 16);
  g_signal_connect(d.entry, "insert-text", G_CALLBACK(upperCaseAsTyped), nullptr);
  d.ok = gtk_button_new_with_label("Pair");
  d.cancel = gtk_button_new_with_label("Cancel");
  gtk_widget_set_can_default(d.ok, TRUE);
  gtk_box_pack_start(GTK_BOX(row), d.entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), d.ok, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), d.cancel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);

  d.note = gtk_label_new("Codes last 10 minutes and work once.");
  gtk_label_set_xalign(GTK_LABEL(d.note), 0);
  gtk_box_pack_start(GTK_BOX(box), d.note, FALSE, FALSE, 0);
  const std::string getApp = "https://" + d.websiteHost + "/#get";
  GtkWidget* link = gtk_link_button_new_with_label(
      getApp.c_str(), ("No Vorel on your phone or tablet? Get it at " + d.websiteHost).c_str());
  gtk_widget_set_halign(link, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(box), link, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(d.window), box);

  g_signal_connect(d.ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) { static_cast<PairDialog*>(p)->start(); }),
                   &d);
  g_signal_connect(d.cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* dialog = static_cast<PairDialog*>(p);
                     if (!dialog->busy) dialog->close();
                   }),
                   &d);
  // The close box and Esc do nothing while an attempt is under way.
  g_signal_connect(d.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* dialog = static_cast<PairDialog*>(p);
                     if (dialog->busy) return TRUE;
                     g_main_loop_quit(dialog->loop);
                     return FALSE;
                   }),
                   &d);
  g_signal_connect(d.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer p) -> gboolean {
                     auto* dialog = static_cast<PairDialog*>(p);
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     if (!dialog->busy) dialog->close();
                     return TRUE;
                   }),
                   &d);
  gtk_widget_grab_default(d.ok);
  gtk_widget_show_all(d.window);
  gtk_window_present(GTK_WINDOW(d.window));
  gtk_widget_grab_focus(d.entry);
  d.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(d.loop);
  g_main_loop_unref(d.loop);
  return true;
}

}  // namespace

bool gtkPairInteractive(asio::io_context& worker, Pairer& pairer, std::string websiteHost,
                        std::function<void()> refreshNow) {
  PairDialog d{.worker = &worker, .pairer = &pairer, .websiteHost = std::move(websiteHost)};
  bool created = false;
  onGtkThreadAndWait([&] { created = runPairDialog(d); });
  if (!created) {
    logLine("[tray] the pairing window couldn't be created — falling back to the page");
    return false;
  }
  if (!d.outcome.OK)
    logf("[tray] pairing attempt failed (next: {}): {}", pairNextText(d.outcome.Next), d.outcome.Message);
  if (d.finished && !d.outcome.Message.empty()) {
    onGtkThreadAndWait([&] { gtkMessage(d.outcome.Message, !d.outcome.OK); });
    if (d.outcome.OK && refreshNow) refreshNow();
  }
  return true;
}

Result<bool> probeStatusNotifierHost() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Error out = errorf("no session bus: {}", err ? err->message : "unknown");
    if (err) g_error_free(err);
    return out;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    Error out = errorf("no StatusNotifierWatcher: {}", err ? err->message : "unknown");
    if (err) g_error_free(err);
    return out;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool singleInstance() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime && *runtime ? runtime : g_get_tmp_dir();
  const std::string path = dir + "/vorel-tray-" + std::to_string(::getuid()) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Like the Windows mutex: anything but a clear "another copy holds it" counts as first.
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

}  // namespace vorel

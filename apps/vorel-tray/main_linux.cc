// vorel-tray on a Linux desktop: the icon in the panel (a StatusNotifierItem), its menu, and the
// pairing dialog, over the same tray logic as on Windows.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "base/asio.h"
#include "base/build_config.h"
#include "base/log.h"
#include "tray/first_run.h"
#include "tray/linux/gtk_tray_linux.h"
#include "tray/local_tray_agent.h"
#include "tray/tray.h"
#include "tray/tray_log.h"
#include "tray/user_files.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;

// The per-user folder the tray keeps its log and first-run marker in: the XDG state folder,
// which plays the part of LOCALAPPDATA.
std::string stateHome() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state";
  return "";
}

std::string ownExecutable() {
  std::error_code ec;
  fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logf("[tray] can't tell where this program lives ({}) — it will not notice being uninstalled", ec.message());
    return "";
  }
  return own.string();
}

// The icons go where the panel's host can read them: a folder of this user's own.
Result<std::string> writeIcons() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path dir =
      fs::path(runtime && *runtime ? runtime : g_get_tmp_dir()) / ("vorel-tray-icons-" + std::to_string(::getuid()));
  if (Error err = makeUserFolder(dir)) return err;
  std::error_code ec;
  for (bool prot : {false, true}) {
    for (bool light : {false, true}) {
      const IconChoice icon{prot, light};
      const fs::path file = dir / (trayIconName(icon) + ".svg");
      const fs::path tmp = file.string() + ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << trayIconSVG(icon);
        if (!out) return errorf("{}: write failed", tmp.string());
      }
      fs::rename(tmp, file, ec);
      if (ec) return errorf("{}: {}", file.string(), ec.message());
    }
  }
  return dir.string();
}

int secondLaunch() {
  asio::io_context io;
  LocalTrayAgent agent;
  Result<Status> read = makeError("not read");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { read = co_await agent.status(); }, asio::detached);
  io.run();
  io.restart();
  if (read && !read->Paired && !read->Disowned) {
    logLine("[tray] another vorel-tray is already running — not paired, opening the pairing surface");
    // GTK stays on this thread; the dialog's caller waits on another, as the tray's loop would.
    auto work = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    bool shown = false;
    std::thread flow([&] {
      shown = gtkPairInteractive(io, agent, build::kWebsiteHost, nullptr);
      onGtkThread([] { gtk_main_quit(); });
    });
    gtk_main();
    flow.join();
    work.reset();
    io.stop();
    worker.join();
    if (shown) return 0;
  } else {
    logLine("[tray] another vorel-tray is already running — opening the status page");
  }
  GtkDesktop desktop("");
  if (Error err = desktop.openBrowser(kLocalBase)) logf("[tray] couldn't open a browser at {}: {}", kLocalBase, err);
  return 0;
}

int runTray() {
  Result<std::string> icons = writeIcons();
  if (!icons) logf("[tray] icons: {}", icons.error());
  asio::io_context io, worker;
  LocalTrayAgent agent;
  GtkDesktop desktop(ownExecutable());
  std::unique_ptr<Tray> tray;
  GtkTrayIcon icon(icons ? *icons : "", [&tray](TrayClick c) {
    if (tray) tray->click(c);
  });
  TraySettings settings{.os = TrayOS::kLinux, .websiteHost = build::kWebsiteHost};
  tray = std::make_unique<Tray>(io.get_executor(), icon, desktop, agent, settings);
  tray->pairInteractive = [&] {
    return gtkPairInteractive(worker, agent, build::kWebsiteHost, [&] { tray->refreshNow(); });
  };
  FirstRun firstRun;
  firstRun.marker = [] { return firstRunMarker(stateHome()); };
  firstRun.open = [&] { return tray->pairSurface(); };
  tray->firstRun = [&](const Result<Status>& read) { firstRun(read); };

  auto workerWork = asio::make_work_guard(worker);
  std::thread workerThread([&] { worker.run(); });
  std::thread loopThread([&] {
    asio::co_spawn(io, tray->loop(), [](std::exception_ptr e) {
      if (e) logLine("[tray] the loop ended unexpectedly");
      onGtkThread([] { gtk_main_quit(); });
    });
    io.run();
  });
  gtk_main();
  io.stop();
  loopThread.join();
  workerWork.reset();
  worker.stop();
  workerThread.join();
  return tray->exitCode().value_or(0);
}

}  // namespace
}  // namespace vorel

int main(int argc, char** argv) {
  using namespace vorel;
  if (argc == 2 && std::string_view(argv[1]) == "--has-host") return hasHostExit(probeStatusNotifierHost(), std::cerr);
  Result<std::string> logPath = trayLogPath(stateHome(), g_get_tmp_dir());
  if (Error err = logPath ? openTrayLog(*logPath, static_cast<long>(::getpid())) : logPath.error()) {
    logf("[tray] no log file: {}", err);
  }
  if (!gtk_init_check(&argc, &argv)) {
    logLine("[tray] no display to show the icon on");
    return 1;
  }
  if (!singleInstance()) return secondLaunch();
  return runTray();
}

// vorel-tray on Windows: a GUI program (no console) that each signed-in user runs. The GUI thread
// (this one) turns the icon's messages; the tray's loop runs on an Asio thread of its own and
// hands every menu change to the GUI thread; menu clicks go the other way through Tray::click.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "base/build_config.h"
#include "base/log.h"
#include "local/local_client.h"
#include "tray/first_run.h"
#include "tray/installer_download.h"
#include "tray/local_tray_agent.h"
#include "tray/tray.h"
#include "tray/tray_log.h"
#include "tray/update_handoff.h"
#include "tray/win/pair_window.h"
#include "tray/win/tray_win.h"

namespace vorel {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string tempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : dir.string();
}

PairWindowSettings pairSettings() {
  return PairWindowSettings{.websiteHost = build::kWebsiteHost, .openBrowser = openWithShell, .notify = nullptr};
}

// Into LOCALAPPDATA\Vorel\updates, from the package host only (redirects included).
asio::awaitable<Result<std::string>> fetchFromPackageHost(std::string url, std::string sha256, std::string version) {
  std::string base = env("LOCALAPPDATA");
  if (base.empty()) base = tempDir();
  const std::string dir = (std::filesystem::path(base) / "Vorel" / "updates").string();
  std::unique_ptr<InstallerSource> source = httpInstallerSource();
  co_return co_await fetchInstaller(*source, dir, std::string("https://") + build::kPackageHost + "/", std::move(url),
                                    std::move(sha256), std::move(version));
}

asio::awaitable<void> runUpdate(Tray& tray) {
  UpdateHandoff h;
  h.websiteHost = build::kWebsiteHost;
  h.fetchInstaller = fetchFromPackageHost;
  h.launchInstaller = openWithShell;
  // Its own thread, so neither the download nor the loop waits for the user to close it.
  h.notify = [](const std::string& text) { std::thread([text] { notifyOwned(nullptr, "Vorel", text, false); }).detach(); };
  h.logHint = [] { return trayLogHint(trayLogPath(env("LOCALAPPDATA"), tempDir())); };
  const TrayView offer = tray.last();
  co_await updateNow(tray, h, offer.UpdateAvailable, offer.UpdateURL, offer.UpdateSHA256);
}

// Result<T> has no default value, which co_spawn's completion wants: the read lands in an optional.
asio::awaitable<void> readInto(LocalTrayAgent& agent, std::optional<Result<Status>>& out) {
  out = co_await agent.status();
}

Result<Status> readStatusOnce(LocalTrayAgent& agent) {
  asio::io_context io;
  std::optional<Result<Status>> read;
  asio::co_spawn(io, readInto(agent, read), asio::detached);
  io.run();
  return read ? std::move(*read) : Result<Status>(makeError("the status read ended abnormally"));
}

int runIcon() {
  WinDesktop desktop(ownExecutable());
  LocalTrayAgent agent;
  asio::io_context io;
  std::optional<Tray> tray;

  Result<std::unique_ptr<WinTrayIcon>> icon =
      WinTrayIcon::create(IconChoice{.protected_ = false, .lightTaskbar = desktop.taskbarIsLight()}, [&](MenuItem item) {
        if (std::optional<TrayClick> c = clickOf(item)) tray->click(*c);
      });
  if (!icon) {
    logf("[tray] no icon: {}", icon.error());
    return 1;
  }

  tray.emplace(io.get_executor(), **icon, desktop, agent, TraySettings{.os = TrayOS::kWindows, .websiteHost = build::kWebsiteHost});
  const PairSubmit submit = pairSubmitter(agent);
  const PairWindowSettings pairing = pairSettings();
  tray->pairInteractive = [&] { return pairInteractive(submit, pairing, [&] { tray->refreshNow(); }); };
  FirstRun firstRun;
  firstRun.marker = [] { return firstRunMarker(env("LOCALAPPDATA")); };
  firstRun.open = [&] { return tray->pairSurface(); };
  tray->firstRun = [&](const Result<Status>& read) { firstRun(read); };
  tray->updateNow = runUpdate;
  tray->openRemove = [](Tray& t) {
    if (openAppsSettings()) t.showError("Couldn't open Settings — remove Vorel from Settings → Apps");
  };

  asio::co_spawn(io, tray->loop(), [&](std::exception_ptr e) {
    if (e) logLine("[tray] the tray's loop ended abnormally — closing the icon");
    (*icon)->quit();
  });
  std::thread loop([&] { io.run(); });
  (*icon)->run();
  // The icon is gone (the quit item, the removal rule, or the session ending): stop the loop too.
  io.stop();
  loop.join();
  // The process ends here, with the loop's pending request (if any) still held by the stopped
  // io_context: tearing the tray down under it would only risk a crash on the way out.
  ::ExitProcess(static_cast<UINT>(tray->exitCode().value_or(0)));
  return 0;
}

int runSecondLaunch() {
  LocalTrayAgent agent;
  const Result<Status> read = readStatusOnce(agent);
  const PairSubmit submit = pairSubmitter(agent);
  const PairWindowSettings pairing = pairSettings();
  secondLaunch(read, [&] { return pairInteractive(submit, pairing, nullptr); }, openWithShell);
  return 0;
}

}  // namespace
}  // namespace vorel

int wmain(int argc, wchar_t** argv) {
  using namespace vorel;
  // Any other arguments are ignored; on Windows a notification area always exists.
  if (argc == 2 && std::wstring_view(argv[1]) == L"--has-host") return hasHostExit(true, std::cerr);

  Result<std::string> path = trayLogPath(env("LOCALAPPDATA"), tempDir());
  Error logErr = path ? openTrayLog(*path, static_cast<long>(::GetCurrentProcessId())) : path.error();
  if (logErr) logf("[tray] no log file: {}", logErr);

  if (!singleInstance()) return runSecondLaunch();
  return runIcon();
}

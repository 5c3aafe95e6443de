#include "tray/tray.h"

#include "base/log.h"
#include "local/local_client.h"

namespace vorel {

using namespace std::chrono_literals;

namespace {
constexpr char kPartnerNotTold[] = "Paused, but your partner couldn't be emailed yet. Vorel keeps trying.";
constexpr char kNoBrowserPage[] = "Couldn't open a browser — go to http://127.0.0.1:8453";
}  // namespace

const std::vector<MenuEntry>& trayMenu() {
  static const std::vector<MenuEntry> menu = {
      {MenuItem::kState, "Checking…", true, false},
      {MenuItem::kOpen, "Open Vorel", true, true},
      {MenuItem::kPair, "Pair with your phone or tablet… (Vorel → Settings → Add a computer)", true, true},
      {MenuItem::kHelp, "Get help…", true, true},
      {std::nullopt, "", true, true},
      {MenuItem::kPause, "Pause protection (if you have an accountability partner, pausing emails them)", true, true},
      {MenuItem::kPause15, "Pause for 15 minutes", false, true},
      {MenuItem::kPause60, "Pause for 1 hour", false, true},
      {MenuItem::kPauseNote,
       "Nothing is blocked while paused. Afterwards your partner gets one email saying how long it lasted and which "
       "blocked categories came up, never the sites.",
       false, false},
      {MenuItem::kUpdate, "", false, true},
      {std::nullopt, "", true, true},
      {MenuItem::kRemove,
       "Remove Vorel from this PC… (opens Settings → Apps; if you have an accountability partner, removing emails "
       "them)",
       true, true},
      {std::nullopt, "", true, true},
      {MenuItem::kQuit, "Quit the Vorel icon (Vorel keeps running)", true, true},
  };
  return menu;
}

std::optional<TrayClick> clickOf(MenuItem item) {
  switch (item) {
    case MenuItem::kOpen:
      return TrayClick::kOpen;
    case MenuItem::kPair:
      return TrayClick::kPair;
    case MenuItem::kHelp:
      return TrayClick::kHelp;
    case MenuItem::kPause:
      return TrayClick::kPause;
    case MenuItem::kPause15:
      return TrayClick::kPause15;
    case MenuItem::kPause60:
      return TrayClick::kPause60;
    case MenuItem::kUpdate:
      return TrayClick::kUpdate;
    case MenuItem::kRemove:
      return TrayClick::kRemove;
    case MenuItem::kQuit:
      return TrayClick::kQuit;
    case MenuItem::kState:
    case MenuItem::kPauseNote:
      break;
  }
  return std::nullopt;
}

Tray::Tray(asio::any_io_executor ex, TrayIcon& icon, TrayDesktop& desktop, TrayAgent& agent, TraySettings settings)
    : ex_(ex),
      icon_(icon),
      desktop_(desktop),
      agent_(agent),
      settings_(std::move(settings)),
      clicks_(ex, 0),
      refresh_(ex, 1),
      holdTimer_(ex) {}

void Tray::click(TrayClick c) { clicks_.try_send(boost::system::error_code(), c); }

void Tray::refreshNow() { refresh_.try_send(boost::system::error_code()); }

TrayView Tray::viewOf(const Result<Status>& read) const { return viewForOS(settings_.os, settings_.websiteHost, read); }

void Tray::end(int code) {
  icon_.quit();
  exitCode_ = code;
}

asio::awaitable<void> Tray::loop() {
  using namespace asio::experimental::awaitable_operators;
  co_await poll();
  if (exitCode_) co_return;
  asio::steady_timer timer(ex_);
  auto restart = [&] { timer.expires_after(last_.Paired ? settings_.pairedEvery : settings_.unpairedEvery); };
  restart();
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  while (!exitCode_) {
    // Only a tick restarts the timer: after a click or a refresh it keeps its remaining time.
    auto event = co_await (timer.async_wait(kTuple) || clicks_.async_receive(kTuple) || refresh_.async_receive(kTuple));
    if (event.index() == 0) {
      if (std::chrono::steady_clock::now() >= holdUntil_) co_await poll();
      restart();
      continue;
    }
    if (event.index() == 2) {
      co_await poll();
      continue;
    }
    auto [ec, c] = std::get<1>(event);
    if (ec) continue;
    switch (c) {
      case TrayClick::kOpen:
        openPage();
        break;
      case TrayClick::kPair:
        pairSurface();
        break;
      case TrayClick::kHelp:
        openHelp();
        break;
      case TrayClick::kPause:
        co_await togglePause();
        break;
      case TrayClick::kPause15:
        co_await pauseFor(15);
        break;
      case TrayClick::kPause60:
        co_await pauseFor(60);
        break;
      case TrayClick::kRemove:
        if (openRemove) openRemove(*this);
        break;
      case TrayClick::kUpdate:
        startUpdate();
        break;
      case TrayClick::kQuit:
        end(0);
        break;
    }
  }
}

void Tray::startUpdate() {
  if (!updateNow || updating_) return;
  updating_ = true;
  // Beside the loop: a download may take minutes, and meanwhile the icon must keep saying what the
  // agent does. The task may outlive a loop that ended (the quit item); the executor stops with it.
  asio::co_spawn(ex_, updateNow(*this), [this](std::exception_ptr e) {
    updating_ = false;
    if (e) logLine("[tray] the update ended abnormally");
  });
}

asio::awaitable<void> Tray::poll() {
  Result<Status> read = co_await agent_.status();
  // Both are needed: the agent alone being down, or the file alone being gone, keeps the icon.
  if (!read && read.error().is(agentNotRunningError()) && desktop_.exeGone()) {
    logLine(
        "[tray] Vorel has been removed from this computer (the service is gone and so is this program's file) — "
        "closing the icon");
    end(0);
    co_return;
  }
  render(viewOf(read));
  if (firstRun) firstRun(read);
}

asio::awaitable<TrayView> Tray::fetch() {
  Result<Status> read = co_await agent_.status();
  co_return viewOf(read);
}

void Tray::render(TrayView v) {
  last_ = std::move(v);
  // A new version, or no offer at all, forgets the failed attempt.
  if (!updateErr.empty() && last_.UpdateAvailable != updateErrVersion) clearUpdateError();
  Surfaces next = surfacesFor(last_, desktop_.taskbarIsLight(), icon_.hasUpdateItem(), !updateErr.empty());
  if (updating_ && shown_) {
    // The download's own title ("Downloading …") stays, whatever the offer says meanwhile.
    next.updateTitle = shown_->updateTitle;
    next.updateVisible = shown_->updateVisible;
  }
  apply(next);
}

void Tray::apply(const Surfaces& next) {
  const SurfaceChanges c = diffSurfaces(shown_, next);
  if (c.icon) icon_.setIcon(next.icon);
  if (c.tooltip) {
    icon_.setTooltip(next.tooltip);
    // Once per change, so that the log a user sends to support says what they were shown and when.
    logf("[tray] showing: {}", next.tooltip);
  }
  if (c.state) icon_.setTitle(MenuItem::kState, next.state);
  if (c.openEnabled) icon_.setEnabled(MenuItem::kOpen, next.openEnabled);
  if (c.helpTitle) icon_.setTitle(MenuItem::kHelp, next.helpTitle);
  if (c.pairVisible) icon_.setVisible(MenuItem::kPair, next.pairVisible);
  // A hidden item's title is never set, so an item that appears gets its title before it shows.
  if (icon_.hasUpdateItem()) {
    if (c.updateTitle && next.updateVisible) icon_.setTitle(MenuItem::kUpdate, next.updateTitle);
    if (c.updateVisible) icon_.setVisible(MenuItem::kUpdate, next.updateVisible);
  }
  if (c.pauseTitle && next.pauseVisible) icon_.setTitle(MenuItem::kPause, next.pauseTitle);
  if (c.timedVisible) {
    for (MenuItem item : {MenuItem::kPause15, MenuItem::kPause60, MenuItem::kPauseNote}) {
      icon_.setVisible(item, next.timedVisible);
    }
  }
  if (c.pauseVisible) icon_.setVisible(MenuItem::kPause, next.pauseVisible);
  shown_ = next;
}

void Tray::showError(const std::string& text) {
  icon_.setTitle(MenuItem::kState, text);
  if (shown_) shown_->state = text;
  // Timer polls wait out the hold so the text stays readable; a poll asked for after it (or
  // earlier, by a pairing) puts the state line back.
  holdUntil_ = std::chrono::steady_clock::now() + settings_.errorHold;
  // One timer for the latest error: an earlier error's refresh would cut the later one short.
  holdTimer_.expires_after(settings_.errorHold);
  holdTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) refreshNow();  // a cancelled wait (a newer error, or the tray going away) does nothing
  });
  announce(text);
}

asio::awaitable<void> Tray::togglePause() {
  const bool wasPaused = last_.Paused;
  icon_.setEnabled(MenuItem::kPause, false);
  Result<PauseResponse> answer = co_await agent_.setPaused(!wasPaused);
  if (!answer && answer.error().is(agentNotRunningError())) {
    render(viewOf(answer.error()));
    showError(stateLine(last_));
  } else if (!answer) {
    showError(answer.error().text());
  } else {
    TrayView now = co_await fetch();
    render(std::move(now));
    if (!wasPaused && !answer->Reported) showError(kPartnerNotTold);
  }
  icon_.setEnabled(MenuItem::kPause, true);
}

asio::awaitable<void> Tray::pauseFor(int minutes) {
  icon_.setEnabled(MenuItem::kPause15, false);
  icon_.setEnabled(MenuItem::kPause60, false);
  Result<PauseResponse> answer = co_await agent_.pauseFor(minutes);
  if (!answer && answer.error().is(agentNotRunningError())) {
    render(viewOf(answer.error()));
    showError(stateLine(last_));
  } else if (!answer) {
    showError(answer.error().text());
  } else {
    TrayView now = co_await fetch();
    render(std::move(now));
  }
  icon_.setEnabled(MenuItem::kPause15, true);
  icon_.setEnabled(MenuItem::kPause60, true);
}

Error Tray::openStatusPage() { return desktop_.openBrowser(kLocalBase); }

void Tray::openPage() {
  if (openStatusPage()) showError(kNoBrowserPage);
}

void Tray::openHelp() {
  const std::string url = "https://" + settings_.websiteHost + "/support";
  if (desktop_.openBrowser(url)) showError("Couldn't open a browser — go to " + url);
}

void Tray::openUpdate() {
  const std::string url = "https://" + settings_.websiteHost + "/windows";
  if (desktop_.openBrowser(url)) showError("Couldn't open a browser — go to " + url);
}

void Tray::setUpdateTitle(const std::string& title) {
  if (!icon_.hasUpdateItem()) return;
  icon_.setTitle(MenuItem::kUpdate, title);
  // So the next apply compares against what is on screen.
  if (shown_) shown_->updateTitle = title;
}

void Tray::setUpdateEnabled(bool enabled) {
  if (icon_.hasUpdateItem()) icon_.setEnabled(MenuItem::kUpdate, enabled);
}

void Tray::relabelUpdate() {
  if (!icon_.hasUpdateItem() || !shown_) return;
  Surfaces next = *shown_;
  const Surfaces fresh = surfacesFor(last_, false, true, !updateErr.empty());
  next.updateVisible = fresh.updateVisible;
  next.updateTitle = fresh.updateTitle;
  apply(next);
}

bool Tray::pairSurface() {
  if (pairInteractive && pairInteractive()) return true;
  if (!openStatusPage()) return true;
  showError(kNoBrowserPage);
  return false;
}

}  // namespace vorel

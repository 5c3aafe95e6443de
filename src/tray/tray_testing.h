// Test doubles of the tray: an icon that records every call and keeps what a real menu would
// show, a desktop, and a scripted agent.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "local/local_client.h"
#include "tray/tray.h"

namespace vorel {

// Gives the short names used in recorded calls. An item missing from the map makes at() throw, so
// a new MenuItem needs an entry here.
inline std::string nameOf(MenuItem item) {
  static const std::map<MenuItem, std::string> names = {
      {MenuItem::kState, "state"},     {MenuItem::kOpen, "open"},
      {MenuItem::kPair, "pair"},       {MenuItem::kHelp, "help"},
      {MenuItem::kPause, "pause"},     {MenuItem::kPause15, "pause15"},
      {MenuItem::kPause60, "pause60"}, {MenuItem::kPauseNote, "pauseNote"},
      {MenuItem::kUpdate, "update"},   {MenuItem::kRemove, "remove"},
      {MenuItem::kQuit, "quit"}};
  return names.at(item);
}

// Records every call, and keeps what a real menu would show so tests can read its end state.
class RecordingIcon : public TrayIcon {
 public:
  void setIcon(IconChoice icon) override {
    calls.push_back(
        fmt::format("icon {} {}", icon.protected_ ? "protected" : "unprotected", icon.lightTaskbar ? "light" : "dark"));
  }
  void setTooltip(const std::string& text) override { calls.push_back("tooltip " + text); }
  void setTitle(MenuItem item, const std::string& title) override {
    // The title stays stored while the item is hidden, as setVisible does not touch it.
    titles[item] = title;
    calls.push_back("title " + nameOf(item) + " " + title);
  }
  void setEnabled(MenuItem item, bool enabled) override {
    calls.push_back((enabled ? "enable " : "disable ") + nameOf(item));
  }
  void setVisible(MenuItem item, bool visible) override {
    visibleItems[item] = visible;
    calls.push_back((visible ? "show " : "hide ") + nameOf(item));
  }
  // Lets surfacesFor show the update item whenever a version is on offer.
  bool hasUpdateItem() const override { return true; }
  void quit() override { calls.push_back("quit"); }

  // Hands over the calls so far and starts an empty list, so the next comparison sees only new
  // ones. Titles and visibility are kept.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::map<MenuItem, std::string> titles;
  std::map<MenuItem, bool> visibleItems;
};

// Answers from its public flags and records each address and announcement.
class FakeDesktop : public TrayDesktop {
 public:
  bool taskbarIsLight() override { return light; }
  Error openBrowser(const std::string& url) override {
    // Recorded before the outcome is decided, so tests can see which address was tried even when
    // the browser fails.
    opened.push_back(url);
    return browserFails ? makeError("no browser") : Error();
  }
  void announce(const std::string& text) override { announced.push_back(text); }
  bool exeGone() override { return gone; }

  bool light = false, browserFails = false, gone = false;
  std::vector<std::string> opened, announced;
};

// Tests script it through its fields. A successful pause or resume also edits `current`, so that
// the next status read agrees with the answer just given. Only status() looks at `down`; the pause
// calls fail through `refusal`.
class FakeTrayAgent : public TrayAgent {
 public:
  asio::awaitable<Result<Status>> status() override {
    // Counted before the `down` check, so failed reads count as well.
    ++reads;
    if (down) co_return agentNotRunningError();
    co_return current;
  }
  asio::awaitable<Result<PauseResponse>> setPaused(bool paused) override {
    calls.push_back(paused ? "pause" : "resume");
    // A refused call is recorded but leaves `current` as it was.
    if (refusal) co_return refusal;
    current.Paused = paused;
    current.Protected = !paused;
    co_return PauseResponse{.Paused = paused, .Reported = reported};
  }
  asio::awaitable<Result<PauseResponse>> pauseFor(int minutes) override {
    calls.push_back(fmt::format("pause {}", minutes));
    if (refusal) co_return refusal;
    current.Paused = true;
    current.Protected = false;
    // 15 minutes give 1700000900 and 60 give 1700003600.
    current.PauseUntil = 1700000000 + minutes * 60;
    co_return PauseResponse{.Paused = true, .Reported = true, .Until = current.PauseUntil};
  }

  Status current;
  bool down = false, reported = true;
  // Empty means that pause calls succeed.
  Error refusal;
  int reads = 0;
  std::vector<std::string> calls;
};

}  // namespace vorel

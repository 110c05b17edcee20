// The observation work of one "screen.observe": find the main window, read its title once or up to three
// times with 200 ms pauses, and answer with one "screen.title" or "screen.title_failed" — or nothing when
// a newer request superseded it (checked before each read and after the last).
//
// It runs on the observe queue; everything it touches outside itself comes through ObservationDeps, so
// tests drive it with scripted reads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "screen-helper/title/title_read.h"
#include "screen-helper/windows/windows.h"
#include "shared/base/json.h"

namespace quornell::screen::app {

struct ObserveRequest {
  uint64_t epoch = 0;
  std::string purpose;
  int64_t reqID = 0;
  double requestedAt = 0;  // wall-clock ms
};

struct ObservationDeps {
  std::function<bool()> superseded;
  std::function<std::vector<windows::WinInfo>()> windows;
  std::function<title::TitleRead(const windows::WinInfo&)> readTitle;
  std::function<void()> pause;  // the 200 ms pause between reads
  std::function<double()> nowMs;
  std::function<void(std::string_view)> log;
  std::function<void(const base::Json&)> send;
};

// Sends the "screen.title_failed" of `request` with its log line.
void sendTitleFailed(const ObservationDeps& deps, const ObserveRequest& request, std::string_view reason);

void runObservation(const ObserveRequest& request, const ObservationDeps& deps);

}  // namespace quornell::screen::app

// A browser-less backend for tests: it builds, runs the setup step, delivers the
// loop's events and records every window it was asked for, in-process and at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace studora::shell {

// Drives and records one fake run. Lives longer than the application it builds.
struct FakeShell {
  // Set before the run.
  std::optional<std::string> build_error;   // the backend's build fails with this
  std::optional<std::string> window_error;  // create_window fails with this
  // Called while the window is open (after `ready`, before it closes), e.g. to let
  // spawned tasks finish.
  std::function<void(App&)> while_open;

  // Recorded during the run.
  bool built = false;
  std::vector<WindowSpec> windows;  // every create_window call, in order
  // Starts handed on: raise_window, reload_window and close_window calls, in order, as
  // "raise <label>", "reload <label> <page>", "close <label>".
  std::vector<std::string> window_calls;
  std::vector<WindowSpec> reloads;  // the settings of every reload_window call
  std::vector<Event> events;        // every event delivered to the exit handler
  std::size_t spawned = 0;          // tasks passed to spawn
  int exit_cleanups = 0;

  // A backend whose applications report to this object.
  Backend backend();

  // Waits until every spawned task has finished, at most `limit`.
  bool wait_for_tasks(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The main thread's tasks (App::post): run by run_posted(), from while_open.
  std::shared_ptr<std::mutex> posted_mutex = std::make_shared<std::mutex>();
  std::vector<std::function<void()>> posted;
  // Runs the tasks posted so far; returns how many ran.
  std::size_t run_posted();

  std::function<bool(std::chrono::milliseconds)> wait_hook_;  // set by the application
};

}  // namespace studora::shell

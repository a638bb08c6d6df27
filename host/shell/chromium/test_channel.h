// A channel through which an end-to-end test looks into the launcher's windows. Only a
// development build has one (test_channel_dev_posix.cpp); elsewhere open() fails.
//
// The launcher connects to the test's socket and speaks one JSON object per line.
// The test sends {id, op, ...}: "eval" {expression, label?} evaluates in the window's
// page and awaits a promise, "reload", "navigate" {url}, "bounds", "resize" {width, height}, "screenshot"
// {path}. Each gets {id, ok, value | error}. The launcher sends the run's window events:
// {event: "ready" | "window" | "load" | "closed" | "exit", label?, url?}.
#pragma once

#include <memory>
#include <string>

#include "error.h"
#include "shell/chromium/window_events.h"

namespace studora::shell {

class TestChannel {
 public:
  static Result<std::unique_ptr<TestChannel>> open(const std::string& path, WindowControl control);
  virtual ~TestChannel() = default;
  // The listener of the run's window events. Safe from any thread.
  virtual void on_window_event(const WindowEvent& event) = 0;
};

}  // namespace studora::shell

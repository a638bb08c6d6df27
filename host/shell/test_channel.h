// A channel through which an end-to-end test looks into the launcher's windows. Only a
// development build has one (test_channel_dev_posix.cpp); elsewhere open() fails.
//
// The launcher connects to the test's socket and speaks one JSON object per line.
// The test sends {id, op, ...}: "eval" {expression, label?} evaluates in the window's
// page and awaits a promise, "reload", "navigate" {url}, "bounds", "resize" {width, height}, "screenshot"
// {path}. Each gets {id, ok, value | error}. The launcher sends events:
// {event: "ready" | "window" | "load" | "closed" | "exit", label?, url?}.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "error.h"

namespace studora::shell {

class ChromiumApp;

class TestChannel {
 public:
  static Result<std::unique_ptr<TestChannel>> open(const std::string& path, ChromiumApp& app);
  virtual ~TestChannel() = default;
  // Safe from any thread.
  virtual void send_event(const nlohmann::json& event) = 0;
};

}  // namespace studora::shell

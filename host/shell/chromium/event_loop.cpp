#include "shell/chromium/event_loop.h"

#include <algorithm>

namespace studora::shell {

namespace {

// The longest the loop sleeps between looks at its flags, so that a signal that sets
// a flag and a condition that changes without a task are noticed soon.
constexpr std::chrono::milliseconds longest_wait{100};

}  // namespace

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void EventLoop::post_after(std::chrono::milliseconds delay, Task task) {
  timers_.emplace(Clock::now() + delay, std::move(task));
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
}

bool EventLoop::quitting() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

// Runs one due timer or queued task, waiting for one at most until `until`.
bool EventLoop::run_one(Clock::time_point until) {
  if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    task();
    return true;
  }
  Task task;
  {
    std::unique_lock lock(mutex_);
    Clock::time_point wait_until = until;
    if (!timers_.empty()) wait_until = std::min(wait_until, timers_.begin()->first);
    wake_.wait_until(lock, wait_until, [&] { return !tasks_.empty() || quit_; });
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

void EventLoop::run() {
  while (!quitting()) run_one(Clock::now() + longest_wait);
}

bool EventLoop::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    run_one(std::min(deadline, Clock::now() + longest_wait));
  }
  return true;
}

}  // namespace studora::shell

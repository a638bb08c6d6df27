// The main thread's event loop: a queue of tasks that other threads post to, and
// timers. The loop can be pumped from inside a task until a condition holds, which
// lets the main thread wait for a browser answer without blocking the answers behind
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace studora::shell {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // Queues `task` for the loop's thread. Safe from any thread.
  void post(Task task);
  // Runs `task` on the loop's thread after `delay`. Loop thread only.
  void post_after(std::chrono::milliseconds delay, Task task);

  // Runs tasks until quit() is called.
  void run();
  // Runs tasks until `done()` holds or `deadline` passes; true when done() holds.
  // May be called from inside a task.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Makes run() return once the current task has finished. Safe from any thread.
  void quit();
  bool quitting() const;

 private:
  bool run_one(Clock::time_point until);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;                         // guarded by mutex_
  std::multimap<Clock::time_point, Task> timers_;  // loop thread only
  bool quit_ = false;                              // guarded by mutex_
};

}  // namespace studora::shell

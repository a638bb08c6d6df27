// The shell's worker pool: a few threads for the update task and the application
// protocol's requests. Owns its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace studora::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 2);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks not yet started are dropped. When a task is still running, its threads
  // are abandoned rather than waited for (a download must not hold up the end of
  // the process, which follows right after); otherwise the threads are joined. So a
  // task owns, or shares, everything it uses: nothing it refers to may end with the
  // pool's owner.
  ~WorkerPool();

  // Queues `task`; returns at once. Safe from any thread. An exception that leaves
  // a task is logged and dropped.
  void post(std::function<void()> task);

  // Waits until no task is queued or running, at most `limit`. True when idle.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Counter;
  std::shared_ptr<Counter> counter_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace studora::shell

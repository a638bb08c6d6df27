#include "shell/worker_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "log.h"

namespace studora::shell {

// Counts queued and running tasks. Shared with the task wrappers, so that a task
// still running after the pool object is gone never touches freed memory.
struct WorkerPool::Counter {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t busy = 0;  // guarded by mutex
};

WorkerPool::WorkerPool(std::size_t threads)
    : counter_(std::make_shared<Counter>()), pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}

WorkerPool::~WorkerPool() {
  pool_->stop();
  bool running = false;
  {
    std::lock_guard lock(counter_->mutex);
    running = counter_->busy > 0;
  }
  if (running) {
    (void)pool_.release();  // abandoned with its threads; the process is ending
    return;
  }
  pool_->join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(counter_->mutex);
    ++counter_->busy;
  }
  boost::asio::post(*pool_, [counter = counter_, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error(std::string("worker task failed: ") + e.what());
    } catch (...) {
      log::error("worker task failed");
    }
    std::lock_guard lock(counter->mutex);
    if (--counter->busy == 0) counter->idle.notify_all();
  });
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(counter_->mutex);
  return counter_->idle.wait_for(lock, limit, [&] { return counter_->busy == 0; });
}

}  // namespace studora::shell

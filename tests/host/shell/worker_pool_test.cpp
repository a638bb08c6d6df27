/*
 * Checks that WorkerPool runs tasks away from the caller, survives a task that throws, and can be
 * destroyed while a task runs. The tests post lambdas and call wait_idle, which tells whether the
 * work ended in the given time, before they read the results.
 */
#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace studora::shell {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsTasksOffTheCallingThread) {
  WorkerPool pool(2);
  std::atomic<int> done = 0;
  std::atomic<bool> elsewhere = true;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    pool.post([&] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      ++done;
    });
  }
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_EQ(done, 50);
  EXPECT_TRUE(elsewhere);
}

TEST(WorkerPool, ATaskThatThrowsDoesNotEndTheProcess) {
  // With a single worker, the flag is set only if the pool goes on taking tasks after the throw.
  WorkerPool pool(1);
  std::atomic<bool> after = false;
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([&] { after = true; });
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_TRUE(after);
}

// Ending the pool while a task still runs does not wait for the task.
TEST(WorkerPool, ARunningTaskIsAbandonedNotAwaited) {
  // The task owns a share of this flag because it may still read it after the test function has
  // returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  {
    WorkerPool pool(1);
    std::atomic<bool> started = false;
    pool.post([&started, release] {
      started = true;
      while (!*release) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(pool.wait_idle(10ms));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  *release = true;  // lets the abandoned thread finish before the test process ends
}

}  // namespace
}  // namespace studora::shell

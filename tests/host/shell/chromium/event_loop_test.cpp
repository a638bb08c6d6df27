/*
 * Drives EventLoop on the test's own thread. Tasks and timers run inside run() until one of them
 * calls quit(), while run_until() keeps the loop going until a condition holds or a deadline
 * passes, even from within a task.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/chromium/event_loop.h"

namespace studora::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsPostedTasksInOrderAndTimersWhenDue) {
  EventLoop loop;
  std::vector<int> order;
  // The later timer is posted first, so the order 1, 2, 3 must come from the due times.
  loop.post_after(30ms, [&] { order.push_back(3); });
  loop.post_after(10ms, [&] { order.push_back(2); });
  loop.post([&] { order.push_back(1); });
  loop.post_after(50ms, [&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, WaitsInsideATaskWhileOtherThreadsPost) {
  EventLoop loop;
  bool answered = false;
  bool waited = false;
  loop.post([&] {
    // A task waiting for an answer that another thread posts: the answer must still run.
    std::thread other([&] { loop.post([&] { answered = true; }); });
    waited = loop.run_until([&] { return answered; }, EventLoop::Clock::now() + 5s);
    // A std::thread destroyed while still joinable would terminate the process.
    other.join();
    loop.quit();
  });
  loop.run();
  EXPECT_TRUE(waited);
}

TEST(EventLoop, AWaitEndsAtItsDeadline) {
  EventLoop loop;
  const auto start = EventLoop::Clock::now();
  EXPECT_FALSE(loop.run_until([] { return false; }, start + 50ms));
  EXPECT_GE(EventLoop::Clock::now() - start, 50ms);
}

}  // namespace
}  // namespace studora::shell

// A rate limit as a bucket: at most `burst` at once, refilled at `per_second`. Every
// rate the server keeps (a connection's messages, a player's chat lines and joins,
// another node's messages and its players' chat) is one.
#pragma once

#include <algorithm>

namespace studora::server {

struct Allowance {
  double left = 0;  // what may still be taken
  double at = 0;    // when it was last refilled, in seconds

  // A full bucket at `now`.
  static Allowance full(double burst, double now) { return {burst, now}; }

  // Refills it up to `now`; true when one can be taken (nothing is taken).
  bool refill(double now, double burst, double per_second) {
    left = std::min(burst, left + (now - at) * per_second);
    at = now;
    return left >= 1;
  }

  // Refills it, then takes `amount` when there is one: what a larger amount takes beyond
  // what is left is owed, and paid back by the refills before the next can be taken.
  bool take(double now, double burst, double per_second, double amount = 1) {
    if (!refill(now, burst, per_second)) return false;
    left -= amount;
    return true;
  }
};

}  // namespace studora::server

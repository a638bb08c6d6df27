/*
 * Decides from each reading of the page's inner size whether to read again, correct the frame or
 * stop.
 */
#include "shell/chromium/window_sizer.h"

#include <algorithm>

namespace studora::shell {

void WindowSizer::restart() {
  last_inner_ = {-1, -1};
  readings_ = 0;
  corrections_ = 0;
}

WindowSizer::Step WindowSizer::reading(std::pair<int, int> inner) {
  if (inner == asked()) return Step::done;
  if (inner != last_inner_ && ++readings_ < max_readings) {
    last_inner_ = inner;
    return Step::read;
  }
  if (++corrections_ > max_corrections) return Step::give_up;
  // Asked 800 with frame 0 and inner 784: the frame becomes 16, the next outer width 816.
  frame_.width = std::max(0, width_ + frame_.width - inner.first);
  frame_.height = std::max(0, height_ + frame_.height - inner.second);
  last_inner_ = {-1, -1};
  readings_ = 0;
  return Step::resize;
}

}  // namespace studora::shell

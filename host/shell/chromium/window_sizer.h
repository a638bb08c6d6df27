// Fitting a window's page to the inner size asked for it. The browser sets a window's
// outer size, so the launcher sets the asked size plus the frame around the page
// (outer minus inner size), reads what the page got and corrects the frame until the
// page has its size. This holds the decisions of that loop; ChromiumApp::check_size
// does the reading and the sizing.
#pragma once

#include <utility>

namespace studora::shell {

// The frame around a window's page: outer minus inner size.
struct WindowFrame {
  int width = 0;
  int height = 0;
  bool operator==(const WindowFrame&) const = default;
};

class WindowSizer {
 public:
  // Readings of a changing size before the last one is taken as it is, and corrections
  // of the frame before the size is left as it is.
  static constexpr int max_readings = 20;
  static constexpr int max_corrections = 4;

  // What to do after a reading.
  enum class Step {
    done,     // the page has its size
    read,     // the size is still changing: read it again a moment later
    resize,   // the frame was corrected: set outer_size(), then read again
    give_up,  // the size cannot be made exact
  };

  WindowSizer() = default;
  WindowSizer(int width, int height, WindowFrame frame) : width_(width), height_(height), frame_(frame) {}

  // A new document: readings and corrections start over, the frame is kept.
  void restart();

  // The page's inner size as just read. The page sees a resize a moment after the
  // window changes, so a reading counts once two in a row agree.
  Step reading(std::pair<int, int> inner);

  WindowFrame frame() const { return frame_; }
  std::pair<int, int> asked() const { return {width_, height_}; }
  // The outer size that holds the page at the asked size with the current frame.
  std::pair<int, int> outer_size() const { return {width_ + frame_.width, height_ + frame_.height}; }

 private:
  int width_ = 0;
  int height_ = 0;
  WindowFrame frame_;
  std::pair<int, int> last_inner_{-1, -1};
  int readings_ = 0;
  int corrections_ = 0;
};

}  // namespace studora::shell

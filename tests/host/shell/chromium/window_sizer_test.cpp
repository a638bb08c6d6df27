// Fitting a page to its asked size, reading by reading, without a browser.
#include "shell/chromium/window_sizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace studora::shell {
namespace {

using Step = WindowSizer::Step;
using Size = std::pair<int, int>;

struct SizingCase {
  std::string name;
  WindowFrame start;           // the frame known before the first reading
  std::vector<Size> readings;  // the page's inner sizes, in order
  std::vector<Step> steps;     // the sizer's answer to each
  WindowFrame frame;           // the frame afterwards
};

// The asked inner size of every case.
constexpr int asked_width = 800;
constexpr int asked_height = 600;

TEST(WindowSizer, ReadingsLeadToTheAskedSize) {
  std::vector<Size> changing;
  for (int i = 0; i < WindowSizer::max_readings; ++i) changing.push_back({700 + i, 500 + i});
  std::vector<Step> reads(WindowSizer::max_readings - 1, Step::read);
  reads.push_back(Step::resize);

  const std::vector<SizingCase> cases = {
      {"at its size at once", {8, 30}, {{800, 600}}, {Step::done}, {8, 30}},
      {"two agreeing readings correct the frame, then the size holds",
       {0, 0},
       {{790, 570}, {790, 570}, {800, 600}},
       {Step::read, Step::resize, Step::done},
       {10, 30}},
      {"a size still changing is read again until two readings agree",
       {0, 0},
       {{700, 500}, {750, 550}, {790, 570}, {790, 570}},
       {Step::read, Step::read, Step::read, Step::resize},
       {10, 30}},
      {"a known frame that is too large shrinks",
       {20, 60},
       {{810, 630}, {810, 630}, {800, 600}},
       {Step::read, Step::resize, Step::done},
       {10, 30}},
      {"a page larger than asked never makes the frame negative",
       {0, 0},
       {{820, 610}, {820, 610}},
       {Step::read, Step::resize},
       {0, 0}},
      {"a size that never settles is taken as it is after the most readings",
       {0, 0},
       changing,
       reads,
       {asked_width - changing.back().first, asked_height - changing.back().second}},
  };
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSizer sizer(asked_width, asked_height, c.start);
    ASSERT_EQ(c.readings.size(), c.steps.size());
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      EXPECT_EQ(sizer.reading(c.readings[i]), c.steps[i]) << "reading " << i;
    }
    EXPECT_EQ(sizer.frame(), c.frame);
    EXPECT_EQ(sizer.outer_size(), (Size{asked_width + c.frame.width, asked_height + c.frame.height}));
  }
}

TEST(WindowSizer, GivesUpAfterTheMostCorrectionsAndStartsOverOnANewDocument) {
  WindowSizer sizer(asked_width, asked_height, {});
  // A page that stays 10 px short whatever the frame.
  for (int i = 0; i < WindowSizer::max_corrections; ++i) {
    EXPECT_EQ(sizer.reading({790, 600}), Step::read);
    EXPECT_EQ(sizer.reading({790, 600}), Step::resize) << "correction " << i + 1;
  }
  EXPECT_EQ(sizer.reading({790, 600}), Step::read);
  EXPECT_EQ(sizer.reading({790, 600}), Step::give_up);
  const WindowFrame frame = sizer.frame();
  EXPECT_EQ(frame, (WindowFrame{10 * WindowSizer::max_corrections, 0}));

  // The next document is fitted afresh with the frame learnt so far.
  sizer.restart();
  EXPECT_EQ(sizer.frame(), frame);
  EXPECT_EQ(sizer.reading({790, 600}), Step::read);
  EXPECT_EQ(sizer.reading({790, 600}), Step::resize);
  EXPECT_EQ(sizer.reading({800, 600}), Step::done);
}

}  // namespace
}  // namespace studora::shell

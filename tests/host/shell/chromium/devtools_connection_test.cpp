#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/chromium/devtools_connection.h"

namespace studora::shell {
namespace {

// The pipe delivers bytes in arbitrary pieces: a message may be split anywhere, and
// one read may hold several.
TEST(MessageSplitter, ReassemblesMessagesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"one whole", {std::string("{\"id\":1}\0", 9)}, {"{\"id\":1}"}, 0},
      {"split in the middle", {"{\"id\"", std::string(":1}\0", 4)}, {"{\"id\":1}"}, 0},
      {"two in one read", {std::string("{}\0[]\0", 6)}, {"{}", "[]"}, 0},
      {"terminator alone", {"{}", std::string("\0", 1)}, {"{}"}, 0},
      {"trailing part kept", {std::string("{}\0{\"a\"", 7)}, {"{}"}, 4},
      {"empty message", {std::string("\0", 1)}, {""}, 0},
  };
  for (const Case& c : cases) {
    MessageSplitter splitter;
    std::vector<std::string> got;
    for (const std::string& read : c.reads) {
      splitter.feed(read, [&](std::string_view message) { got.emplace_back(message); });
    }
    EXPECT_EQ(got, c.messages) << c.name;
    EXPECT_EQ(splitter.buffered(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace studora::shell

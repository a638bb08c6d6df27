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
    std::string rest;  // what a terminator read next completes: the part kept back
  };
  const std::vector<Case> cases = {
      {"one whole", {std::string("{\"id\":1}\0", 9)}, {"{\"id\":1}"}, ""},
      {"split in the middle", {"{\"id\"", std::string(":1}\0", 4)}, {"{\"id\":1}"}, ""},
      {"two in one read", {std::string("{}\0[]\0", 6)}, {"{}", "[]"}, ""},
      {"terminator alone", {"{}", std::string("\0", 1)}, {"{}"}, ""},
      {"trailing part kept", {std::string("{}\0{\"a\"", 7)}, {"{}"}, "{\"a\""},
      {"empty message", {std::string("\0", 1)}, {""}, ""},
  };
  for (const Case& c : cases) {
    MessageSplitter splitter;
    std::vector<std::string> got;
    for (const std::string& read : c.reads) {
      splitter.feed(read, [&](std::string_view message) { got.emplace_back(message); });
    }
    EXPECT_EQ(got, c.messages) << c.name;
    got.clear();
    splitter.feed(std::string("\0", 1), [&](std::string_view message) { got.emplace_back(message); });
    EXPECT_EQ(got, std::vector<std::string>{c.rest}) << c.name;
  }
}

}  // namespace
}  // namespace studora::shell

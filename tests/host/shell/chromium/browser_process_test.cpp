// The browser process with a stand-in program: a shell script that echoes the pipe
// (fd 3 to fd 4) and starts a helper of its own, as the browser starts renderers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/chromium/browser_process.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrowserProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("studora-process-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    script_ = dir_ / "echo-browser";
    // The helper's pid is written beside and moved into place, so that a reader
    // never sees the file empty.
    const std::string pid_file = (dir_ / "helper.pid").string();
    std::ofstream(script_) << "#!/bin/sh\n"
                              "sleep 300 &\n"
                              "echo $! > \""
                           << pid_file << ".part\" && mv \"" << pid_file << ".part\" \"" << pid_file
                           << "\"\n"
                              "cat <&3 >&4\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  pid_t helper_pid() {
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      std::ifstream(dir_ / "helper.pid") >> pid;
    }
    return pid;
  }

  // Running, as opposed to gone or a zombie waiting for init to reap it.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  fs::path dir_, script_;
};

TEST_F(BrowserProcessTest, SpeaksThroughTheTwoPipeEnds) {
  auto process = BrowserProcess::start(script_, {"--flag"});
  ASSERT_TRUE(process) << process.error().message;
  ASSERT_TRUE((*process)->write_all(std::string("{\"id\":1}\0", 9)));
  std::string got;
  char buffer[64];
  while (got.size() < 9) {
    const std::size_t n = (*process)->read_some(buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, std::string("{\"id\":1}\0", 9));
}

TEST_F(BrowserProcessTest, EndingItEndsEverythingItStartedAndUnblocksTheReader) {
  auto process = BrowserProcess::start(script_, {});
  ASSERT_TRUE(process) << process.error().message;
  const pid_t helper = helper_pid();
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(alive(helper));
  std::thread reader([&] {
    char buffer[16];
    while ((*process)->read_some(buffer, sizeof buffer) > 0) {
    }
  });
  (*process)->terminate();
  reader.join();
  // The helper is the stand-in's child, now an orphan: it must have gone with the group.
  for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE((*process)->write_all("late"));
}

TEST_F(BrowserProcessTest, DestroyingTheOwnerEndsTheProcess) {
  pid_t pid = 0, helper = 0;
  {
    auto process = BrowserProcess::start(script_, {});
    ASSERT_TRUE(process);
    pid = static_cast<pid_t>((*process)->pid());
    helper = helper_pid();
  }
  EXPECT_FALSE(alive(pid));
  for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(helper));
}

TEST_F(BrowserProcessTest, AProgramThatCannotRunIsAnError) {
  auto process = BrowserProcess::start(dir_ / "missing", {});
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().message.find("cannot start the browser"), std::string::npos);
  EXPECT_NE(process.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace studora::shell

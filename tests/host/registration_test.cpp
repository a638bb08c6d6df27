#include "registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace studora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RegArguments, AreTheThreeRunsExactly) {
  const std::string exe = "C:\\Program Files\\Studora\\studora-launcher.exe";
  const std::vector<std::vector<std::string>> expected = {
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/ve", "/d", "URL:Studora game link", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/v", "URL Protocol", "/d", "", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command", "/ve", "/d",
       "\"C:\\Program Files\\Studora\\studora-launcher.exe\" \"%1\"", "/f"},
  };
  EXPECT_EQ(reg_argument_lists(exe), expected);
  // What `reg` receives for the launch command: one argument, quotes escaped.
  EXPECT_EQ(platform::quote_windows_command_line(reg_argument_lists(exe)[2]),
            "reg add HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command /ve /d "
            "\"\\\"C:\\Program Files\\Studora\\studora-launcher.exe\\\" \\\"%1\\\"\" /f");
}

TEST(DesktopExec, QuotesArgumentsByTheDesktopEntryRules) {
  struct Case {
    std::string arg, exec;
  };
  const std::vector<Case> cases = {
      {"/opt/studora/studora-launcher", "/opt/studora/studora-launcher"},
      {"/home/a b/studora-launcher", "\"/home/a b/studora-launcher\""},
      {"/x/$HOME/l", "\"/x/\\$HOME/l\""},
      {"/x/\"q\"/l", "\"/x/\\\"q\\\"/l\""},
      {"/x/back\\slash", "\"/x/back\\\\slash\""},
      {"/x/`cmd`", "\"/x/\\`cmd\\`\""},
      {"/x/100%/l", "/x/100%%/l"},
      {"/x/it's", "\"/x/it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(DesktopEntry, StartsThisExecutableWithTheLink) {
  EXPECT_EQ(desktop_entry("/home/a b/bin\\x/studora-launcher"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Studora\n"
            "Comment=Opens Studora play links\n"
            // The quoted argument's backslash is escaped once more as a string value.
            "Exec=\"/home/a b/bin\\\\\\\\x/studora-launcher\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "Categories=Game;\n"
            "MimeType=x-scheme-handler/plinthwave;\n");
}

// A temporary home with its own PATH, restored afterwards.
class Registration : public testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::temp_dir() / ("studora-registration-" + std::to_string(getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    for (const char* name : {"HOME", "XDG_DATA_HOME", "PATH"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    // Only the fake tools plus the basics that the fakes themselves need.
    setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  // Puts a fake `xdg-mime` running `body` first on PATH.
  void fake_xdg_mime(const std::string& body) {
    const fs::path tool = root_ / "bin" / "xdg-mime";
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  // PATH without any xdg-mime at all.
  void no_xdg_mime() { setenv("PATH", (root_ / "bin").c_str(), 1); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Registration, WritesTheEntryAndMakesItTheDefaultHandler) {
  const fs::path calls = root_ / "calls";
  fake_xdg_mime("printf '%s|' \"$@\" >> '" + calls.string() + "'; echo noise; echo more noise >&2");
  const std::string exe = (root_ / "dir with blanks" / "studora-launcher").string();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  register_link_scheme(exe, 10s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const fs::path entry = root_ / "home/.local/share/applications/com.studora.launcher.desktop";
  EXPECT_EQ(read(entry), desktop_entry(exe));
  EXPECT_NE(read(entry).find("Exec=\"" + exe + "\" %u\n"), std::string::npos);
  EXPECT_EQ(read(calls), "default|com.studora.launcher.desktop|x-scheme-handler/plinthwave|");

  // Every start writes it again, over whatever is there.
  std::ofstream(entry) << "stale";
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_EQ(read(entry), desktop_entry("/opt/studora/studora-launcher"));
}

TEST_F(Registration, HonoursXdgDataHome) {
  fake_xdg_mime("exit 0");
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::exists(root_ / "data/applications/com.studora.launcher.desktop"));
  EXPECT_FALSE(fs::exists(root_ / "home/.local/share/applications"));
}

TEST_F(Registration, AMissingOrFailingToolIsIgnored) {
  no_xdg_mime();
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::exists(root_ / "home/.local/share/applications/com.studora.launcher.desktop"));

  setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  fake_xdg_mime("exit 4");
  register_link_scheme("/opt/studora/studora-launcher", 10s);  // returns; nothing to check but that
}

TEST_F(Registration, AHangingToolIsEndedByTheTimeLimit) {
  fake_xdg_mime("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  register_link_scheme("/opt/studora/studora-launcher", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(fs::exists(root_ / "home/.local/share/applications/com.studora.launcher.desktop"));
}

TEST_F(Registration, WithoutAHomeNothingIsWritten) {
  fake_xdg_mime("touch '" + (root_ / "called").string() + "'");
  unsetenv("HOME");
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_FALSE(fs::exists(root_ / "called"));
}

TEST_F(Registration, AnUnwritableFolderIsIgnored) {
  fake_xdg_mime("touch '" + (root_ / "called").string() + "'");
  // A file where the folder should be.
  setenv("XDG_DATA_HOME", (root_ / "blocked").c_str(), 1);
  std::ofstream(root_ / "blocked") << "x";
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_FALSE(fs::exists(root_ / "called"));
}

}  // namespace
}  // namespace studora

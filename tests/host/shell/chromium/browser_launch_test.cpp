#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "shell/chromium/bridge_script.h"
#include "shell/chromium/browser_launch.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;

// Matches whole arguments only, so a switch with a value must be given with that value. Checks
// that a switch is absent use prefixes instead, to catch it with any value.
bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::ranges::find(args, arg) != args.end();
}

class FindBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("studora-find-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir_);
    // The file is not made executable, so the search has to accept it for being a regular file.
    std::ofstream(dir_ / "chrome") << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FindBrowser, TakesTheFirstCandidateThatExists) {
  // The first candidate is missing, so the search must go on to the second. The empty braces are
  // development settings without an override.
  auto found = find_browser({dir_ / "chromium", dir_ / "chrome", dir_ / "edge"}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir_ / "chrome");
}

TEST_F(FindBrowser, NamesEveryPlaceItLookedWhenNoneExists) {
  auto found = find_browser({dir_ / "chromium", dir_ / "edge"}, {});
  ASSERT_FALSE(found);
  // The places are listed in the order in which they were given, so the message shows what was
  // tried first.
  EXPECT_EQ(found.error().message, "no Chromium, Chrome or Edge browser is installed (looked for " +
                                       (dir_ / "chromium").string() + ", " + (dir_ / "edge").string() + ")");
  // A folder is not a browser.
  EXPECT_FALSE(find_browser({dir_}, {}));
}

TEST_F(FindBrowser, TheDevelopmentOverrideWinsAndMustExist) {
  DevSettings dev;
  dev.browser = (dir_ / "chrome").string();
  // The only candidate does not exist, so a result can come from the override alone.
  auto found = find_browser({"/usr/bin/nothing-here"}, dev);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir_ / "chrome");
  dev.browser = (dir_ / "missing").string();
  // A valid candidate is offered here on purpose: a wrong override must be reported, not quietly
  // replaced by an installed browser.
  found = find_browser({dir_ / "chrome"}, dev);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            "the browser named by STUDORA_BROWSER is missing: " + (dir_ / "missing").string());
}

TEST(BrowserArguments, WindowedOrHeadlessAndOnlyTheDevelopmentSwitchesAsked) {
  LaunchOptions options;
  options.profile = "/data/studora/profile";
  options.app_name = "Studora";
  auto windowed = browser_arguments(options);
  EXPECT_TRUE(has(windowed, "--user-data-dir=/data/studora/profile"));
  // An app window opened on a document of its own, with the application's class, and
  // WebGL in software only where no GPU can be used (nothing forces the software path).
  EXPECT_TRUE(has(windowed, "--app=data:text/html,%3Ctitle%3EStudora%3C%2Ftitle%3E"));
  EXPECT_TRUE(has(windowed, "--class=Studora"));
  EXPECT_TRUE(has(windowed, "--enable-unsafe-swiftshader"));
  for (const char* arg :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-quic", "--password-store=basic"}) {
    EXPECT_TRUE(has(windowed, arg)) << arg;
  }
  // With default options, none of the headless or development switches may slip in, such as those
  // that drop the sandbox or relax certificate checks.
  for (const auto& arg : windowed) {
    EXPECT_FALSE(arg.starts_with("--headless") || arg == "--no-sandbox" ||
                 arg.starts_with("--host-resolver-rules") || arg.starts_with("--ignore-certificate-errors") ||
                 arg.starts_with("--disable-features") || arg.starts_with("--use-angle") ||
                 arg == "--disable-gpu-compositing" || arg == "--test-type")
        << arg;
  }

  // A development build's switches come with the one that keeps the browser from
  // warning about them in the window.
  options.development = true;
  // These three settings have switches of their own, which are checked further down together with
  // the headless ones.
  options.no_sandbox = true;
  options.host_rules = "MAP studora.example:443 127.0.0.1:3443";
  options.spki = "abc=";
  EXPECT_TRUE(has(browser_arguments(options), "--test-type"));

  options.headless = true;
  auto headless = browser_arguments(options);
  // Headless mode has no app window, so the switches for its document and its class must be gone.
  for (const auto& arg : headless) EXPECT_FALSE(arg.starts_with("--app=") || arg.starts_with("--class=")) << arg;
  for (const char* arg :
       {"--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-gpu-compositing",
        "--no-sandbox", "--test-type", "--host-resolver-rules=MAP studora.example:443 127.0.0.1:3443",
        "--ignore-certificate-errors-spki-list=abc="}) {
    EXPECT_TRUE(has(headless, arg)) << arg;
  }
  // The first window's size only when it is known, before the page address that ends
  // the switches.
  for (const auto& arg : headless) EXPECT_FALSE(arg.starts_with("--window-size")) << arg;
  // The pair is width and height, written as 1280,807 in the switch.
  options.window_size = std::pair{1280, 807};
  headless = browser_arguments(options);
  EXPECT_TRUE(has(headless, "--window-size=1280,807"));
  EXPECT_EQ(headless.back(), "about:blank");
}

// The title is placed inside markup inside a URL, so a raw < could end the title and a raw # the
// document. In A&B <x> the ampersand becomes %26, the blank %20 and the angle brackets %3C and
// %3E; the tags around the title are encoded the same way.
TEST(BrowserArguments, TheStartDocumentEncodesEverythingButLettersAndDigits) {
  EXPECT_EQ(start_document("Studora"), "data:text/html,%3Ctitle%3EStudora%3C%2Ftitle%3E");
  EXPECT_EQ(start_document("A&B <x>"), "data:text/html,%3Ctitle%3EA%26B%20%3Cx%3E%3C%2Ftitle%3E");
  EXPECT_EQ(start_document(""), "data:text/html,%3Ctitle%3E%3C%2Ftitle%3E");
}

TEST(BrowserArguments, TheStartDocumentIsDrawnInTheFirstWindowsColour) {
  // Low colours keep their leading zeros; anything above 24 bits is not a colour.
  EXPECT_EQ(start_document("S", 0x00a0ff),
            "data:text/html,%3Ctitle%3ES%3C%2Ftitle%3E%3Cstyle%3Ehtml%7Bbackground%3A%2300a0ff%7D%3C%2Fstyle%3E");
  EXPECT_EQ(start_document("S", 0xff000001), start_document("S", 0x000001));
  LaunchOptions options;
  options.app_name = "Studora";
  options.background = 0x8fd3ff;
  EXPECT_TRUE(has(browser_arguments(options), "--app=" + start_document("Studora", 0x8fd3ff)));
}

// The guard keeps the script from running in embedded frames and in pages of another origin. The
// line break before the closing brace matters too: a script that ends in a line comment would
// otherwise swallow the brace.
TEST(BridgeScript, WindowScriptsAreGuardedToTheTopDocumentOfTheAppOrigin) {
  const std::string wrapped = main_frame_script("window.__GAME = 'x';", "http://studora.localhost");
  EXPECT_EQ(wrapped,
            "if (window === window.top && location.origin === \"http://studora.localhost\") {\n"
            "window.__GAME = 'x';\n}\n");
  // The bridge names its binding, which the host listens for.
  EXPECT_NE(bridge_script().find(std::string(bridge_binding)), std::string::npos);
}

}  // namespace
}  // namespace studora::shell

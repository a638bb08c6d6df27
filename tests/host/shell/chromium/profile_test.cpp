#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/chromium/profile.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;

// A folder of this test process's own under the temporary folder, so that two runs of the
// suite at once (two checkouts on one machine) never share locks.
fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

TEST(Profile, EachRunningLauncherGetsItsOwnStableFolder) {
  const fs::path root = scratch("studora-profile-test") / "studora";
  fs::remove_all(root.parent_path());

  auto first = claim_profile(root);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->folder, root / "profile");
  EXPECT_TRUE(fs::is_directory(root / "profile"));

  // While the first is held, the next launcher gets the next folder.
  auto second = claim_profile(root);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->folder, root / "profile-2");

  // Once the first ends, its folder is free again (local storage lives on there).
  first = fail("released");
  auto third = claim_profile(root);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->folder, root / "profile");

  // Every folder in use: a clear error, never a wait.
  std::vector<Profile> held;
  for (;;) {
    auto more = claim_profile(root);
    if (!more) {
      EXPECT_NE(more.error().message.find("is in use"), std::string::npos) << more.error().message;
      break;
    }
    held.push_back(std::move(*more));
    ASSERT_LE(held.size(), static_cast<std::size_t>(max_profiles));
  }
  EXPECT_EQ(held.size(), static_cast<std::size_t>(max_profiles - 2));
  fs::remove_all(root.parent_path());
}

TEST(Profile, TheFirstFolderOfALauncherThatIsEndingIsWaitedFor) {
  const fs::path root = scratch("studora-profile-wait-test") / "studora";
  fs::remove_all(root.parent_path());
  auto ending = claim_profile(root);
  ASSERT_TRUE(ending);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ending = fail("ended");
  });
  auto next = claim_profile(root, std::chrono::seconds(5));
  release.join();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->folder, root / "profile");
  // Not let go in time: the next folder, as without the wait.
  auto other = claim_profile(root, std::chrono::milliseconds(200));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->folder, root / "profile-2");
  fs::remove_all(root.parent_path());
}

TEST(Profile, AFolderThatCannotBeMadeIsAnError) {
  // Linux lets no user create directories under /proc, so this fails even when the tests run as
  // root.
  auto claimed = claim_profile("/proc/studora-cannot-exist/studora");
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().message.find("cannot create the data folder"), std::string::npos);
}

TEST(WindowFrame, OnlyAPlausibleStoredFrameIsUsed) {
  const fs::path root = scratch("studora-frame-test");
  fs::remove_all(root);
  fs::create_directories(root / "profile");
  const fs::path file = root / "profile.window.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::optional<WindowFrame> headless;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"not JSON", "{\"headless\": {\"width\": 0,", std::nullopt},
      {"not an object", "[1, 2]", std::nullopt},
      {"another mode only", R"({"windowed": {"width": 8, "height": 30}})", std::nullopt},
      {"a value missing", R"({"headless": {"width": 8}})", std::nullopt},
      {"text for a number", R"({"headless": {"width": "8", "height": 30}})", std::nullopt},
      {"a fraction", R"({"headless": {"width": 8.5, "height": 30}})", std::nullopt},
      {"negative", R"({"headless": {"width": -1, "height": 30}})", std::nullopt},
      {"larger than any frame", R"({"headless": {"width": 0, "height": 5000}})", std::nullopt},
      {"good", R"({"headless": {"width": 0, "height": 143}, "windowed": {"width": 8, "height": 30}})",
       WindowFrame{0, 143}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    EXPECT_EQ(load_window_frame(root / "profile", "headless"), c.headless);
  }
  fs::remove_all(root);
}

TEST(WindowFrame, SavingOneModeKeepsTheOthersAndMendsABrokenFile) {
  const fs::path root = scratch("studora-frame-save-test");
  fs::remove_all(root);
  fs::create_directories(root / "profile-2");
  save_window_frame(root / "profile-2", "windowed", {8, 30});
  save_window_frame(root / "profile-2", "headless", {0, 143});
  EXPECT_EQ(load_window_frame(root / "profile-2", "windowed"), (WindowFrame{8, 30}));
  EXPECT_EQ(load_window_frame(root / "profile-2", "headless"), (WindowFrame{0, 143}));
  // Each profile folder has its own.
  EXPECT_EQ(load_window_frame(root / "profile", "headless"), std::nullopt);

  std::ofstream(root / "profile-2.window.json") << "garbage";
  save_window_frame(root / "profile-2", "headless", {2, 40});
  EXPECT_EQ(load_window_frame(root / "profile-2", "headless"), (WindowFrame{2, 40}));
  EXPECT_FALSE(fs::exists(root / "profile-2.window.json.part"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace studora::shell

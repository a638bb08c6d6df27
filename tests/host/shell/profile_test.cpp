#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "shell/profile.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;

TEST(Profile, EachRunningLauncherGetsItsOwnStableFolder) {
  const fs::path root = fs::temp_directory_path() / "studora-profile-test" / "studora";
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

TEST(Profile, AFolderThatCannotBeMadeIsAnError) {
  auto claimed = claim_profile("/proc/studora-cannot-exist/studora");
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().message.find("cannot create the data folder"), std::string::npos);
}

}  // namespace
}  // namespace studora::shell

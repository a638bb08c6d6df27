/*
 * Claims a profile folder by trying numbered lock files in order and keeping the first lock it
 * gets, which the returned Profile then owns.
 */
#include "shell/profile.h"

#include <string>
#include <system_error>

namespace studora::shell {

Result<Profile> claim_profile(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // create_directories returns false for a folder that already exists, so the error code is
  // tested, not the result.
  if (ec) return fail("cannot create the data folder " + root.string() + ": " + ec.message());
  std::string last_error;
  for (int n = 1; n <= max_profiles; ++n) {
    const std::string name = n == 1 ? "profile" : "profile-" + std::to_string(n);
    // The lock file sits beside the folder, not in it: the browser owns the inside.
    auto lock = FileLock::try_lock(root / (name + ".lock"));
    // A lock that cannot be taken moves the search to the next number; only the latest message
    // survives for the final error.
    if (!lock) {
      last_error = lock.error().message;
      continue;
    }
    std::filesystem::create_directories(root / name, ec);
    if (ec) return fail("cannot create the profile folder " + (root / name).string() + ": " + ec.message());
    return Profile{root / name, std::move(*lock)};
  }
  return fail("every profile folder under " + root.string() + " is in use (" +
              std::to_string(max_profiles) + " launchers running?): " + last_error);
}

}  // namespace studora::shell

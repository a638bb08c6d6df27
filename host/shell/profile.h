// The browser profile of one launcher run: a stable folder under the user's data
// folder, so that the application origin's local storage survives restarts.
//
// A browser profile serves one browser at a time, and a second browser started on a
// folder in use hands its window to the first and leaves. So each launcher claims its
// folder with a lock first: the first launcher gets "profile", a second one started
// while it runs gets "profile-2", and so on; each of those is stable too.
#pragma once

#include <filesystem>
#include <memory>

#include "error.h"
#include "shell/host_env.h"

namespace studora::shell {

inline constexpr int max_profiles = 8;

struct Profile {
  std::filesystem::path folder;
  std::unique_ptr<FileLock> lock;  // held for the whole run
};

// Creates `root` when needed and claims the first free profile folder under it.
// Fails when every folder is in use or the folder cannot be made.
Result<Profile> claim_profile(const std::filesystem::path& root);

}  // namespace studora::shell

// The browser profile of one launcher run: a stable folder under the user's data
// folder, so that the application origin's local storage survives restarts.
//
// A browser profile serves one browser at a time, and a second browser started on a
// folder in use hands its window to the first and leaves. So each launcher claims its
// folder with a lock first: the first launcher gets "profile", a second one started
// while it runs gets "profile-2", and so on; each of those is stable too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error.h"
#include "platform/platform.h"
#include "shell/chromium/window_sizer.h"

namespace studora::shell {

inline constexpr int max_profiles = 8;

struct Profile {
  std::filesystem::path folder;
  std::unique_ptr<platform::FileLock> lock;  // held for the whole run
};

// Creates `root` when needed and claims the first free profile folder under it.
// Fails when every folder is in use or the folder cannot be made. With `wait_for_first`,
// "profile" held by another process is waited for that long before a later folder is
// taken: for a launcher that knows it is the user's only one, whose "profile" can then
// only be held by a launcher that is ending.
Result<Profile> claim_profile(const std::filesystem::path& root,
                              std::chrono::milliseconds wait_for_first = std::chrono::milliseconds(0));

// The frame around a window's page (WindowFrame), remembered beside the profile folder
// per display mode ("headless", "windowed"), so that a later start sizes its window
// right away instead of measuring first.

// The remembered frame, or nothing when none is stored, the file is unreadable or the
// values are not plausible.
std::optional<WindowFrame> load_window_frame(const std::filesystem::path& profile_folder, std::string_view mode);

// Stores the frame for `mode`, keeping the other modes'. A failure only loses the
// shortcut, so it is not reported.
void save_window_frame(const std::filesystem::path& profile_folder, std::string_view mode, WindowFrame frame);

}  // namespace studora::shell

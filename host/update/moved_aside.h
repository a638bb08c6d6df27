// What an update leaves beside the launcher. An installer cannot overwrite a launcher
// that is still running, so it renames that program to "<exe>.old-<n>" and writes
// the new one in its place; the launcher deletes such copies when it next starts.
#pragma once

#include <filesystem>

namespace studora::update {

// Deletes every "<file name of exe>.old-<anything>" in the folder of `exe`. A copy
// that still runs, or that cannot be deleted for another reason, is left for a later
// start; nothing is reported.
void remove_moved_aside_copies(const std::filesystem::path& exe);

// The same for the running launcher, when its path can be found.
void remove_moved_aside_copies_of_self();

}  // namespace studora::update

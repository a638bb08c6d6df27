// What differs per operating system in the updater: which platform keys this
// build looks for, and how an installer is started. launch_posix.cpp, launch_win32.cpp.
#pragma once

#include <string_view>

#include "error.h"
#include "update/installer_command.h"
#include "update/manifest.h"

namespace studora::update {

// This build's target with the given installer kind name. Windows builds are
// "windows"/"x86_64"; Linux builds look for "linux-x86_64-<kind>" then
// "linux-x86_64".
Target host_target(std::string_view kind);

// Starts the installer without waiting for it. On Windows through the shell's
// "open" verb with `parameters` and SW_SHOW; on POSIX as a detached process (its
// own session, not a child the launcher waits for) with `argv`, run by the shell
// when it is a script without an interpreter line. Returns once the installer has
// been started, or the reason it could not be.
Status start_installer(const InstallerCommand& command);

}  // namespace studora::update

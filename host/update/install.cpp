#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "log.h"
#include "platform/platform.h"
#include "update/launch.h"
#include "update/minisign.h"
#include "update/package.h"
#include "update/updater.h"

namespace studora::update {
namespace fs = std::filesystem;
namespace {

// Removes the update folder unless the installer was started from it: a failed
// attempt leaves nothing behind, a started installer keeps its files.
struct FolderGuard {
  fs::path folder;
  bool keep = false;
  ~FolderGuard() {
    if (keep) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

}  // namespace

Status install(const UpdaterSettings& settings, const Release& release, std::span<const std::uint8_t> package,
               const InstallHooks& hooks) {
  if (auto ok = verify_package(settings.pubkey, release.signature, package, release.version,
                               settings.require_signed_version);
      !ok) {
    return ok;
  }
  auto kind = identify_package(package);
  if (!kind) return std::unexpected(kind.error());

  const fs::path base = hooks.temp_dir.empty() ? platform::temp_dir() : hooks.temp_dir;
  const InstallSettings& s = release.install;
  auto folder = make_update_folder(base, s.product_name, release.version);
  if (!folder) return std::unexpected(folder.error());
  FolderGuard guard{*folder};

  fs::path installer;
  PackageKind installer_kind = *kind;
  if (*kind == PackageKind::zip) {
    if (auto ok = extract_zip(package, *folder, {.max_total_bytes = settings.max_package_bytes}); !ok) return ok;
    auto found = find_installer(*folder);
    if (!found) return std::unexpected(found.error());
    installer = found->path;
    installer_kind = found->kind;
    std::error_code ec;
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add, ec);
  } else {
    const char* suffix = *kind == PackageKind::nsis ? "-installer.exe" : "-installer.msi";
    installer = *folder / platform::path_from_utf8(s.product_name + "-" + release.version + suffix);
    if (auto ok = write_installer(installer, package); !ok) return ok;
  }

  if (hooks.exit_cleanup) hooks.exit_cleanup();

  InstallerCommand command;
  if (installer_kind == PackageKind::nsis) {
    command = nsis_command(platform::utf8_path(installer), s);
    // The installer would read a cut line and start the launcher with a cut link.
    const auto launcher = platform::module_path();
    if (auto ok = check_nsis_line_length(command, launcher ? *launcher : ""); !ok) return ok;
  } else {
    command = msi_command(platform::utf8_path(installer), s, platform::environment_variable("SYSTEMROOT"));
  }
  // The launcher's arguments may carry a play link with its login token: never
  // let it reach a log.
  log::debug("Executing updater " + command.program + " with parameters: " + mask_tokens(command.parameters));

  const Status started = hooks.start ? hooks.start(command) : start_installer(command);
  if (!started) return started;
  guard.keep = true;
  if (hooks.exit_process) {
    hooks.exit_process();
  } else {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace studora::update

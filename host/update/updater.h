// The updater: check the endpoints for a newer signed release, download and verify
// its package, install it. Operations keep no state between calls; each request
// makes its own HTTPS client. Diagnostics go to the sink-less log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "error.h"
#include "update/installer_command.h"
#include "update/manifest.h"
#include "update/release.h"
#include "update/transport.h"

namespace studora::update {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool require_signed_version = false;
  std::string current_version;
  Target target;
  InstallSettings install;  // product name, mode, installer and launcher arguments
  TransportOptions transport;
  // The most a package may hold, and the most its archive may unpack to.
  std::uint64_t max_package_bytes = config::default_max_package_bytes;
};

// The updater of this build from the configuration: the configured endpoints, key
// and install settings, the running version, this host's target with the
// installer kind of the executable's marker, and `launcher_args` (the process's
// arguments without the program path). Fails with "Updater does not have any
// endpoints set." when the list is empty.
Result<UpdaterSettings> make_updater(const config::Config& config, std::vector<std::string> launcher_args,
                                     TransportOptions transport);

// Same check on settings made by hand.
Status check_updater(const UpdaterSettings& settings);

// Asks the endpoints in order. Nothing when there is no strictly newer release.
Result<std::optional<Release>> check(const UpdaterSettings& settings);

// Called after each chunk with its length and the total length (Content-Length),
// if known; the finish callback once after the last chunk.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

// Downloads the release's package into memory and verifies it against the
// release's signature. Only a verified package is returned. A package larger than
// `settings.max_package_bytes`, by its length or by what arrives, fails with "the
// update package is larger than the limit of <n> bytes" as soon as that is known.
Result<std::vector<std::uint8_t>> download(const UpdaterSettings& settings, const Release& release,
                                           const ChunkCallback& on_chunk, const FinishCallback& on_finish);

// What install needs from its surroundings; each has a default for the real run.
struct InstallHooks {
  std::filesystem::path temp_dir;                        // default: the user's temporary folder
  std::function<void()> exit_cleanup;                    // the shell's clean-up, run before the start
  std::function<Status(const InstallerCommand&)> start;  // default: start_installer
  std::function<void()> exit_process;                    // default: end the process with status 0
};

// Verifies the package again, unpacks or writes the installer into a new private
// temporary folder and starts it, then ends the process through
// `hooks.exit_process`. An archive may unpack to no more than
// `settings.max_package_bytes`. Returns only with an error (or when exit_process
// returns, as a test's does); the folder is removed again unless the installer
// was started from it.
Status install(const UpdaterSettings& settings, const Release& release, std::span<const std::uint8_t> package,
               const InstallHooks& hooks);

// The User-Agent header of every updater request.
std::string user_agent(const UpdaterSettings& settings);

}  // namespace studora::update

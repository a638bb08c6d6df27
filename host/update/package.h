// What install does with a verified package before starting anything: tell its
// kind by its first bytes, make a private folder, unpack or write the installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error.h"

namespace studora::update {

enum class PackageKind { zip, nsis, msi };

// ZIP by its local-header, empty-archive, spanned or split signatures; "MZ" for an
// installer executable; the compound-file signature for an installer database.
// Anything else fails with "invalid updater binary format".
Result<PackageKind> identify_package(std::span<const std::uint8_t> package);

// Makes `<base>/<product>-<version>-updater-XXXXXX` (six random letters and
// digits), readable by the user only. Fails with "failed to create temporary
// directory".
Result<std::filesystem::path> make_update_folder(const std::filesystem::path& base, std::string_view product,
                                                 std::string_view version);

// What an archive package may unpack to. Only its installer is needed from it,
// and an installer is compressed already: it unpacks to about its archive's size.
struct ZipLimits {
  std::uint64_t max_entries = 256;
  std::uint64_t max_total_bytes = config::default_max_package_bytes;
};

// Why an archive entry's name is refused, as the rest of a sentence about it, or
// empty when the name is safe on every system. Names are read with both
// separators and as Windows reads them, since a package is made for Windows: an
// absolute name, a drive or stream name, a ".." component, a component ending in
// a dot or a blank (which Windows drops) and a device name ("nul.txt") are refused.
std::string unsafe_entry_name(std::string_view name);

// Unpacks a whole ZIP archive into `folder`. Every entry is checked before anything
// is written: an unsafe name or a symbolic link refuses the archive, so nothing can
// land outside `folder`; so do more entries or more bytes in all than `limits`
// allow, by what the archive states, and more bytes than the disk has room for.
// While unpacking, an entry that yields more than it stated, or a failed write,
// ends the extraction at once. What was written by then stays for the caller.
Status extract_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& folder,
                   const ZipLimits& limits = {});

// The installer in an unpacked folder: the first top-level entry, in name order,
// whose extension is "exe" (NSIS) or "msi" (MSI), compared case-sensitively.
// Fails with "binary for the current target not found in the archive".
struct FoundInstaller {
  std::filesystem::path path;
  PackageKind kind;
};
Result<FoundInstaller> find_installer(const std::filesystem::path& folder);

// Writes `bytes` to `path` (a new file), readable and executable by the user only.
Status write_installer(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace studora::update

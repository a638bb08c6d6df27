// The installer-kind marker: a 27-byte text in the executable's read-only data, a
// fixed 24-character prefix followed by a 3-letter kind code that the packaging step
// overwrites in place (tools/marker). This build carries "NSS".
#pragma once

#include <string_view>

namespace studora::config {

inline constexpr std::string_view installer_kind_prefix = "STUDORA-INSTALLER-KIND:=";  // 24 characters
inline constexpr std::size_t installer_kind_marker_size = 27;

// The 3-letter code as it stands in this executable's marker.
std::string_view installer_kind_code();

// "DEB" -> "deb", "RPM" -> "rpm", "APP" -> "appimage", "MSI" -> "msi",
// "NSS" -> "nsis", anything else -> "unknown".
std::string_view installer_kind_name(std::string_view code);

// installer_kind_name(installer_kind_code()).
std::string_view installer_kind();

}  // namespace studora::config

#include "config/installer_kind.h"

#include <string>

namespace studora::config {

namespace {

// The packaging step finds this text by its prefix and overwrites the last three
// bytes. `used` and the volatile reads below keep the compiler and the linker from
// folding it into another constant or dropping it.
[[gnu::used]] constinit volatile const char kMarker[installer_kind_marker_size + 1] = "STUDORA-INSTALLER-KIND:=NSS";

}  // namespace

std::string_view installer_kind_code() {
  static const std::string code = [] {
    std::string text(3, ' ');
    for (std::size_t i = 0; i < 3; ++i) text[i] = kMarker[installer_kind_prefix.size() + i];
    return text;
  }();
  return code;
}

std::string_view installer_kind_name(std::string_view code) {
  if (code == "DEB") return "deb";
  if (code == "RPM") return "rpm";
  if (code == "APP") return "appimage";
  if (code == "MSI") return "msi";
  if (code == "NSS") return "nsis";
  return "unknown";
}

std::string_view installer_kind() { return installer_kind_name(installer_kind_code()); }

}  // namespace studora::config

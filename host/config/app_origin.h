// The application origin, on its own so that code built without the rest of the
// configuration (the content protocol) can name it.
#pragma once

#include <string_view>

namespace studora::config {

// Every page is served from this origin (scheme and host, no trailing slash).
inline constexpr std::string_view app_origin = "http://studora.localhost";

}  // namespace studora::config

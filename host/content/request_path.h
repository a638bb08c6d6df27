// From a request URL of the application origin to the path it asks for, and from that
// path to an asset key.
#pragma once

#include <string>
#include <string_view>

#include "config/app_origin.h"

namespace studora::content {

using config::app_origin;

// The requested path of `url`: cut at the first "?" or "#", the origin taken off (a URL of
// another origin gives the empty path), one trailing "/" removed, percent-decoded with bad
// UTF-8 replaced by U+FFFD; then the empty path becomes "index.html" and one leading "/"
// is removed.
std::string request_path(std::string_view url);

// The asset key of `path`, read as a Windows path under a root: "/" and "\" both separate,
// empty and "." components are dropped, ".." is kept as it is, "/" precedes each component;
// no components give "/".
std::string asset_key(std::string_view path);

// Percent-decodes `text` ("%" and two hexadecimal digits; any other "%" stays as it is) and
// replaces each maximal ill-formed UTF-8 subsequence of the result with U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace studora::content

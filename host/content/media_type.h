// The media type that the application protocol labels an answer with.
#pragma once

#include <string_view>

namespace studora::content {

// The media type of a file by its leading bytes, or the empty view when no signature is
// known. Plain text (a byte-order mark) counts as no signature.
std::string_view sniff(std::string_view bytes);

// The media type for the requested path `path` (not the candidate that answered) and the
// bytes found: a fixed table of extensions first, then the bytes' signature, then a few
// extension fallbacks, else "text/html". The extension is the text after the last "." of
// the whole path, or the whole path when it has none, in ASCII lower case.
std::string_view media_type(std::string_view path, std::string_view bytes);

}  // namespace studora::content

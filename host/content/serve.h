// The application protocol: answers a request of a launcher window from a content bundle.
#pragma once

#include <string_view>

#include "content/bundle.h"
#include "content/response.h"

namespace studora::content {

// The answer to a request for `url` from `bundle`, whatever the method. Tries the requested
// path P, then P + ".html", P + "/index.html" and "index.html" (each fallback noted at debug
// level); the first entry found is answered with status 200, else status 500 with the text
// "asset not found: " + P. Pure and lock-free: safe to call from any number of threads.
Response serve(const Bundle& bundle, std::string_view url);

// The same over the launcher's compiled-in bundle; defined by the studora_bundle library.
Response serve(std::string_view url);

}  // namespace studora::content

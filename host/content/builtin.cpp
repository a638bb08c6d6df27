// The application protocol over the launcher's own bundle.
#include "bundles/studora_bundle.h"
#include "content/serve.h"

namespace studora::content {

Response serve(std::string_view url) { return serve(bundles::studora_bundle(), url); }

}  // namespace studora::content

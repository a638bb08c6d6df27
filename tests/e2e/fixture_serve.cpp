// The application protocol of the test launcher: the fixture pages instead of the game's.
#include "bundles/studora_fixture_bundle.h"
#include "content/serve.h"

namespace studora::content {

Response serve(std::string_view url) { return serve(bundles::studora_fixture_bundle(), url); }

}  // namespace studora::content

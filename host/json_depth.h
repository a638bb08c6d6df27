// Untrusted JSON texts are checked for their nesting before a value is built from
// them: the JSON library reads without recursion, but copying, comparing and writing
// a value recurse once per level, so a value nested deep enough exhausts the stack.
#pragma once

#include <string_view>

namespace studora {

// True when `text` holds an array or object nested deeper than `max_depth` levels
// (the outermost one is level 1). Reads without recursion and builds nothing; a
// text that is not JSON is judged as far as it reads.
bool json_nested_deeper_than(std::string_view text, int max_depth);

}  // namespace studora

#include "update/moved_aside.h"

#include "platform/platform.h"
#include "platform/text.h"

namespace studora::update {
namespace fs = std::filesystem;

void remove_moved_aside_copies(const fs::path& exe) {
  // Compared as the system's own text, never through a narrow string: the folder
  // may hold any letter.
  const fs::path::string_type prefix = exe.filename().native() + fs::path(".old-").native();
  std::error_code ec;
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path::string_type name = it->path().filename().native();
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

void remove_moved_aside_copies_of_self() {
  const auto exe = platform::module_path();
  if (!exe) return;
  remove_moved_aside_copies(platform::path_from_utf8(*exe));
}

}  // namespace studora::update

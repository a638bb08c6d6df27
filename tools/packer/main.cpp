// The packer: studora-packer --name <identifier> <content folder> <output folder>
// writes <output folder>/<identifier>.cpp and <output folder>/bundles/<identifier>.h,
// leaving a file untouched when its text has not changed.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "pack.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace studora;

namespace {

// Takes ASCII letters, digits and underscores with no leading digit, and refuses an empty name.
// The name also becomes a file name in main, so no path separator or dot can get through.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Compares the whole old text with the new one and returns success without writing when they
// match, so the file keeps its timestamp and dependents need no rebuild.
Status write_if_changed(const fs::path& path, const std::string& text) {
  {
    // The enclosing block closes this reader before the file is replaced; Windows can refuse to
    // replace a file that is still open.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return {};
    }
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return platform::write_file_atomically(path, text);
}

int usage() {
  std::fputs("usage: studora-packer --name <identifier> <content folder> <output folder>\n", stderr);
  return 2;
}

}  // namespace

// Exits with 2 for a bad command line and 1 when reading, generating or writing fails.
int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--name") return usage();
  const std::string name = argv[2];
  if (!is_identifier(name)) {
    std::fprintf(stderr, "studora-packer: the name must be a C++ identifier: %s\n", name.c_str());
    return 2;
  }
  // A result of 1 means the library was already initialised, so only a negative one counts as
  // failure.
  if (sodium_init() < 0) {
    std::fputs("studora-packer: libsodium could not start\n", stderr);
    return 1;
  }

  auto files = packer::read_folder(argv[3]);
  if (!files) {
    std::fprintf(stderr, "studora-packer: %s\n", files.error().message.c_str());
    return 1;
  }
  auto generated = packer::generate(name, *files);
  if (!generated) {
    std::fprintf(stderr, "studora-packer: %s\n", generated.error().message.c_str());
    return 1;
  }
  const fs::path out = argv[4];
  // The pairs point into `generated`, which must outlive the loop. If the header fails, the source
  // already written stays.
  for (const auto& [path, text] : {std::pair{out / (name + ".cpp"), &generated->source},
                                   std::pair{out / "bundles" / (name + ".h"), &generated->header}}) {
    if (auto written = write_if_changed(path, *text); !written) {
      std::fprintf(stderr, "studora-packer: %s\n", written.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

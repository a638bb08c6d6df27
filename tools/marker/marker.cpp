// Sets the installer-kind code in a built launcher executable, in place:
//   studora-marker <executable> <DEB|RPM|APP|MSI|NSS>
// The packaging step runs it after the build. The marker is found by its fixed
// prefix; exactly one marker must be present, or nothing is written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/installer_kind.h"

namespace {

bool is_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }

// Offsets of the kind codes: the prefix, three capital letters and the text's end.
std::vector<std::size_t> find_markers(const std::string& data) {
  using studora::config::installer_kind_prefix;
  std::vector<std::size_t> found;
  for (std::size_t at = data.find(installer_kind_prefix); at != std::string::npos;
       at = data.find(installer_kind_prefix, at + 1)) {
    const std::size_t code = at + installer_kind_prefix.size();
    if (code + 4 <= data.size() && is_upper(data[code]) && is_upper(data[code + 1]) && is_upper(data[code + 2]) &&
        data[code + 3] == '\0') {
      found.push_back(code);
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: studora-marker <executable> <DEB|RPM|APP|MSI|NSS>\n";
    return 2;
  }
  const std::string path = argv[1];
  const std::string_view code = argv[2];
  if (code.size() != 3 || studora::config::installer_kind_name(code) == "unknown") {
    std::cerr << "studora-marker: unknown installer kind \"" << code << "\"\n";
    return 2;
  }

  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    std::cerr << "studora-marker: cannot open " << path << "\n";
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(file)), {});
  const std::vector<std::size_t> markers = find_markers(data);
  if (markers.size() != 1) {
    std::cerr << "studora-marker: " << path << " holds " << markers.size()
              << " installer-kind markers, expected exactly one\n";
    return 1;
  }
  file.clear();
  file.seekp(static_cast<std::streamoff>(markers[0]));
  file.write(code.data(), 3);
  file.flush();
  if (!file) {
    std::cerr << "studora-marker: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

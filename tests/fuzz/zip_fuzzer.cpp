// Fuzz target for the unpacking of an archive package: the entry checks and the
// extraction into a folder, with small limits.
//
// An input that begins with "PK" is the archive itself. Any other input lists entries,
// one a line, "name" or "name<TAB>content", which are made into an archive (a name
// that begins with "@" is marked as a symbolic link, without the "@").
//
// Whatever the input, after the extraction: nothing exists beside the folder; the
// folder holds no symbolic link, no more files than the entry limit and no more bytes
// than the size limit; and every name in it means the same on Windows, which drops
// trailing dots and blanks, so that none of them reaches a parent folder there.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/package.h"

namespace {

namespace fs = std::filesystem;
using namespace studora::update;

constexpr ZipLimits limits{.max_entries = 16, .max_total_bytes = 64 * 1024};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "zip fuzzer: %s\n", what);
  std::abort();
}

// A folder of this process for the extractions, removed at exit.
struct Workspace {
  fs::path base;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "studora-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) check(false, "no temporary folder");
    base = pattern;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// The archive made from a list of entries, in memory.
std::vector<std::uint8_t> make_archive(std::string_view list) {
  std::vector<std::uint8_t> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (zip == nullptr) {
    if (buffer != nullptr) zip_source_free(buffer);
    return out;
  }
  zip_source_keep(buffer);
  std::vector<std::string> contents;  // kept alive until the archive is written
  contents.reserve(list.size() + 1);
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    const std::size_t tab = line.find('\t');
    std::string name(line.substr(0, tab));
    contents.emplace_back(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    const bool link = name.starts_with('@');
    if (link) name.erase(0, 1);
    if (name.empty()) continue;
    zip_int64_t index = -1;
    if (name.ends_with('/')) {
      index = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else if (zip_source_t* src = zip_source_buffer(zip, contents.back().data(), contents.back().size(), 0)) {
      index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    }
    if (index >= 0 && link) {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    zip_source_free(buffer);
    return out;
  }
  if (zip_source_open(buffer) == 0) {
    std::uint8_t chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
      out.insert(out.end(), chunk, chunk + n);
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

// True when Windows reads `relative` as a path inside the folder: each component,
// with its trailing dots and blanks dropped, is neither empty, ".", nor "..".
bool stays_inside_on_windows(const std::string& relative) {
  std::string_view rest = relative;
  while (true) {
    const std::size_t sep = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, sep);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (part.empty() || part == "..") return false;
    if (sep == std::string_view::npos) return true;
    rest.remove_prefix(sep + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> archive =
      input.starts_with("PK") ? std::vector<std::uint8_t>(data, data + size) : make_archive(input);

  const fs::path folder = workspace.base / "update";
  fs::create_directory(folder);
  (void)extract_zip(archive, folder, limits);

  std::error_code ec;
  check(std::distance(fs::directory_iterator(workspace.base, ec), fs::directory_iterator()) == 1,
        "something was written beside the folder");
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(!it->is_symlink(ec), "a symbolic link was written");
    const std::string relative = fs::relative(it->path(), folder, ec).generic_string();
    check(stays_inside_on_windows(relative), "a name leaves the folder on Windows");
    if (it->is_regular_file(ec)) {
      ++files;
      bytes += it->file_size(ec);
    }
  }
  check(files <= limits.max_entries, "more files than the entry limit");
  check(bytes <= limits.max_total_bytes, "more bytes than the size limit");
  fs::remove_all(folder, ec);
  return 0;
}

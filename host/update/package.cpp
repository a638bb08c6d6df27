#include "update/package.h"

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace studora::update {
namespace fs = std::filesystem;
namespace {

bool starts_with(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// A name component that must never appear in an archive entry or a folder name.
bool unsafe_component(std::string_view part) { return part == ".." || part == "."; }

// Why an archive entry's name is refused, or empty when it is safe. Names are
// checked with both separators, as Windows reads them.
std::string unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '/' || name.front() == '\\') return "an absolute path";
  if (name.find(':') != std::string_view::npos) return "a drive or stream name";
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    if (part == "..") return "a \"..\" component";
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return {};
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // Unix mode bits live in the upper half; S_IFLNK is 0120000 within S_IFMT 0170000.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

Result<PackageKind> identify_package(std::span<const std::uint8_t> p) {
  if (starts_with(p, {0x50, 0x4B, 0x03, 0x04}) || starts_with(p, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(p, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with(p, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PackageKind::zip;
  }
  if (starts_with(p, {'M', 'Z'})) return PackageKind::nsis;
  if (starts_with(p, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::msi;
  return fail("invalid updater binary format");
}

Result<fs::path> make_update_folder(const fs::path& base, std::string_view product, std::string_view version) {
  // The name parts come from the configuration and the release; neither may
  // reach outside the temporary folder.
  for (std::string_view part : {product, version}) {
    if (part.find_first_of("/\\:") != std::string_view::npos || unsafe_component(part)) {
      return fail("failed to create temporary directory");
    }
  }
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (sodium_init() < 0) return fail("failed to create temporary directory");
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(product) + "-" + std::string(version) + "-updater-";
    for (int i = 0; i < 6; ++i) name += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    const fs::path folder = base / name;
    std::error_code ec;
    if (fs::create_directory(folder, ec)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        fs::remove(folder, ec);
        return fail("failed to create temporary directory");
      }
      return folder;
    }
    if (ec) return fail("failed to create temporary directory");  // not merely "exists"
  }
  return fail("failed to create temporary directory");
}

Status extract_zip(std::span<const std::uint8_t> bytes, const fs::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return fail(zip_error_text(&error));
  zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    zip_source_free(source);
    return fail(zip_error_text(&error));
  }
  zip_error_fini(&error);
  Archive archive(raw, zip_discard);

  const zip_int64_t count = zip_get_num_entries(raw, 0);
  // First pass: refuse the whole archive before anything is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail(zip_strerror(raw));
    if (std::string why = unsafe_entry_name(name); !why.empty()) {
      return fail("the archive entry \"" + std::string(name) + "\" has " + why + " and would land outside the folder");
    }
    if (is_symlink_entry(raw, static_cast<zip_uint64_t>(i))) {
      return fail("the archive entry \"" + std::string(name) + "\" is a symbolic link");
    }
  }

  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(raw, index, ZIP_FL_ENC_GUESS);
    std::ranges::replace(name, '\\', '/');
    const fs::path target = folder / path_from_utf8(name).relative_path();
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(target, ec);
      if (ec) return fail("failed to extract \"" + name + "\": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("failed to extract \"" + name + "\": " + ec.message());
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(raw, index, 0), zip_fclose);
    if (!file) return fail("failed to extract \"" + name + "\": " + zip_strerror(raw));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail("failed to extract \"" + name + "\": cannot write the file");
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("failed to extract \"" + name + "\": " + zip_file_strerror(file.get()));
      if (n == 0) break;
      out.write(buffer.data(), n);
    }
    if (!out.flush()) return fail("failed to extract \"" + name + "\": cannot write the file");
  }
  return {};
}

Result<FoundInstaller> find_installer(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  std::ranges::sort(entries);
  for (const fs::path& entry : entries) {
    const fs::path ext = entry.extension();
    if (ext == fs::path(".exe")) return FoundInstaller{entry, PackageKind::nsis};
    if (ext == fs::path(".msi")) return FoundInstaller{entry, PackageKind::msi};
  }
  return fail("binary for the current target not found in the archive");
}

std::string utf8_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

Status write_installer(const fs::path& path, std::span<const std::uint8_t> bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("failed to write the installer " + utf8_path(path));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail("failed to write the installer " + utf8_path(path));
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("failed to write the installer " + utf8_path(path) + ": " + ec.message());
  return {};
}

}  // namespace studora::update

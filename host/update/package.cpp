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

#include "platform/text.h"

namespace studora::update {
namespace fs = std::filesystem;
namespace {

// The size test comes first because std::equal reads as many bytes from `data` as the prefix has.
bool starts_with(std::span<const std::uint8_t> data, std::initializer_list<std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// A name component that must never appear in an archive entry or a folder name.
bool unsafe_component(std::string_view part) { return part == ".." || part == "."; }

// Windows drops trailing dots and blanks when it opens a path, so "a.exe." would land on "a.exe".
// An empty part passes, which lets a folder entry such as "dir/" through.
bool ends_in_dot_or_blank(std::string_view part) {
  return !part.empty() && (part.back() == '.' || part.back() == ' ');
}

// Windows opens a device instead of a file for these names in any folder, whatever
// their case or extension and with blanks before the extension: "nul.txt",
// "Com1 .log". The superscript digits are UTF-8.
bool names_device(std::string_view part) {
  // Only the text before the first dot counts: "Com1 .log" becomes "Com1 ", then "Com1", and
  // matches after lowering. "com10" passes because its number has two digits, and "com" because it
  // has none.
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower(base);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (lower == device) return true;
  }
  if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
  const std::string_view number = std::string_view(lower).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Only entries marked as made on Unix carry mode bits in the upper half, so for other systems that
// half is not interpreted.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // Unix mode bits live in the upper half; S_IFLNK is 0120000 within S_IFMT 0170000.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The text belongs to the error object, so it is copied before the object is released. The error
// must not be used after this call.
std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

Result<PackageKind> identify_package(std::span<const std::uint8_t> p) {
  // A prefix longer than the data does not match, so an empty or truncated download ends in the
  // failure below.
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
    const fs::path folder = base / platform::path_from_utf8(name);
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

// Returns the reason for refusing a name, or an empty string if it is acceptable. The Windows
// rules apply on each system, so an archive is judged the same way everywhere.
std::string unsafe_entry_name(std::string_view name) {
  if (name.empty()) return "has an empty name";
  if (name.front() == '/' || name.front() == '\\') return "has an absolute path and would land outside the folder";
  if (name.find(':') != std::string_view::npos) {
    return "has a drive or stream name and would land outside the folder";
  }
  std::string_view rest = name;
  while (true) {
    // Both slashes separate parts, matching extract_zip, which turns backslashes into slashes.
    // "a\..\b" is therefore refused at its second part.
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    if (part == "..") return "has a \"..\" component and would land outside the folder";
    if (ends_in_dot_or_blank(part)) return "has a component ending in a dot or a blank";
    if (names_device(part)) return "names a Windows device";
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return {};
}

Status extract_zip(std::span<const std::uint8_t> bytes, const fs::path& folder, const ZipLimits& limits) {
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
  if (count < 0) return fail(zip_strerror(raw));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return fail("the archive has more than " + std::to_string(limits.max_entries) + " entries");
  }
  // First pass: refuse the whole archive before anything is written. Sizes are
  // what the archive states; the second pass holds every entry to its own.
  struct Planned {
    std::string name;
    std::uint64_t size;
  };
  std::vector<Planned> plan;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(raw, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail(zip_strerror(raw));
    if (std::string why = unsafe_entry_name(name); !why.empty()) {
      return fail("the archive entry \"" + std::string(name) + "\" " + why);
    }
    if (is_symlink_entry(raw, index)) {
      return fail("the archive entry \"" + std::string(name) + "\" is a symbolic link");
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(raw, index, 0, &stat) != 0) return fail(zip_strerror(raw));
    if ((stat.valid & ZIP_STAT_SIZE) == 0)
      return fail("the archive entry \"" + std::string(name) + "\" has no size");
    if (stat.size > limits.max_total_bytes - total) {
      return fail("the archive unpacks to more than the limit of " + std::to_string(limits.max_total_bytes) +
                  " bytes");
    }
    total += stat.size;
    plan.push_back({name, stat.size});
  }
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (!ec && total > space.available) {
    return fail("not enough free space to unpack the update: it needs " + std::to_string(total) + " bytes");
  }

  std::vector<char> buffer(64 * 1024);
  for (std::size_t index = 0; index < plan.size(); ++index) {
    std::string name = plan[index].name;
    std::ranges::replace(name, '\\', '/');
    const fs::path target = folder / platform::path_from_utf8(name).relative_path();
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
    // A full disk shows as the first failed write: stop there, not after
    // decompressing the rest for nothing.
    std::uint64_t left = plan[index].size;
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("failed to extract \"" + name + "\": " + zip_file_strerror(file.get()));
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > left) {
        return fail("failed to extract \"" + name + "\": it unpacks to more than its stated size");
      }
      left -= static_cast<std::uint64_t>(n);
      if (!out.write(buffer.data(), n)) return fail("failed to extract \"" + name + "\": cannot write the file");
    }
    if (!out.flush()) return fail("failed to extract \"" + name + "\": cannot write the file");
  }
  return {};
}

// Looks only at the folder's top level, and the comparison of extensions is case-sensitive. A
// folder that can't be opened gives an empty list and the same failure as one without an
// installer.
Result<FoundInstaller> find_installer(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  // Directory order is unspecified; sorting makes the choice repeatable. With "a.msi" and "b.exe"
  // present, the MSI is taken because its name comes first.
  std::ranges::sort(entries);
  for (const fs::path& entry : entries) {
    const fs::path ext = entry.extension();
    if (ext == fs::path(".exe")) return FoundInstaller{entry, PackageKind::nsis};
    if (ext == fs::path(".msi")) return FoundInstaller{entry, PackageKind::msi};
  }
  return fail("binary for the current target not found in the archive");
}

Status write_installer(const fs::path& path, std::span<const std::uint8_t> bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("failed to write the installer " + platform::utf8_path(path));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail("failed to write the installer " + platform::utf8_path(path));
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("failed to write the installer " + platform::utf8_path(path) + ": " + ec.message());
  return {};
}

}  // namespace studora::update

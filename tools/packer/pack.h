// Turns a content folder into the C++ source of a content bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace studora::packer {

// The seed of the search for the hash key K; fixed so that builds are reproducible.
inline constexpr std::uint64_t default_seed = 0x5374756430726121ULL;

struct File {
  std::string key;    // "/" + the path inside the folder, "/"-separated
  std::string bytes;  // the file's contents
};

// Every regular file under `folder`, sorted by key bytes. Fails when the folder cannot be
// read or a file name holds a "\" (the application protocol splits paths there, so such a
// file could never be served).
Result<std::vector<File>> read_folder(const std::filesystem::path& folder);

// One complete brotli stream of `bytes`: quality 11, window 22 bits.
Result<std::string> compress(std::string_view bytes);

// "'sha256-" + Base64 of the SHA-256 of `bytes` + "'".
std::string script_digest(std::string_view bytes);

// True for files whose digest goes into the script digest list (".js" and ".mjs").
bool is_script(std::string_view key);

struct Generated {
  std::string source;  // <name>.cpp
  std::string header;  // bundles/<name>.h
};

// The source and header that define `const content::Bundle& content::bundles::<name>()`.
// `name` must be a C++ identifier.
Result<Generated> generate(std::string_view name, const std::vector<File>& files,
                           std::uint64_t seed = default_seed);

}  // namespace studora::packer

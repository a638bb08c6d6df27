// The content bundle: the compressed files that the launcher carries, found through a
// perfect-hash table. A bundle is immutable static data made by the packer at build time,
// so any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace studora::content {

// One file: its asset key ("/" + the path inside the content folder, "/"-separated)
// and one complete brotli stream of its bytes.
struct Entry {
  std::string_view key;
  std::string_view data;
};

struct DisplacementPair {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The digests of the inline scripts of one page, as "'sha256-...'" texts.
struct PageDigests {
  std::string_view key;
  std::span<const std::string_view> digests;
};

struct Bundle {
  std::span<const Entry> entries;                    // in the order that the table assigns
  std::uint64_t hash_key = 0;                        // K, the second SipHash key (the first is 0)
  std::span<const DisplacementPair> pairs;           // empty for an empty bundle
  std::span<const std::string_view> script_digests;  // "'sha256-...'" of every script, sorted
  std::span<const PageDigests> inline_script_digests;
};

// The slot that the table gives to `key` (before any key comparison); `pairs` must not be
// empty and `entry_count` must be positive. Shared by the lookup and the packer.
std::size_t slot_of(std::uint64_t hash_key, std::span<const DisplacementPair> pairs, std::size_t entry_count,
                    std::string_view key);

// The entry whose key equals `key` byte for byte, or null.
const Entry* find_entry(const Bundle& bundle, std::string_view key);

// The decompressed bytes of the entry stored under `key`; nothing when there is no such
// entry or its stream does not decompress. Decompresses anew on every call.
std::optional<std::string> lookup(const Bundle& bundle, std::string_view key);

}  // namespace studora::content

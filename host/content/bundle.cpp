/*
 * Finds a file in a bundle with one hash and one key comparison, then unpacks its brotli stream
 * into a new string. The slot computation must stay identical for packer and reader, or stored
 * keys are no longer found.
 */
#include "content/bundle.h"

#include "content/decompress.h"
#include "content/siphash.h"

namespace studora::content {

std::size_t slot_of(std::uint64_t hash_key, std::span<const DisplacementPair> pairs, std::size_t entry_count,
                    std::string_view key) {
  const Hash128 h = siphash13_128(0, hash_key, key);
  const auto g = static_cast<std::uint32_t>(h.h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.h1);
  const auto f2 = static_cast<std::uint32_t>(h.h2);
  const DisplacementPair& d = pairs[g % pairs.size()];
  // Unsigned 32-bit arithmetic wraps, as the table requires.
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;
  return mixed % entry_count;
}

const Entry* find_entry(const Bundle& bundle, std::string_view key) {
  // Also keeps the two remainders in slot_of from dividing by zero.
  if (bundle.pairs.empty() || bundle.entries.empty()) return nullptr;
  const Entry& entry = bundle.entries[slot_of(bundle.hash_key, bundle.pairs, bundle.entries.size(), key)];
  // An unknown key also lands on some slot, so only this comparison tells a hit.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> lookup(const Bundle& bundle, std::string_view key) {
  const Entry* entry = find_entry(bundle, key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->data);
}

}  // namespace studora::content

// Builds the perfect-hash table of the content bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "content/bundle.h"
#include "error.h"

namespace studora::packer {

struct Table {
  std::uint64_t hash_key = 0;                    // K
  std::vector<content::DisplacementPair> pairs;  // one per up to five keys
  std::vector<std::size_t> order;                // order[slot] = index of the key in that slot
};

// The number of displacement pairs for `key_count` keys: one per up to five keys.
std::size_t pair_count(std::size_t key_count);

// A table in which every key of `keys` has a slot of its own, K taken from a search seeded
// with `seed`, so that the same keys always give the same table. Fails on duplicate keys.
Result<Table> build_table(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace studora::packer

/*
 * Builds a perfect hash in which n keys fill exactly n slots. Each key is hashed once per attempt;
 * one part of the hash picks a bucket of about five keys, and the other two are combined with that
 * bucket's displacement pair to give the slot. A search finds a pair for each bucket in turn, and
 * when one bucket has none, the whole attempt is dropped and a new hash key is drawn.
 */
#include "table.h"

#include <algorithm>
#include <numeric>

#include "content/siphash.h"

namespace studora::packer {
namespace {

constexpr std::size_t keys_per_pair = 5;
constexpr int max_attempts = 1000;

// Advances `state` in place, so each attempt gets a new hash key, while the same seed repeats the
// same sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct KeyHash {
  std::uint32_t g, f1, f2;
};

// With n = 7, f1 = 10, f2 = 4 and the pair (2, 3), the sum is 3 + 20 + 4 = 27, which gives slot 6.
std::uint32_t slot(const KeyHash& h, const content::DisplacementPair& d, std::size_t n) {
  return static_cast<std::uint32_t>((d.d2 + h.f1 * d.d1 + h.f2) % n);
}

// Tries to place every key with the hash key K; false when some bucket finds no pair.
bool try_build(std::span<const std::string> keys, std::uint64_t hash_key, Table& table) {
  const std::size_t n = keys.size();
  const std::size_t buckets = pair_count(n);

  std::vector<KeyHash> hashes(n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    const content::Hash128 h = content::siphash13_128(0, hash_key, keys[i]);
    hashes[i] = {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                 static_cast<std::uint32_t>(h.h2)};
    members[hashes[i].g % buckets].push_back(i);
  }

  // Largest buckets first, while the table is still empty enough to place them.
  std::vector<std::size_t> bucket_order(buckets);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Stable, so buckets of equal size keep their index order and the table is reproducible.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  constexpr std::size_t empty = static_cast<std::size_t>(-1);
  std::vector<std::size_t> owner(n, empty);
  // Marks the slots taken by the current try, so a failed try is undone for free.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> chosen;

  // Clears pairs left by a failed attempt; empty buckets keep this default pair.
  table.pairs.assign(buckets, {});
  for (std::size_t b : bucket_order) {
    const auto& keys_in_bucket = members[b];
    if (keys_in_bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        const content::DisplacementPair d{d1, d2};
        ++generation;
        chosen.clear();
        bool fits = true;
        for (std::size_t k : keys_in_bucket) {
          const std::uint32_t s = slot(hashes[k], d, n);
          // Taken by an earlier bucket, or by another key of this one under the same pair.
          if (owner[s] != empty || tried[s] == generation) {
            fits = false;
            break;
          }
          tried[s] = generation;
          chosen.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < keys_in_bucket.size(); ++j) owner[chosen[j]] = keys_in_bucket[j];
        table.pairs[b] = d;
        placed = true;
      }
    }
    if (!placed) return false;
  }
  table.hash_key = hash_key;
  // Every key now has its own slot among n, so no `empty` entry is left.
  table.order = std::move(owner);
  return true;
}

}  // namespace

// Rounds up: 11 keys give 15 / 5 = 3 pairs.
std::size_t pair_count(std::size_t key_count) { return (key_count + keys_per_pair - 1) / keys_per_pair; }

Result<Table> build_table(std::span<const std::string> keys, std::uint64_t seed) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  // Equal keys hash alike under any hash key, so no attempt could ever separate them.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return fail("duplicate asset key: " + std::string(*std::adjacent_find(sorted.begin(), sorted.end())));
  }

  Table table;
  if (keys.empty()) return table;
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (try_build(keys, splitmix64(state), table)) return table;
  }
  return fail("no perfect-hash table found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace studora::packer

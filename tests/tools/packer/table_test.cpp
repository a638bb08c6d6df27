// The perfect-hash table: every key on its own slot, absent keys miss, and the same keys
// always give the same table.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "content/bundle.h"
#include "table.h"

namespace studora::packer {
namespace {

std::vector<std::string> random_keys(std::size_t count, std::mt19937& random) {
  std::set<std::string> keys;
  std::uniform_int_distribution<int> length(0, 24), byte(0, 255);
  while (keys.size() < count) {
    std::string key = "/";
    for (int i = length(random); i > 0; --i) key.push_back(static_cast<char>(byte(random)));
    keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

// A bundle over `keys` laid out as the table says; entries carry no data.
struct TestBundle {
  std::vector<content::Entry> entries;
  Table table;
  content::Bundle bundle() const { return {entries, table.hash_key, table.pairs, {}, {}}; }
};

TestBundle make_bundle(const std::vector<std::string>& keys, const Table& table) {
  TestBundle b{{}, table};
  for (std::size_t index : table.order) b.entries.push_back({keys[index], {}});
  return b;
}

TEST(Table, PairCountIsOnePerUpToFiveKeys) {
  struct Case {
    std::size_t keys, pairs;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{5, 1}, Case{6, 2}, Case{10, 2}, Case{11, 3}, Case{1000, 200}}) {
    EXPECT_EQ(pair_count(c.keys), c.pairs) << c.keys << " keys";
  }
}

TEST(Table, EmptyKeySetHasNoPairsAndFindsNothing) {
  auto table = build_table({}, 1);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->pairs.empty());
  const content::Bundle empty{};
  EXPECT_EQ(content::find_entry(empty, "/index.html"), nullptr);
  EXPECT_EQ(content::lookup(empty, "/"), std::nullopt);
}

TEST(Table, EveryKeyOnItsOwnSlotAndAbsentKeysMiss) {
  std::mt19937 random(2026);
  for (std::size_t count : {1, 2, 3, 5, 6, 11, 17, 64, 250, 1000}) {
    for (int round = 0; round < 5; ++round) {
      const auto keys = random_keys(count, random);
      auto table = build_table(keys, random());
      ASSERT_TRUE(table) << table.error().message;
      ASSERT_EQ(table->pairs.size(), pair_count(count));
      ASSERT_EQ(table->order.size(), count);

      const TestBundle b = make_bundle(keys, *table);
      const content::Bundle bundle = b.bundle();
      std::set<std::size_t> slots;
      for (const std::string& key : keys) {
        const content::Entry* found = content::find_entry(bundle, key);
        ASSERT_NE(found, nullptr) << count << " keys";
        EXPECT_EQ(found->key, key);
        slots.insert(content::slot_of(table->hash_key, table->pairs, count, key));
      }
      EXPECT_EQ(slots.size(), count);

      const std::set<std::string> present(keys.begin(), keys.end());
      for (const std::string& other : random_keys(50, random)) {
        if (present.count(other)) continue;
        EXPECT_EQ(content::find_entry(bundle, other), nullptr);
      }
      // Near misses: a key cut short or grown by one byte.
      for (const std::string& key : keys) {
        if (key.size() > 1 && !present.count(key.substr(0, key.size() - 1))) {
          EXPECT_EQ(content::find_entry(bundle, key.substr(0, key.size() - 1)), nullptr);
        }
        if (!present.count(key + "x")) {
          EXPECT_EQ(content::find_entry(bundle, key + "x"), nullptr);
        }
      }
    }
  }
}

TEST(Table, SameKeysAndSeedGiveTheSameTable) {
  std::mt19937 random(99);
  const auto keys = random_keys(40, random);
  auto a = build_table(keys, 1234);
  auto b = build_table(keys, 1234);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->order, b->order);
  ASSERT_EQ(a->pairs.size(), b->pairs.size());
  for (std::size_t i = 0; i < a->pairs.size(); ++i) {
    EXPECT_EQ(a->pairs[i].d1, b->pairs[i].d1);
    EXPECT_EQ(a->pairs[i].d2, b->pairs[i].d2);
  }
}

TEST(Table, DuplicateKeysAreRefused) {
  const std::vector<std::string> keys{"/a", "/b", "/a"};
  auto table = build_table(keys, 1);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "duplicate asset key: /a");
}

}  // namespace
}  // namespace studora::packer

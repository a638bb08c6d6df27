// SipHash with the 128-bit output, checked against two implementations that share no code
// with ours: libsodium's SipHash-2-4-128, and a BigInt version in Node for SipHash-1-3.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "content/siphash.h"

namespace studora::content {
namespace {

// Reads eight bytes with the least significant first, whatever the byte order of the host: 01 02
// followed by zeros gives 0x0201. SipHash defines its key and output words this way.
std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The reference writes "-" for an empty message, because a field read with >> can't be empty.
// Otherwise two digits make one byte, so "4a4b" gives "JK".
std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// SipHash works in eight-byte blocks and mixes the remaining bytes with the length, so lengths 0
// to 64 meet each remainder from 0 to 7 several times, with and without full blocks before it.
TEST(SipHash, TwoFourMatchesLibsodiumForEveryTailLength) {
  // The result is 0 on the first call, 1 when the library is already set up and negative on
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= 64; ++length) {
    unsigned char key[crypto_shorthash_siphashx24_KEYBYTES];
    for (auto& b : key) b = static_cast<unsigned char>(random());
    std::string message(length, '\0');
    for (auto& c : message) c = static_cast<char>(random());

    unsigned char expected[crypto_shorthash_siphashx24_BYTES];
    crypto_shorthash_siphashx24(expected, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                key);
    // The 16-byte key is split into two words, and the output is compared in the same way: h1 is
    // its first eight bytes and h2 the rest.
    const Hash128 got = siphash128<2, 4>(le64(key), le64(key + 8), message);
    EXPECT_EQ(got.h1, le64(expected)) << "length " << length;
    EXPECT_EQ(got.h2, le64(expected + 8)) << "length " << length;
  }
}

TEST(SipHash, OneThreeMatchesIndependentImplementation) {
  const std::string node = CONTENT_NODE;
  if (node.empty()) GTEST_SKIP() << "node is not installed: no independent SipHash-1-3 to compare with";
  const std::string command = node + " " + CONTENT_SIPHASH_REFERENCE;
  // The deleter closes the pipe and waits for the child on each way out, a failed assertion
  // included.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);

  std::istringstream lines(output);
  int c = 0, d = 0, cases = 0, one_three = 0;
  std::string k0, k1, message, h1, h2;
  // A line has seven fields: two decimal round counts, then hexadecimal text. Reading stops at the
  // end or at the first field that doesn't parse, which is why the cases are counted.
  while (lines >> c >> d >> k0 >> k1 >> message >> h1 >> h2) {
    const std::uint64_t key0 = std::stoull(k0, nullptr, 16);
    const std::uint64_t key1 = std::stoull(k1, nullptr, 16);
    const std::string bytes = from_hex(message);
    // Only the first round count picks the function; a line that doesn't start with 1 is taken as
    // 2-4.
    const Hash128 got = c == 1 ? siphash13_128(key0, key1, bytes) : siphash128<2, 4>(key0, key1, bytes);
    EXPECT_EQ(got.h1, std::stoull(h1, nullptr, 16)) << c << "-" << d << " of " << message;
    EXPECT_EQ(got.h2, std::stoull(h2, nullptr, 16)) << c << "-" << d << " of " << message;
    ++cases;
    if (c == 1) ++one_three;
  }
  // The reference prints every tail length for both variants; a short read is a fault.
  EXPECT_GT(one_three, 40);
  // Requires at least one 2-4 line. Those tie the reference to the variant that libsodium checks
  // above.
  EXPECT_GT(cases, one_three);
}

}  // namespace
}  // namespace studora::content

// SipHash with the 128-bit output, the keyed hash of the content bundle's lookup table.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace studora::content {

// The 128-bit result as two 64-bit halves: h1 is the first (low) half, h2 the second.
struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  bool operator==(const Hash128&) const = default;
};

namespace detail {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace detail

// SipHash-c-d with the 128-bit output of the bytes of `data` under the keys k0 and k1
// (k0 and k1 are the little-endian readings of the 16 key bytes).
template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1 ^ 0xee;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = detail::load_le64(p + i);
    v3 ^= m;
    for (int r = 0; r < C; ++r) detail::sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the remaining bytes and the length's low byte in its top byte.
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i) b |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  v3 ^= b;
  for (int r = 0; r < C; ++r) detail::sip_round(v0, v1, v2, v3);
  v0 ^= b;

  Hash128 out;
  v2 ^= 0xee;
  for (int r = 0; r < D; ++r) detail::sip_round(v0, v1, v2, v3);
  out.h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) detail::sip_round(v0, v1, v2, v3);
  out.h2 = v0 ^ v1 ^ v2 ^ v3;
  return out;
}

// The bundle's hash: SipHash-1-3, 128-bit output.
inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128<1, 3>(k0, k1, data);
}

}  // namespace studora::content

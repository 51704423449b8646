// The SipHash core against published SipHash-2-4 vectors and independent SipHash-1-3 values.
#include "siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qim::daemon {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Key 00 01 .. 0f as the reference implementation reads it.
constexpr std::uint64_t K0 = 0x0706050403020100ULL;
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

struct Vector {
  std::size_t len;  // message 00 01 .. len-1
  std::uint64_t hash;
};

TEST(SipHash, MatchesPublishedSipHash24Vectors) {
  // From the reference implementation's vector table (key 00..0f, message 00..len-1); 15 bytes is
  // also the worked example of the SipHash paper.
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL},  {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL}, {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {9, 0x9e0082df0ba9e4b0ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(siphash(2, 4, K0, K1, counting_bytes(v.len)), v.hash) << "length " << v.len;
  }
}

TEST(SipHash, OneThreeWithZeroKeys) {
  // SipHash-1-3 has no official table; these come from CPython 3.11's string hash (SipHash-1-3 with
  // zero keys under PYTHONHASHSEED=0), an implementation independent of this one.
  const Vector vectors[] = {
      {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {15, 0xf30eb725bb91c9eaULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(siphash(1, 3, 0, 0, counting_bytes(v.len)), v.hash) << "length " << v.len;
    auto bytes = counting_bytes(v.len);
    EXPECT_EQ(siphash13_zero_key(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
              v.hash);
  }
  // The socket name's worked example: the 24-byte feed of C:\tmp\home.
  const std::string feed("\x05\0\0\0\0\0\0\0Ctmphome\x01\0\0\0\0\0\0\x30", 24);
  EXPECT_EQ(siphash13_zero_key(feed), 0x59d054cc7717c951ULL);
}

}  // namespace
}  // namespace qim::daemon

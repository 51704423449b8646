// SipHash with a chosen number of compression and finalisation rounds; the socket name uses SipHash-1-3.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qim::daemon {

// SipHash-c-d of `data` under the 128-bit key (k0, k1), k0 being the key's first 8 bytes read
// little-endian.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

// SipHash-1-3 with both keys 0, over the bytes of `data`.
std::uint64_t siphash13_zero_key(std::string_view data);

}  // namespace qim::daemon

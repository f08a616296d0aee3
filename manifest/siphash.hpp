// SipHash with 64- and 128-bit output, any number of compression and
// finalisation rounds. The asset table hashes its paths with SipHash-1-3/128.
#pragma once

#include <cstdint>
#include <span>

namespace qmr {

struct Hash128 {
  uint64_t h1 = 0;  // first 64-bit half (bytes 0..7 of the tag, little-endian)
  uint64_t h2 = 0;  // second half
};

uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> message);
Hash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> message);

inline Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  return siphash128(1, 3, k0, k1, message);
}

}  // namespace qmr

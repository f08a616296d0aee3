/*
 * Computes SipHash over a byte span. Both public functions let absorb mix key and message into a
 * four-word state, then run their own finalisation on it.
 */
#include "manifest/siphash.hpp"

#include <bit>

namespace qmr {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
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
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  void compress(uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }
};

// Takes at most 8 bytes; assembling them singly makes the result independent of host byte order
// and alignment.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

SipState absorb(int c_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> m, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const size_t whole = m.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(m.data() + i, 8), c_rounds);
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below: 10 bytes leave two, under 10 << 56. It is compressed even when nothing is left over.
  const uint64_t last = (uint64_t{m.size() & 0xff} << 56) | load_le(m.data() + whole, m.size() - whole);
  s.compress(last, c_rounds);
  return s;
}

}  // namespace

uint64_t siphash64(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> message) {
  SipState s = absorb(c_rounds, k0, k1, message, false);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Hash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                   std::span<const uint8_t> message) {
  SipState s = absorb(c_rounds, k0, k1, message, true);
  Hash128 out;
  s.v2 ^= 0xee;
  s.rounds(d_rounds);
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that produced h1, so the two can't be swapped.
  s.v1 ^= 0xdd;
  s.rounds(d_rounds);
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace qmr

/*
 * Checks the SipHash functions against known outputs under one fixed key. The general functions
 * take the two round counts as their first arguments, which lets the published 2-4 vectors test
 * the code that the 1-3 variant also runs through. Results of 64 bits are compared as integers,
 * and those of 128 bits as bytes after tag_bytes has laid them out.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "manifest/siphash.hpp"

namespace qmr {
namespace {

// The key is read as two little-endian words: byte 00 is the lowest byte of kK0 and byte 07 its
// highest, and kK1 holds 08 to 0f in the same way.
constexpr uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00 01 … 0f
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// counting(3) is 00 01 02 and counting(0) is the empty message. Values would wrap to 0 from the
// 257th byte on, well beyond the 63 used here.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Writes h1 and then h2, lowest byte first, so the result does not depend on the byte order of the
// machine. For the 2-4 tag below, a3 is the low byte of h1 and 6d the low byte of h2.
std::array<uint8_t, 16> tag_bytes(const Hash128& h) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(h.h1 >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h.h2 >> (8 * i));
  }
  return out;
}

// The reference implementation's SipHash-2-4 vectors: messages 00, 00 01, …
// of lengths 0 to 63. They exercise every tail length and the block loop that
// the 1-3 variant shares.
TEST(ManifestSipHash, ReferenceVectors24For64BitOutput) {
  static constexpr uint64_t kVectors[64] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
      0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
      0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
      0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
      0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
      0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
      0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
      0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
      0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
      0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
      0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
      0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
      0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
  };
  // The index into kVectors is the message length, so the rows must keep their order. Length 63 is
  // seven full blocks of eight bytes and a tail of seven.
  for (size_t len = 0; len < 64; ++len) {
    EXPECT_EQ(siphash64(2, 4, kK0, kK1, counting(len)), kVectors[len]) << "length " << len;
  }
}

TEST(ManifestSipHash, KnownVectorsFor128BitOutput) {
  struct Case {
    int c, d;
    std::array<uint8_t, 16> tag;
  };
  const Case cases[] = {
      {2, 4, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
      {1, 3, {0xe7, 0x7e, 0xbc, 0xb2, 0x27, 0x88, 0xa5, 0xbe, 0xfd, 0x62, 0xdb, 0x6a, 0xdd, 0x30, 0x30, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tag_bytes(siphash128(c.c, c.d, kK0, kK1, {})), c.tag) << "SipHash-" << c.c << "-" << c.d;
  }
  // The fixed 1-3 function must agree with the general one. cases[1] is the row with rounds 1 and
  // 3, so this line depends on the order of the rows.
  EXPECT_EQ(tag_bytes(siphash13_128(kK0, kK1, {})), cases[1].tag);
}

}  // namespace
}  // namespace qmr

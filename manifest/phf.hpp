// Compress-hash-displace perfect hashing over text keys. The build-time asset
// generator lays the table out; the agent looks paths up with one hash, one
// displacement read and one comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmr {

struct PhfDisplacement {
  uint32_t p = 0;
  uint32_t q = 0;
};

struct PhfHashes {
  uint32_t g = 0;  // chooses the displacement pair
  uint32_t s = 0;
  uint32_t t = 0;
};

// SipHash-1-3/128 keyed (0, hash_key) over the key's length (u64, little-endian)
// followed by its bytes.
PhfHashes phf_hash(std::string_view key, uint64_t hash_key);

// Slot of a key with the given hashes; `disps` and `slots` must not be empty.
uint32_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> disps, size_t slots);

struct PhfLayout {
  uint64_t hash_key = 0;
  std::vector<PhfDisplacement> disps;
  std::vector<size_t> order;  // order[slot] = index of the key that lands there
};

// Finds a hash key and displacement pairs that give every key its own slot
// (about three keys per pair). Keys must be distinct. Deterministic for a given
// seed, so that the same files give the same table.
std::optional<PhfLayout> generate_phf(std::span<const std::string> keys, uint64_t seed);

// A read-only perfect-hash map whose entries carry their key in `path`.
template <class Entry>
struct PhfMap {
  uint64_t hash_key = 0;
  std::span<const PhfDisplacement> disps;
  std::span<const Entry> entries;

  const Entry* find(std::string_view key) const {
    if (disps.empty() || entries.empty()) return nullptr;
    const Entry& e = entries[phf_slot(phf_hash(key, hash_key), disps, entries.size())];
    return e.path == key ? &e : nullptr;
  }
};

}  // namespace qmr

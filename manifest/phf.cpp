/*
 * Lays out perfect-hash tables and computes the slots that lookups read. Generation draws a hash
 * key from the seed, hashes the keys, groups them into buckets by g and searches a displacement
 * pair for each bucket; when one bucket can't be placed, the whole layout restarts with the next
 * hash key. The search and later lookups share phf_hash and phf_slot, so changing either makes
 * existing tables useless.
 */
#include "manifest/phf.hpp"

#include <algorithm>
#include <numeric>

#include "manifest/siphash.hpp"

namespace qmr {

PhfHashes phf_hash(std::string_view key, uint64_t hash_key) {
  std::vector<uint8_t> message(8 + key.size());
  const uint64_t len = key.size();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(len >> (8 * i));
  std::copy(key.begin(), key.end(), message.begin() + 8);
  const Hash128 h = siphash13_128(0, hash_key, message);
  return PhfHashes{static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
                   static_cast<uint32_t>(h.h2)};
}

uint32_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> disps, size_t slots) {
  const PhfDisplacement& d = disps[h.g % disps.size()];
  const uint32_t mixed = d.q + h.s * d.p + h.t;  // wraps modulo 2^32 on purpose
  return static_cast<uint32_t>(mixed % slots);
}

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr size_t kKeysPerPair = 3;

std::optional<PhfLayout> try_layout(std::span<const std::string> keys, uint64_t hash_key) {
  const size_t n = keys.size();
  // Rounds up, so a remainder still gets a pair: 7 keys give (7 + 2) / 3 = 3 pairs.
  const size_t pairs = (n + kKeysPerPair - 1) / kKeysPerPair;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const std::string& k : keys) hashes.push_back(phf_hash(k, hash_key));

  std::vector<std::vector<size_t>> buckets(pairs);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
  std::vector<size_t> by_size(pairs);
  std::iota(by_size.begin(), by_size.end(), 0);
  // Large buckets are hardest to fit, so they go first while slots are free; the stable sort keeps
  // ties in index order and the result repeatable.
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.disps.resize(pairs);
  constexpr size_t kFree = static_cast<size_t>(-1);
  layout.order.assign(n, kFree);
  // Slots taken by the bucket being placed, tagged by attempt so they need no clearing.
  std::vector<uint64_t> tried(n, 0);
  uint64_t attempt = 0;
  std::vector<uint32_t> slots;

  for (size_t b : by_size) {
    const std::vector<size_t>& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (uint32_t p = 0; p < n && !placed; ++p) {
      for (uint32_t q = 0; q < n && !placed; ++q) {
        ++attempt;
        slots.clear();
        const PhfDisplacement d{p, q};
        bool fits = true;
        for (size_t key : bucket) {
          // With a single pair, g % 1 is 0, so this tries d through the very formula lookups use.
          const uint32_t slot = phf_slot(hashes[key], std::span(&d, 1), n);
          // The second test catches two keys of this bucket meeting in one slot; attempt starts at
          // 1, so the initial zeros never match.
          if (layout.order[slot] != kFree || tried[slot] == attempt) {
            fits = false;
            break;
          }
          tried[slot] = attempt;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (size_t i = 0; i < bucket.size(); ++i) layout.order[slots[i]] = bucket[i];
        layout.disps[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PhfLayout> generate_phf(std::span<const std::string> keys, uint64_t seed) {
  if (keys.empty()) return PhfLayout{};
  uint64_t state = seed;
  // Duplicate keys share all hashes and collide in every round, ending in nullopt.
  for (int round = 0; round < 1000; ++round) {
    if (auto layout = try_layout(keys, splitmix64(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace qmr

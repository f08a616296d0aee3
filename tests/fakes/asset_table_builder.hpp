// Builds an asset table at run time from (path, bytes) pairs, laid out the way
// the build-time generator does it, so tests and fuzzers can use tables of
// their own (with corrupt bodies, odd paths, CSP hashes).
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "manifest/assets.hpp"
#include "manifest/phf.hpp"

namespace qmr::test {

inline std::vector<uint8_t> brotli_compress(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // In and out parameter: the buffer's capacity going in, the compressed size coming out, to which
  // the buffer is then cut.
  size_t len = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &len,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(len);
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Owns the storage behind an AssetTable. The constructor lays files and pages out in perfect-hash
// slot order, and the entries refer to strings and bodies held here. Those live in deques because
// growing a deque at its end leaves existing elements in place, whereas a vector would move them.
class OwnedAssetTable {
 public:
  struct File {
    std::string path;
    std::vector<uint8_t> bytes;
  };

  // `bodies` may replace a file's compressed body (to corrupt it).
  explicit OwnedAssetTable(std::vector<File> files, std::vector<std::string> global_hashes = {},
                           std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes = {}) {
    std::vector<std::string> paths;
    for (const File& f : files) paths.push_back(f.path);
    auto layout = generate_phf(paths, 42);
    if (!layout) throw std::runtime_error("no perfect hash");
    asset_key_ = layout->hash_key;
    asset_disps_ = layout->disps;
    // order maps a slot to an input index: with order {2, 0, 1}, files[2] lands in slot 0. Paths,
    // bodies and entries share that slot index, so none may be reordered alone.
    for (size_t slot = 0; slot < layout->order.size(); ++slot) {
      File& f = files[layout->order[slot]];
      paths_.push_back(f.path);
      bodies_.push_back(brotli_compress(f.bytes));
    }
    for (size_t i = 0; i < paths_.size(); ++i) entries_.push_back(AssetEntry{paths_[i], bodies_[i]});

    // emplace_back returns the stored copy, so the hash refers to text owned here and not to the
    // constructor's argument.
    for (const std::string& h : global_hashes) global_.push_back(CspHash{CspHashKind::script, texts_.emplace_back(h)});

    std::vector<std::string> pages;
    for (const auto& p : page_hashes) pages.push_back(p.first);
    auto page_layout = generate_phf(pages, 7);
    if (!page_layout) throw std::runtime_error("no perfect hash");
    page_key_ = page_layout->hash_key;
    page_disps_ = page_layout->disps;
    for (size_t slot = 0; slot < page_layout->order.size(); ++slot) {
      const auto& [path, hashes] = page_hashes[page_layout->order[slot]];
      auto& list = page_lists_.emplace_back();
      for (const std::string& h : hashes) list.push_back(CspHash{CspHashKind::style, texts_.emplace_back(h)});
      // The hashes stay empty for now and are filled in below, once the page lists are complete; a
      // list's buffer can move while it is still growing.
      page_entries_.push_back(CspPageEntry{texts_.emplace_back(path), {}});
    }
    for (size_t i = 0; i < page_entries_.size(); ++i) page_entries_[i].hashes = page_lists_[i];
  }

  // A copy's entries would still refer to the original's strings and bodies.
  OwnedAssetTable(const OwnedAssetTable&) = delete;
  OwnedAssetTable& operator=(const OwnedAssetTable&) = delete;

  // Replaces the stored (compressed) body of one path.
  void set_body(std::string_view path, std::vector<uint8_t> body) {
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == path) {
        bodies_[i] = std::move(body);
        // The move gives bodies_[i] another buffer, so the entry must be pointed at it again. The
        // bytes are stored as given, without compression, which lets a test supply a corrupt body.
        entries_[i].body = bodies_[i];
        return;
      }
    }
    throw std::runtime_error("no such path");
  }

  // Each key, its displacements and its entries come from one generate_phf layout and only work
  // together. Keep this object alive while the returned table is in use.
  AssetTable table() const {
    return AssetTable(PhfMap<AssetEntry>{asset_key_, asset_disps_, entries_}, global_,
                      PhfMap<CspPageEntry>{page_key_, page_disps_, page_entries_});
  }

 private:
  uint64_t asset_key_ = 0;
  std::vector<PhfDisplacement> asset_disps_;
  std::deque<std::string> paths_;
  std::deque<std::vector<uint8_t>> bodies_;
  std::vector<AssetEntry> entries_;
  std::deque<std::string> texts_;
  std::vector<CspHash> global_;
  uint64_t page_key_ = 0;
  std::vector<PhfDisplacement> page_disps_;
  std::deque<std::vector<CspHash>> page_lists_;
  std::vector<CspPageEntry> page_entries_;
};

}  // namespace qmr::test

// The web UI built into the executable: every file of the page's build output,
// Brotli-compressed, in a perfect-hash table generated at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/phf.hpp"

namespace qmr {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  std::span<const uint8_t> body;  // one Brotli stream
};

enum class CspHashKind { script, style };

struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string_view text;  // e.g. 'sha256-…'
};

struct CspPageEntry {
  std::string_view path;
  std::span<const CspHash> hashes;
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(PhfMap<AssetEntry> assets, std::span<const CspHash> global_hashes,
                       PhfMap<CspPageEntry> page_hashes)
      : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // Start-up hook of the shell's asset provider: the table needs nothing there.
  void setup() const {}

  // The decompressed bytes of one file, in a new buffer; nothing when the path
  // is absent or its body does not decode.
  std::optional<std::vector<uint8_t>> get_asset(std::string_view path) const;

  // Every entry as stored (still compressed), in table order.
  std::span<const AssetEntry> iter_assets() const { return assets_.entries; }

  // The hashes every HTML page gets, then those of this page.
  std::vector<CspHash> asset_csp_hashes(std::string_view html_path) const;

 private:
  PhfMap<AssetEntry> assets_;
  std::span<const CspHash> global_hashes_;
  PhfMap<CspPageEntry> page_hashes_;
};

// The table generated from the built page (defined in the generated source).
AssetTable embedded_asset_table();

// Decodes one complete Brotli stream; nothing when it is corrupt, truncated or
// followed by stray bytes.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> compressed);

// What the window's custom scheme answers for a request path.
struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string_view content_type;
  std::vector<uint8_t> body;
};

// The bytes of one table path; nothing when no such file is there.
using AssetLookup = std::function<std::optional<std::vector<uint8_t>>(std::string_view path)>;

// The serving rule: an empty path is "index.html" and one leading "/" goes;
// then the path itself, then with ".html", then with "/index.html", then
// "/index.html", each as "/…": any path that names no file gets the page.
std::optional<ServedAsset> serve_asset(const AssetLookup& lookup, std::string_view request_path);
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

std::string_view asset_content_type(std::string_view path);

}  // namespace qmr

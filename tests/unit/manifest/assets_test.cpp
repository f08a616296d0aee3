/*
 * Tests the asset table at three levels. The table compiled into the executable is compared with
 * the files under QMR_TEST_UI_DIST, then small tables built in memory by OwnedAssetTable cover the
 * page fallback, damaged bodies, extreme sizes and CSP hashes. get_asset takes an exact path and
 * gives decompressed bytes or nothing, while serve_asset adds the fallback to "/index.html" and a
 * content type. The last test goes below the table, to the hash layout that generate_phf builds
 * and phf_slot reads back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/asset_table_builder.hpp"
#include "manifest/assets.hpp"
#include "manifest/phf.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::OwnedAssetTable;

// Keys have the form the table uses: a leading slash, then the path below the root with forward
// slashes on every platform, so assets/app.js becomes "/assets/app.js".
std::map<std::string, std::vector<uint8_t>> dist_files() {
  std::map<std::string, std::vector<uint8_t>> files;
  const fs::path root = QMR_TEST_UI_DIST;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Binary mode matters because the bytes are compared exactly; text mode would translate line
    // ends on some platforms.
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + fs::relative(e.path(), root).generic_string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The table compiled into the executable against the directory it was built from.
TEST(ManifestAssets, EveryFileOfTheBuiltPageRoundTrips) {
  const AssetTable table = embedded_asset_table();
  const auto files = dist_files();
  // Without this, an empty build directory and an empty table would agree with each other and the
  // test would pass.
  ASSERT_TRUE(files.count("/index.html")) << "the built page has no index.html";

  std::set<std::string> listed;
  // First direction: whatever the table lists must be a file of the build with the same bytes.
  for (const AssetEntry& e : table.iter_assets()) {
    listed.insert(std::string(e.path));
    const auto file = files.find(std::string(e.path));
    ASSERT_NE(file, files.end()) << e.path << " is not a file of the build";
    // iter_assets yields the stored stream, not the file.
    const auto decoded = brotli_decompress(e.body);
    ASSERT_TRUE(decoded) << e.path;
    EXPECT_EQ(*decoded, file->second) << e.path;
  }
  // Each listed path is known to be a file by now, and the set counts a repeated path once, so
  // equal sizes mean that no file is left out of the listing.
  EXPECT_EQ(listed.size(), files.size());
  // Second direction, through lookup by path instead of the listing. get_asset decompresses by
  // itself, so its result is compared with the file directly.
  for (const auto& [path, bytes] : files) {
    const auto body = table.get_asset(path);
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, bytes) << path;
  }
}

// get_asset matches the path exactly: it adds no slash, folds no case and resolves no "..". The
// fallback to the page belongs to serve_asset alone.
TEST(ManifestAssets, AbsentPathsYieldNothing) {
  const AssetTable table = embedded_asset_table();
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "//index.html",
                           "/settings", "/assets", "/assets/", "/../index.html"}) {
    EXPECT_FALSE(table.get_asset(path)) << path;
  }
  // The length is given because "/index.html" has 11 characters and the 12th is the NUL. Passed as
  // a plain C string, the path would end before the NUL and be found.
  EXPECT_FALSE(table.get_asset(std::string_view("/index.html\0", 12)));
}

TEST(ManifestAssets, ServingRuleFallsBackToThePage) {
  // The paths are chosen so that a request can match as it stands, with ".html" added ("/about"),
  // with "/index.html" added ("/docs"), or not at all, which gives the page.
  OwnedAssetTable owned({{"/index.html", bytes_of("<main>")},
                         {"/about.html", bytes_of("<about>")},
                         {"/docs/index.html", bytes_of("<docs>")},
                         {"/assets/app.js", bytes_of("js")},
                         {"/assets/inter-latin-400-normal.woff2", bytes_of("wOF2")}});
  const AssetTable table = owned.table();
  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/phones", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},  // "/docs/" + "/index.html" has a double slash
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},
      {"//assets/app.js", "/index.html", "text/html"},  // only one leading slash goes
      {"/assets/inter-latin-400-normal.woff2", "/assets/inter-latin-400-normal.woff2", "font/woff2"},
  };
  for (const Case& c : cases) {
    const auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.content_type) << c.request;
    // The expected body comes from get_asset, so what is served must be the decompressed file and
    // not the stored stream. value() throws if the expected path is missing from the table.
    EXPECT_EQ(served->body, table.get_asset(c.served).value()) << c.request;
  }
}

TEST(ManifestAssets, CorruptBodyYieldsNothing) {
  const std::vector<uint8_t> script(5000, 'x');
  const std::vector<uint8_t> good = test::brotli_compress(script);
  std::vector<uint8_t> flipped = good;
  // XOR with a nonzero value is certain to change the byte, so this stream always differs from the
  // good one.
  flipped[flipped.size() / 2] ^= 0x5a;
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {"empty", {}},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"bit flipped", flipped},
      {"bytes after the stream", trailing},
      {"not brotli", bytes_of("<!doctype html><p>plain</p>")},
  };
  for (const Case& c : cases) {
    // A new table for each case, because set_body replaces the stored stream of one path. The page
    // stays intact, so the fallback has something to serve.
    OwnedAssetTable owned({{"/index.html", bytes_of("<main>")}, {"/assets/app.js", script}});
    owned.set_body("/assets/app.js", c.body);
    const AssetTable table = owned.table();
    const auto decoded = table.get_asset("/assets/app.js");
    // A flipped bit may still decode; it must never give back the file as if whole.
    if (decoded) {
      EXPECT_NE(*decoded, script) << c.what;
    }
    // The comparison goes through string_view to compare the text; two const char pointers would
    // compare addresses.
    if (std::string_view(c.what) != "bit flipped") {
      EXPECT_FALSE(decoded) << c.what;
    }
    // The serving rule treats the body like an absent path and serves the page.
    const auto served = serve_asset(table, "/assets/app.js");
    if (!decoded) {
      ASSERT_TRUE(served) << c.what;
      EXPECT_EQ(served->path, "/index.html") << c.what;
    }
  }
}

// When the page itself cannot be decoded there is nothing left to fall back to, so the result is
// empty and the raw bytes are not handed out.
TEST(ManifestAssets, CorruptPageServesNothing) {
  OwnedAssetTable owned({{"/index.html", bytes_of("<main>")}});
  owned.set_body("/index.html", bytes_of("garbage"));
  EXPECT_FALSE(serve_asset(owned.table(), "/anything"));
}

TEST(ManifestAssets, EmptyAndLargeFilesRoundTrip) {
  std::vector<uint8_t> large(300000);
  // A fixed formula gives varied bytes that are the same on each run: byte 0 is 0, and byte 1 is
  // 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  OwnedAssetTable owned({{"/index.html", {}}, {"/big.bin", large}});
  const AssetTable table = owned.table();
  // An empty file is a result with no bytes, which differs from no result: value() would throw if
  // the lookup reported the path as absent.
  EXPECT_EQ(table.get_asset("/index.html").value(), std::vector<uint8_t>{});
  EXPECT_EQ(table.get_asset("/big.bin").value(), large);
}

// A default-constructed table has no page either, so even "/" is served nothing.
TEST(ManifestAssets, EmptyTableFindsNothing) {
  const AssetTable table;
  EXPECT_FALSE(table.get_asset("/index.html"));
  EXPECT_FALSE(serve_asset(table, "/"));
  EXPECT_TRUE(table.iter_assets().empty());
  EXPECT_TRUE(table.asset_csp_hashes("/index.html").empty());
}

TEST(ManifestAssets, CspHashesAreGlobalThenPerPage) {
  OwnedAssetTable owned({{"/index.html", bytes_of("a")}, {"/other.html", bytes_of("b")}},
                        {"'sha256-global'"}, {{"/other.html", {"'sha256-other'"}}});
  const AssetTable table = owned.table();
  const auto index = table.asset_csp_hashes("/index.html");
  // Stops the test before index[0] could be read from an empty result. A page without hashes of
  // its own still gets the global one.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].text, "'sha256-global'");
  const auto other = table.asset_csp_hashes("/other.html");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].text, "'sha256-global'");
  EXPECT_EQ(other[1].text, "'sha256-other'");
}

// The layout gives every key its own slot with about three keys a pair, and
// is the same for the same keys.
TEST(ManifestAssets, PerfectHashPlacesEveryKey) {
  // The sizes cover the rounding up in (n + 2) / 3: 1, 2 and 3 keys need one pair, 4 keys need
  // two, 77 need 26 and 500 need 167.
  for (size_t n : {1u, 2u, 3u, 4u, 77u, 500u}) {
    std::vector<std::string> keys;
    // The keys must differ from each other, since equal keys hash alike and could never get
    // separate slots.
    for (size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".woff2");
    const auto layout = generate_phf(keys, 1);
    ASSERT_TRUE(layout) << n;
    EXPECT_EQ(layout->disps.size(), (n + 2) / 3) << n;
    ASSERT_EQ(layout->order.size(), n);
    for (size_t slot = 0; slot < n; ++slot) {
      // order maps a slot to the index of its key. Hashing that key must lead back to the same
      // slot; as this holds for all n slots and a key has just one slot, no key appears twice and
      // none is left out.
      const std::string& key = keys[layout->order[slot]];
      EXPECT_EQ(phf_slot(phf_hash(key, layout->hash_key), layout->disps, n), slot) << key;
    }
    // The same keys and the same second argument must choose the same hash key and order, so that
    // the layout can be reproduced.
    const auto again = generate_phf(keys, 1);
    EXPECT_EQ(again->hash_key, layout->hash_key);
    EXPECT_EQ(again->order, layout->order);
  }
}

}  // namespace
}  // namespace qmr

// Request paths through the serving rule, and arbitrary bytes as a Brotli body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fakes/asset_table_builder.hpp"
#include "manifest/assets.hpp"

namespace {

const qmr::AssetTable& table() {
  static const auto* owned = new qmr::test::OwnedAssetTable({
      {"/index.html", qmr::test::bytes_of("<!doctype html><div id=root></div>")},
      {"/about.html", qmr::test::bytes_of("about")},
      {"/docs/index.html", qmr::test::bytes_of("docs")},
      {"/assets/index-AbCd1234.js", qmr::test::bytes_of("console.log(1)")},
      {"/assets/index-Ef567890.css", qmr::test::bytes_of("body{}")},
  });
  static const qmr::AssetTable t = owned->table();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto served = qmr::serve_asset(table(), path);
  if (!served) __builtin_trap();  // the page itself always answers
  (void)qmr::brotli_decompress({data, size});
  return 0;
}

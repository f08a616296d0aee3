/*
 * Answers page requests from the compressed files in the executable. serve_asset turns a request
 * path into candidate paths and asks a lookup for each; with an AssetTable, the lookup finds the
 * entry and decompresses it anew on every call, as nothing is cached. The lookup is a parameter,
 * so the same path rule can run over another source of files.
 */
#include "manifest/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace qmr {

// Feeds the input in pieces of up to 4096 bytes and drains the output through a buffer of the same
// size. Empty input yields nothing, since the decoder still wants more.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  constexpr size_t kChunk = 4096;
  std::vector<uint8_t> out;
  out.reserve(compressed.size());
  std::array<uint8_t, kChunk> buffer;
  size_t offset = 0;
  for (;;) {
    const size_t in_len = std::min(kChunk, compressed.size() - offset);
    size_t available_in = in_len;
    const uint8_t* next_in = compressed.data() + offset;
    BrotliDecoderResult r;
    do {
      // The output window is reset on each pass while available_in and next_in carry on, so one
      // input piece can expand to many buffers.
      size_t available_out = buffer.size();
      uint8_t* next_out = buffer.data();
      r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                        &next_out, nullptr);
      out.insert(out.end(), buffer.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts the bytes the decoder really took; what it left unread shows up as stray bytes below.
    offset += in_len - available_in;

    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the body is not what was stored.
      if (offset != compressed.size()) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // NEEDS_MORE_INPUT: a stream cut short has nothing more to give.
    if (offset >= compressed.size()) return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> AssetTable::get_asset(std::string_view path) const {
  const AssetEntry* e = assets_.find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->body);
}

std::vector<CspHash> AssetTable::asset_csp_hashes(std::string_view html_path) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const CspPageEntry* page = page_hashes_.find(html_path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

// The comparison is case-sensitive, so "A.PNG" gets the fallback type.
std::string_view asset_content_type(std::string_view path) {
  struct Known {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".css", "text/css"},
      {".woff2", "font/woff2"},        {".woff", "font/woff"},
      {".json", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".ico", "image/x-icon"},
      {".txt", "text/plain"},          {".wasm", "application/wasm"},
  };
  for (const Known& k : kKnown) {
    if (path.size() >= k.suffix.size() && path.substr(path.size() - k.suffix.size()) == k.suffix) {
      return k.type;
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetLookup& lookup, std::string_view request_path) {
  std::string_view path = request_path.empty() ? std::string_view("index.html") : request_path;
  if (path.front() == '/') path.remove_prefix(1);
  const std::string base = "/" + std::string(path);
  // For "/" the base is "/" and the last candidate answers; for "/about" the order is "/about",
  // "/about.html", "/about/index.html", "/index.html".
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto body = lookup(candidate)) {
      // The type follows the file that answered, not the request: a missing "/x.js" served by the
      // page is text/html.
      return ServedAsset{candidate, asset_content_type(candidate), std::move(*body)};
    }
  }
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const AssetLookup lookup = [&table](std::string_view path) { return table.get_asset(path); };
  return serve_asset(lookup, request_path);
}

}  // namespace qmr

// Build-time generator of the asset table: compresses every file of the built
// web UI with Brotli, lays the paths out in a perfect-hash table and writes a
// C++ source holding the compressed bodies as read-only data.
//
//   qmr_assetgen --dist DIR --out FILE.cpp [--global-script FILE]... [--quality N]

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/assets.hpp"
#include "manifest/phf.hpp"

namespace fs = std::filesystem;

namespace {

// Fixed so that the same files always give the same table.
constexpr uint64_t kLayoutSeed = 0x51756c6c6d657265ULL;

struct Options {
  fs::path dist;
  fs::path out;
  std::vector<fs::path> global_scripts;
  int quality = BROTLI_MAX_QUALITY;
};

struct File {
  std::string path;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> compressed;
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "qmr_assetgen: " << what << "\n";
  std::exit(1);
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--dist") {
      o.dist = value();
    } else if (arg == "--out") {
      o.out = value();
    } else if (arg == "--global-script") {
      o.global_scripts.emplace_back(value());
    } else if (arg == "--quality") {
      o.quality = std::stoi(value());
    } else {
      die("unknown argument " + arg);
    }
  }
  if (o.dist.empty() || o.out.empty()) die("usage: qmr_assetgen --dist DIR --out FILE.cpp");
  if (!fs::is_directory(o.dist)) {
    die(o.dist.string() + " is not a directory: build the web UI first (npm ci && npm run build in ui/)");
  }
  return o;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& bytes, int quality) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  size_t out_len = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             bytes.data(), &out_len, out.data())) {
    die("Brotli compression failed");
  }
  out.resize(out_len);
  return out;
}

std::string base64(const uint8_t* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string sha256_source(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr)) {
    die("SHA-256 failed");
  }
  return "'sha256-" + base64(digest, digest_len) + "'";
}

// A C++ string literal with every byte that is not plain printable ASCII as a
// three-digit octal escape (which never swallows the next character).
std::string literal(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve(len * 2 + 2);
  out += '"';
  size_t line = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = data[i];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++line;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      line += 4;
    }
    if (line >= 100 && i + 1 < len) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  out += '"';
  return out;
}

std::string literal(std::string_view s) {
  return literal(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<File> collect(const Options& o) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(o.dist)) {
    if (!entry.is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(entry.path(), o.dist).generic_string();
    f.bytes = read_file(entry.path());
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    const std::vector<uint8_t> old = read_file(out);
    if (old.size() == text.size() && std::equal(old.begin(), old.end(), text.begin())) return;
  }
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  std::vector<File> files = collect(o);

  std::vector<std::string> paths;
  for (File& f : files) {
    f.compressed = compress(f.bytes, o.quality);
    paths.push_back(f.path);
  }
  const auto layout = qmr::generate_phf(paths, kLayoutSeed);
  if (!layout) die("no perfect hash found for the asset paths");

  std::vector<std::string> global_hashes;
  for (const fs::path& script : o.global_scripts) global_hashes.push_back(sha256_source(read_file(script)));

  std::ostringstream src;
  src << "// Generated by qmr_assetgen from the built web UI. Do not edit.\n"
      << "#include \"manifest/assets.hpp\"\n\nnamespace qmr {\nnamespace {\n\n";
  for (size_t slot = 0; slot < layout->order.size(); ++slot) {
    const File& f = files[layout->order[slot]];
    src << "// " << f.path << ": " << f.bytes.size() << " bytes\n"
        << "const unsigned char kBody" << slot << "[] =\n    "
        << literal(f.compressed.data(), f.compressed.size()) << ";\n\n";
  }
  src << "constexpr AssetEntry kEntries[] = {\n";
  for (size_t slot = 0; slot < layout->order.size(); ++slot) {
    const File& f = files[layout->order[slot]];
    src << "    {" << literal(f.path) << ", {kBody" << slot << ", sizeof kBody" << slot << " - 1}},\n";
  }
  if (layout->order.empty()) src << "    {},\n";
  src << "};\n\nconstexpr PhfDisplacement kDisps[] = {\n";
  for (const qmr::PhfDisplacement& d : layout->disps) src << "    {" << d.p << "u, " << d.q << "u},\n";
  if (layout->disps.empty()) src << "    {},\n";
  src << "};\n\nconstexpr CspHash kGlobalHashes[] = {\n";
  for (const std::string& h : global_hashes) src << "    {CspHashKind::script, " << literal(h) << "},\n";
  if (global_hashes.empty()) src << "    {},\n";
  src << "};\n\n}  // namespace\n\n"
      << "AssetTable embedded_asset_table() {\n"
      << "  return AssetTable(\n"
      << "      PhfMap<AssetEntry>{" << layout->hash_key << "ull, std::span(kDisps, "
      << layout->disps.size() << "), std::span(kEntries, " << files.size() << ")},\n"
      << "      std::span(kGlobalHashes, " << global_hashes.size() << "),\n"
      << "      PhfMap<CspPageEntry>{});\n}\n\n}  // namespace qmr\n";

  // The table must give back every file exactly before it goes into the build.
  const std::string text = src.str();
  std::vector<qmr::AssetEntry> check(files.size());
  for (size_t slot = 0; slot < layout->order.size(); ++slot) {
    const File& f = files[layout->order[slot]];
    check[slot] = qmr::AssetEntry{f.path, f.compressed};
  }
  const qmr::AssetTable table(qmr::PhfMap<qmr::AssetEntry>{layout->hash_key, layout->disps, check}, {}, {});
  for (const File& f : files) {
    const auto back = table.get_asset(f.path);
    if (!back || *back != f.bytes) die("asset " + f.path + " does not round-trip");
  }

  write_if_changed(o.out, text);
  size_t raw = 0, packed = 0;
  for (const File& f : files) {
    raw += f.bytes.size();
    packed += f.compressed.size();
  }
  std::cout << "qmr_assetgen: " << files.size() << " files, " << raw << " bytes stored as " << packed
            << ", " << layout->disps.size() << " displacement pairs\n";
  return 0;
}

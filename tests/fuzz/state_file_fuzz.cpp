// Any bytes in "state.json" give a record; one that reads back must survive
// a write and a second read unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/stored.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qmr-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return std::filesystem::path(t);
  }();
  const auto path = dir / "state.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const qmr::Stored first = qmr::load_stored(path);
  qmr::save_stored(path, first);
  if (!(qmr::load_stored(path) == first)) std::abort();
  return 0;
}

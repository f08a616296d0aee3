// The power tool's output: any text yields a reading, never a crash.
#include <cstdint>
#include <string>

#include "core/probes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qmr::parse_pmset(text);
  (void)qmr::parse_model(text);
  return 0;
}

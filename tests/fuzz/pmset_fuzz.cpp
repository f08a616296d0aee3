// The power and model tools' output: any text yields a reading, never a
// crash; a model comes only out of one whole JSON value.
#include <cstdint>
#include <string>

#include "api/json_reader.hpp"
#include "core/probes.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qmr::parse_pmset(text);
  const std::string model = qmr::parse_model(text);
  if (!qmr::json::is_single_value(text)) QMR_CHECK(model == "Mac", "modèle lu hors d'une valeur JSON entière");
  return 0;
}

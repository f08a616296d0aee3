// The server's records through the typed reader: any bytes must give a
// record or a one-line failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/json_reader.hpp"
#include "api/records.hpp"

namespace {

template <class R>
void check(const R& r) {
  if (!r.ok() && r.error().find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(qmr::api::decode_computer_me(text));
  check(qmr::api::decode_credentials(text));
  check(qmr::api::decode_pairing_code(text));
  (void)qmr::json::is_single_value(text);
  return 0;
}

// Autostart entries are read back from disk, where anything may stand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/autostart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qmr::sys::desktop_entry_hidden(text);
  // Whatever the executable's name, its Exec value stays on one line.
  std::string value = qmr::sys::desktop_string_value(qmr::sys::desktop_exec_argument(text));
  if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) __builtin_trap();
  return 0;
}

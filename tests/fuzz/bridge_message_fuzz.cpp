// A page's message, parsed, and its parts written back into page scripts: no
// crash, and the scripts always carry the text as one JSON string literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = qmr::shell::parse_bridge_message(text);
  (void)qmr::shell::is_own_page(text);
  std::string script = qmr::shell::emit_script(text, text);
  std::string prefix = "window.__QMR_NATIVE__.emit(";
  std::string inner = "[" + script.substr(prefix.size(), script.size() - prefix.size() - 2) + "]";
  auto parsed = nlohmann::json::parse(inner, nullptr, false);
  if (parsed.is_discarded() || parsed.size() != 2) std::abort();
  if (msg) (void)qmr::shell::settle_script(msg->id, true, msg->cmd);
  return 0;
}

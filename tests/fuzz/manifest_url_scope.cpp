// URLs a page asks the opener to open, against the granted scope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/permissions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qmr::PermissionTable table = qmr::build_permission_table();
  static const qmr::ScopeValues scope = table.check("main", "plugin:opener|open_url").value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qmr::check_url_scope(scope, text);
  (void)table.check(text, text);
  return 0;
}

#include "support/check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qmr {

void check_failed(std::string_view what, std::string_view file, int line) {
  std::string msg = "erreur interne : ";
  msg.append(what);
  msg.append(" (");
  msg.append(file);
  msg.push_back(':');
  msg.append(std::to_string(line));
  msg.append(")\n");
  // Written directly: the log's sink may be what broke.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg.data(), msg.size());
  std::abort();
}

}  // namespace qmr

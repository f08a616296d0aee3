// Internal assertions: a broken invariant ends the process at once with its
// message, whatever thread it happens on.
#pragma once

#include <string_view>

namespace qmr {

[[noreturn]] void check_failed(std::string_view what, std::string_view file, int line);

}  // namespace qmr

#define QMR_CHECK(cond, what)                                 \
  do {                                                        \
    if (!(cond)) ::qmr::check_failed((what), __FILE__, __LINE__); \
  } while (false)

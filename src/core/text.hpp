// Text checks shared by the probes and the readers of outside input.
#pragma once

#include <string_view>

namespace qmr {

bool is_valid_utf8(std::string_view s);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace qmr

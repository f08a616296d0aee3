// Semantic versions (semver.org 2.0.0) and their order, as the update check
// uses it: a release is offered only when it ranks strictly above the running
// version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qmr::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata, without the '+'
};

// Strict semver.org syntax: no leading 'v', no leading zeros in numbers or in
// numeric pre-release identifiers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch as numbers; a version without pre-release
// above the same with one; pre-release identifiers numeric (by value) below
// alphanumeric (by bytes), a shorter list below a longer one with the same
// start. Build metadata, which semver.org ignores, only breaks a remaining
// tie (none below any; identifiers compared like pre-release ones), so that
// the order is total.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

std::string to_string(const SemVer& v);

}  // namespace qmr::update

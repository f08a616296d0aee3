/*
 * Parses version strings into numbers and identifiers, puts them in a total order and writes them
 * back as text. parse_semver cuts the build metadata off first, then the pre-release, and reads
 * what remains as three numbers. compare goes through the fields in order of weight and uses
 * compare_identifiers for both dotted lists, which in turn uses compare_numeric for identifiers
 * made of digits.
 */
#include "platform/update/semver.hpp"

#include <algorithm>

namespace qmr::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// all_of is true for an empty range, so emptiness is excluded explicitly.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Empty pieces are kept so that callers can reject them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. With v at 1844674407370955161, a next digit 5 gives
    // exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Numeric identifiers of any length compare by value: strip leading zeros,
// then the longer is larger, then bytes; leading zeros only break a tie
// (they occur in build metadata).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  // "10" against "9" is decided by length, 2 over 1. "007" against "7" is equal once stripped, so
  // the last line ranks the longer spelling higher.
  std::string_view sa = strip(a), sb = strip(b);
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

// A template because pre-release lists hold strings while split build metadata holds views.
template <class Seq>
std::strong_ordering compare_identifiers(const Seq& a, const Seq& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = a[i], y = b[i];
    bool nx = all_digits(x), ny = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Two numeric identifiers compare by value, so "rc.10" ranks above "rc.9", which a byte
    // comparison would reverse.
    if (nx && ny) c = compare_numeric(x, y);
    else if (nx) c = std::strong_ordering::less;
    else if (ny) c = std::strong_ordering::greater;
    else c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("version « " + std::string(text) + " » invalide (" + std::string(why) + ")");
  };
  SemVer v;
  std::string_view rest = text;
  // The '+' must be handled before the '-', since build metadata may contain hyphens: in
  // "1.0.0+a-b" the hyphen starts no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return bad("métadonnées de build");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return bad("pré-version");
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad("zéro initial en pré-version");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad("majeure.mineure.correctif attendu");
  if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) || !parse_number(core[2], v.patch))
    return bad("nombre");
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Needed before the list comparison, which would rank the empty list lower: 1.0.0 must come
  // above 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Splitting an empty text gives one empty identifier rather than none, so missing metadata is
  // settled here. false orders before true, which puts the version without metadata lower.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(split_dots(a.build), split_dots(b.build));
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // The first identifier gets the hyphen and the others a dot: "rc" and "1" after 1.2.3 give
  // "1.2.3-rc.1".
  for (size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace qmr::update

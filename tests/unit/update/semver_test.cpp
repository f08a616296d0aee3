/*
 * Checks the semantic-version parser and its ordering against tables of literals: which texts
 * parse, what a parsed value keeps, and how two values rank. Versions to be inspected or compared
 * go through the helper v, which reports a literal that fails to parse and then hands back a
 * default SemVer, so the test carries on. The last test puts the same operators to the updater's
 * question, whether a release outranks a running 0.1.0.
 */
#include "platform/update/semver.hpp"

#include <gtest/gtest.h>

namespace qmr::update {
namespace {

SemVer v(const char* text) {
  auto r = parse_semver(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? r.value() : SemVer{};
}

TEST(SemVerParse, AcceptsStrictSyntaxOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value, so it parses while the next number
  // is refused rather than wrapped. A leading zero is refused in 01.2.3 and in the pre-release 01,
  // but accepted in the build part 001.
  const Case cases[] = {
      {"0.1.0", true},          {"1.2.3-beta.1+build.7", true}, {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true}, {"1.0.0+001", true},            {"18446744073709551615.0.0", true},
      {"", false},              {"1.2", false},                 {"1.2.3.4", false},
      {"v1.2.3", false},        {"01.2.3", false},              {"1.2.3-01", false},
      {"1.2.3-", false},        {"1.2.3+", false},              {"1.2.3-a..b", false},
      {"1.2.3-é", false},       {" 1.2.3", false},              {"18446744073709551616.0.0", false},
      {"1.2.-3", false},        {"1.2.3-beta+a+b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
}

TEST(SemVerParse, KeepsParts) {
  SemVer s = v("1.22.333-rc.1+sha.5114f85");
  EXPECT_EQ(s.major, 1u);
  EXPECT_EQ(s.minor, 22u);
  EXPECT_EQ(s.patch, 333u);
  EXPECT_EQ(s.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(s.build, "sha.5114f85");
  EXPECT_EQ(to_string(s), "1.22.333-rc.1+sha.5114f85");
}

// Each version ranks strictly above the one before it.
TEST(SemVerOrder, AscendingChains) {
  const std::vector<std::vector<const char*>> chains = {
      {"0.0.9", "0.1.0-beta", "0.1.0", "0.1.1-beta", "0.1.1", "0.2.0", "1.0.0", "2.0.0", "10.0.0"},
      // semver.org's own example
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      // numeric identifiers by value, below alphanumeric ones
      {"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-a", "1.0.0-a.1"},
      // build metadata only breaks ties
      {"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+a", "1.0.1+0"},
  };
  // Neighbours alone are compared, in both directions; starting at 1 keeps chain[i - 1] in range.
  for (const auto& chain : chains) {
    for (size_t i = 1; i < chain.size(); ++i) {
      EXPECT_TRUE(v(chain[i - 1]) < v(chain[i])) << chain[i - 1] << " < " << chain[i];
      EXPECT_TRUE(v(chain[i]) > v(chain[i - 1])) << chain[i] << " > " << chain[i - 1];
    }
  }
}

TEST(SemVerOrder, OfferedAgainstRunning010) {
  const SemVer running = v("0.1.0");
  struct Case {
    const char* release;
    bool offered;
  };
  // 0.1.0+build.2 is offered because build metadata breaks the tie upwards, while 0.1.0-rc.9 is
  // not, as a pre-release ranks below its release.
  for (const Case& c : {Case{"0.0.9", false}, Case{"0.1.0", false}, Case{"0.1.0-rc.9", false},
                        Case{"0.1.1", true}, Case{"0.1.1-beta", true}, Case{"0.1.0+build.2", true}})
    EXPECT_EQ(v(c.release) > running, c.offered) << c.release;
  EXPECT_TRUE(v("0.1.0") == running);
}

}  // namespace
}  // namespace qmr::update

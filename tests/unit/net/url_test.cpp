/*
 * Table-driven tests of the URL helpers. parse_absolute_url normalises or refuses an address,
 * resolve_api_path puts an API path on a base, encode_path_segment and form_urlencode escape text
 * for a path or a query, and to_websocket_url and without_query rework finished URLs. The last
 * test joins them in the order a channel URL needs: resolve the path, change the scheme, then
 * append the encoded token. Refusal shows as an empty optional, or for to_websocket_url as an
 * unchanged string.
 */
#include "platform/net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qmr::net {
namespace {

// A null text marks a row that must be refused; the remaining fields of such a row are not looked
// at.
struct ParseCase {
  const char* input;
  const char* text;  // nullptr: refused
  const char* host;
  std::uint16_t port;
  const char* target;
};

class ParseAbsoluteUrl : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAbsoluteUrl, NormalisesOrRefuses) {
  const auto& c = GetParam();
  auto u = parse_absolute_url(c.input);
  if (!c.text) {
    // The message reads u only when the expectation fails, which is just when u has a value.
    EXPECT_FALSE(u.has_value()) << u->text;
    return;
  }
  // Must be fatal, as the lines below dereference u.
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->text, c.text);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->target, c.target);
}

// In the second row the outer blanks go, scheme and host become lower case, and "/Base" keeps its
// case. The text keeps the fragment while the target, which is what a request sends, ends before
// it. A default port vanishes from the text but is still reported as a number, and an unknown
// scheme such as foo reports 0. IPv6 brackets stay in the text and are left out of the host.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAbsoluteUrl,
    testing::Values(
        ParseCase{"https://api.example.com", "https://api.example.com/", "api.example.com", 443, "/"},
        ParseCase{"  HTTPS://API.Example.COM:8443/Base?q=1#f \n", "https://api.example.com:8443/Base?q=1#f",
                  "api.example.com", 8443, "/Base?q=1"},
        ParseCase{"http://h:80/x", "http://h/x", "h", 80, "/x"},
        ParseCase{"https://h:443", "https://h/", "h", 443, "/"},
        ParseCase{"http://h:/", "http://h/", "h", 80, "/"},
        ParseCase{"ht\ttp://h\n/a", "http://h/a", "h", 80, "/a"},
        ParseCase{"http://127.0.0.1:9/", "http://127.0.0.1:9/", "127.0.0.1", 9, "/"},
        ParseCase{"http://[::1]:8080/", "http://[::1]:8080/", "::1", 8080, "/"},
        ParseCase{"ws://h/v1/ws?token=a%20b", "ws://h/v1/ws?token=a%20b", "h", 80, "/v1/ws?token=a%20b"},
        ParseCase{"foo://h", "foo://h", "h", 0, "/"},
        ParseCase{"/v1/computers", nullptr, "", 0, ""},      // no scheme
        ParseCase{"mailto:someone@example.com", nullptr, "", 0, ""},  // no host
        ParseCase{"http://", nullptr, "", 0, ""},
        ParseCase{"http://h:99999/", nullptr, "", 0, ""},
        ParseCase{"http://exa mple.com/", nullptr, "", 0, ""},
        // Boost.URL reads these as a host, a port and a path without "/".
        ParseCase{"s://s:t", nullptr, "", 0, ""},
        ParseCase{"http://h:80x/", nullptr, "", 0, ""},
        ParseCase{"https://@u@ui", "https://%40u@ui/", "ui", 443, "/"},  // the last "@" ends the credentials
        ParseCase{"http://[::1]:x/", nullptr, "", 0, ""},
        ParseCase{"http://u@h:1:2/", nullptr, "", 0, ""},
        ParseCase{"", nullptr, "", 0, ""}));

// The decision rests on the spelling of the host: localhost counts as a name even though it
// usually leads to a loopback address.
TEST(ParseAbsoluteUrl, TellsIpLiteralsFromNames) {
  EXPECT_TRUE(parse_absolute_url("https://127.0.0.1/")->host_is_ip);
  EXPECT_TRUE(parse_absolute_url("https://[::1]/")->host_is_ip);
  EXPECT_FALSE(parse_absolute_url("https://localhost/")->host_is_ip);
}

struct ResolveCase {
  const char* base;
  const char* path;
  const char* expected;  // nullptr: refused
};

class ResolveApiPath : public testing::TestWithParam<ResolveCase> {};

// The path is put in place of the base's own, not joined to it: a base ending in "/api/" with
// "/v1/computers/me" gives no "/api" in the result.
TEST_P(ResolveApiPath, ReplacesPathQueryAndFragment) {
  const auto& c = GetParam();
  auto r = resolve_api_path(c.base, c.path);
  if (!c.expected) {
    EXPECT_FALSE(r.has_value()) << *r;
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, c.expected);
}

// Scheme, credentials, host and a port other than the default survive from the base, while its
// path, query and fragment go. An escape in the new path stays as it is, so "%2F" does not turn
// into a separator. A base that cannot be parsed as an absolute URL with a host is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveApiPath,
    testing::Values(ResolveCase{"https://api.example.com", "/v1/computers", "https://api.example.com/v1/computers"},
                    ResolveCase{"https://api.example.com:8443/api/", "/v1/computers/me",
                                "https://api.example.com:8443/v1/computers/me"},
                    ResolveCase{"http://h/base?x=1#frag", "/v1/ws", "http://h/v1/ws"},
                    ResolveCase{"https://user:pw@h/", "/v1/ws", "https://user:pw@h/v1/ws"},
                    ResolveCase{" HTTP://H:80/a ", "/v1/computers", "http://h/v1/computers"},
                    ResolveCase{"https://h/", "/v1/computers/me/phones/a%2Fb",
                                "https://h/v1/computers/me/phones/a%2Fb"},
                    ResolveCase{"mailto:x@y", "/v1/ws", nullptr}, ResolveCase{"not a url", "/v1/ws", nullptr},
                    ResolveCase{"http://h:80x/", "/v1/ws", nullptr}));

// Shared by the three suites below that turn one string into another.
struct EncodeCase {
  const char* input;
  const char* expected;
};

class EncodePathSegment : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodePathSegment, StaysOneSegment) {
  EXPECT_EQ(encode_path_segment(GetParam().input), GetParam().expected);
}

// "." and ".." are escaped although dots are otherwise left alone, since a whole segment of that
// form would mean the current or parent directory; "..." has no such meaning. A percent sign is
// escaped too, so text must be encoded only once: "50%25" would become "50%2525". Characters
// outside ASCII are escaped by UTF-8 byte, hence two escapes for "é".
INSTANTIATE_TEST_SUITE_P(Table, EncodePathSegment,
                         testing::Values(EncodeCase{"ph_1a2b", "ph_1a2b"}, EncodeCase{"a/b", "a%2Fb"},
                                         EncodeCase{"a?b#c", "a%3Fb%23c"}, EncodeCase{"50%", "50%25"},
                                         EncodeCase{"é", "%C3%A9"}, EncodeCase{"a b", "a%20b"},
                                         EncodeCase{".", "%2E"}, EncodeCase{"..", "%2E%2E"},
                                         EncodeCase{"...", "..."}, EncodeCase{"", ""},
                                         EncodeCase{"a:b@c+d=e", "a:b@c+d=e"}, EncodeCase{"\\", "%5C"}));

TEST(EncodePathSegment, ResolvedUrlKeepsTheIdUnderPhones) {
  // The id tries to climb out of "phones/" and to start a query and a fragment. With its slash
  // escaped, "..%2Fx%3Fy%23z" is one segment, and its dots no longer stand alone.
  auto url = resolve_api_path("https://h/api", "/v1/computers/me/phones/" + encode_path_segment("../x?y#z"));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://h/v1/computers/me/phones/..%2Fx%3Fy%23z");
  // Parsing the result once more must not decode the escapes, or the target would gain a separator
  // and a query.
  auto parsed = parse_absolute_url(*url);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->target, "/v1/computers/me/phones/..%2Fx%3Fy%23z");
}

class FormUrlencode : public testing::TestWithParam<EncodeCase> {};

TEST_P(FormUrlencode, MatchesTheWhatwgSerializer) {
  EXPECT_EQ(form_urlencode(GetParam().input), GetParam().expected);
}

// Differs from the path encoding above: a space becomes "+", so a real "+" has to become "%2B",
// and "~" is escaped while "*" is not.
INSTANTIATE_TEST_SUITE_P(Table, FormUrlencode,
                         testing::Values(EncodeCase{"abcXYZ019", "abcXYZ019"}, EncodeCase{"*-._", "*-._"},
                                         EncodeCase{"a b", "a+b"}, EncodeCase{"+", "%2B"}, EncodeCase{"/", "%2F"},
                                         EncodeCase{"=", "%3D"}, EncodeCase{"é", "%C3%A9"}, EncodeCase{"~", "%7E"},
                                         EncodeCase{"&?#%", "%26%3F%23%25"}, EncodeCase{"", ""}));

class ToWebsocketUrl : public testing::TestWithParam<EncodeCase> {};

TEST_P(ToWebsocketUrl, FollowsTheSchemeSetter) { EXPECT_EQ(to_websocket_url(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, ToWebsocketUrl,
                         testing::Values(EncodeCase{"https://h:8443/v1/ws", "wss://h:8443/v1/ws"},
                                         EncodeCase{"http://h/v1/ws", "ws://h/v1/ws"},
                                         EncodeCase{"https://h:443/v1/ws", "wss://h/v1/ws"},
                                         EncodeCase{"http://h:443/v1/ws", "ws://h:443/v1/ws"},
                                         EncodeCase{"ftp://h:80/v1/ws", "ws://h/v1/ws"},
                                         EncodeCase{"wss://h/v1/ws", "ws://h/v1/ws"},
                                         EncodeCase{"foo://h/v1/ws", "foo://h/v1/ws"},   // non-special: refused
                                         EncodeCase{"file:///v1/ws", "file:///v1/ws"}));  // no host: refused

TEST(WithoutQuery, DropsQueryAndFragment) {
  EXPECT_EQ(without_query("wss://h/v1/ws?token=secret"), "wss://h/v1/ws");
  // Here the "?" lies inside the fragment, so the cut has to fall at whichever of "#" and "?"
  // comes first.
  EXPECT_EQ(without_query("wss://h/v1/ws#x?token=secret"), "wss://h/v1/ws");
  EXPECT_EQ(without_query("wss://h/v1/ws"), "wss://h/v1/ws");
}

TEST(WebsocketUrl, TokenPairBuiltFromTheParts) {
  // The channel's URL: resolved path, ws scheme, then the one query pair.
  auto url = to_websocket_url(*resolve_api_path("https://api.example.com:8443/api?x=1", "/v1/ws")) +
             "?token=" + form_urlencode("a b+/=é");
  // The token "a b+/=é" is encoded before it is appended: the space turns into "+", and "+", "/",
  // "=" and the two bytes of "é" into escapes. The base's "/api" and "x=1" are gone, so "?token="
  // starts the only query.
  EXPECT_EQ(url, "wss://api.example.com:8443/v1/ws?token=a+b%2B%2F%3D%C3%A9");
}

}  // namespace
}  // namespace qmr::net

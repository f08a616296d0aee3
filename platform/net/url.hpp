// URL handling for the server link: Boost.URL (RFC 3986) plus the part of
// the WHATWG URL Standard that the agent relies on. Not covered from WHATWG:
// backslashes as slashes, IDNA/punycode hosts, IPv4 shorthand (0x7f.1),
// percent-decoding of hosts, dot-segment removal, opaque-path URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr::net {

struct AbsoluteUrl {
  std::string text;     // the serialised, normalised URL
  std::string scheme;   // lower case
  std::string host;     // lower case; an IPv6 literal without its brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;  // the explicit port or the scheme's default (0: none known)
  std::string target;   // path and query as sent in a request line ("/" when empty)
};

// Parses an absolute URL: surrounding spaces and control characters are
// trimmed and tabs/line breaks removed, scheme and host are lower-cased, a
// special scheme's default port is dropped and its empty path becomes "/".
// None when the text is not a URL or lacks a scheme or a host.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

// The default port of http, https, ws, wss and ftp; 0 for other schemes.
std::uint16_t default_port(std::string_view scheme);

// Resolves an absolute path ("/v1/…") against `base`: the path replaces the
// base's path, query and fragment; scheme, host and port stay. None when the
// base is not an absolute URL with a host.
std::optional<std::string> resolve_api_path(std::string_view base, std::string_view path);

// Percent-encodes `text` as exactly one path segment: it can add neither
// segments, nor a query, nor a fragment ("." and ".." are encoded too).
std::string encode_path_segment(std::string_view text);

// application/x-www-form-urlencoded for one name or value: A-Z a-z 0-9 * - . _
// stay, space becomes '+', every other byte %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// Sets the scheme of an http(s) URL to ws(s) by the WHATWG scheme setter:
// "https" becomes "wss", any other scheme "ws"; where the setter refuses the
// change the URL is returned unchanged.
std::string to_websocket_url(std::string_view url);

// The URL without its query and fragment, for failure texts that must not
// carry a token.
std::string without_query(std::string_view url);

}  // namespace qmr::net

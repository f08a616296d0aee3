#include "platform/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace qmr::net {
namespace urls = boost::urls;

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

// WHATWG's pre-processing: trim C0 controls and spaces at both ends, drop
// every tab and line break inside.
std::string preprocess(std::string_view text) {
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

const char kHex[] = "0123456789ABCDEF";

void put_pct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// WHATWG ends the credentials at the last "@" of the authority and
// percent-encodes any earlier one. RFC 3986 allows none in the userinfo, and
// Boost.URL 1.81 then reads "https://a@b@c" as the host "b" with the path
// "@c": the request would go to the wrong host with a broken target.
std::string encode_inner_at_signs(std::string url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return url;
  for (std::size_t i = 0; i < colon; ++i) {  // a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
    const auto c = static_cast<unsigned char>(url[i]);
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alpha && (i == 0 || !(is_alnum(c) || c == '+' || c == '-' || c == '.'))) return url;
  }
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t last = url.substr(start, end - start).rfind('@');
  if (last == std::string::npos) return url;
  std::string out = url.substr(0, start);
  for (std::size_t i = start; i < start + last; ++i) {
    if (url[i] == '@')
      out += "%40";
    else
      out += url[i];
  }
  out += url.substr(start + last);
  return out;
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  std::string input = encode_inner_at_signs(preprocess(text));
  auto parsed = urls::parse_uri(input);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // After an authority the path is empty or starts with "/" (RFC 3986's
  // path-abempty). Boost.URL 1.81 accepts "h:80x/" as host "h", port "80" and
  // path "x/": such text is no URL.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;

  // Serialised by hand: Boost's setters rewrite paths in ways WHATWG does not.
  AbsoluteUrl out;
  out.scheme = lower(u.scheme());
  std::string host = lower(u.encoded_host());
  std::optional<std::uint32_t> port;
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t n = 0;
    for (char c : u.port()) {
      n = n * 10 + std::uint32_t(c - '0');  // the grammar allows digits only
      if (n > 65535) return std::nullopt;
    }
    if (!(is_special(out.scheme) && n == default_port(out.scheme))) port = n;
  }
  std::string path(u.encoded_path());
  if (path.empty() && is_special(out.scheme)) path = "/";

  out.text = out.scheme + "://";
  if (u.has_userinfo()) out.text += std::string(u.encoded_userinfo()) + "@";
  out.text += host;
  if (port) out.text += ":" + std::to_string(*port);
  out.text += path;
  out.target = path.empty() ? "/" : path;
  if (u.has_query()) {
    out.text += "?" + std::string(u.encoded_query());
    out.target += "?" + std::string(u.encoded_query());
  }
  if (u.has_fragment()) out.text += "#" + std::string(u.encoded_fragment());

  out.host_is_ip = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  if (u.host_type() == urls::host_type::ipv6)
    out.host = lower(u.host_address());
  else if (u.host_type() == urls::host_type::ipv4)
    out.host = host;
  else
    out.host = lower(u.host());  // decoded, for name resolution and SNI
  out.port = port ? std::uint16_t(*port) : default_port(out.scheme);
  return out;
}

std::optional<std::string> resolve_api_path(std::string_view base, std::string_view path) {
  // An absolute path replaces everything after the authority. Boost's
  // resolve() is not used: it decodes %2F and removes dot segments inside
  // an encoded phone id.
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto b = parse_absolute_url(base);
  if (!b) return std::nullopt;
  auto authority_end = b->text.find('/', b->scheme.size() + 3);
  std::string prefix = b->text.substr(0, std::min(authority_end, b->text.find_first_of("?#", b->scheme.size() + 3)));
  auto resolved = parse_absolute_url(prefix + std::string(path));
  if (!resolved) return std::nullopt;
  auto cut = resolved->text.find('#');
  return resolved->text.substr(0, cut);
}

std::string encode_path_segment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
    if (keep)
      out.push_back(char(c));
    else
      put_pct(out, c);
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out.push_back(char(c));
    else if (c == ' ')
      out.push_back('+');
    else
      put_pct(out, c);
  }
  return out;
}

std::string to_websocket_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::string(url);
  urls::url u(*parsed);
  std::string scheme = lower(u.scheme());
  // The setter refuses to move a non-special URL to a special scheme, and a
  // file URL without a host.
  if (!is_special(scheme)) return std::string(url);
  if (scheme == "file" && (!u.has_authority() || u.encoded_host().empty())) return std::string(url);
  std::string target = scheme == "https" ? "wss" : "ws";
  u.set_scheme(target);
  if (u.has_port() && u.port_number() == default_port(target)) u.remove_port();
  return std::string(u.buffer());
}

std::string without_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace qmr::net

// URL helpers on arbitrary text: no crash, and the encoders' outputs keep
// their promises (one segment, form-safe characters, a parsable result).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/url.hpp"

// Runs one arbitrary text through the URL parser, the path-segment encoder, the API path resolver
// and the form encoder, and aborts when a result breaks a rule. The encoded segment is passed on
// to the resolver and parsed back, so a segment that split the path or was normalised away would
// show up as a changed target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace qmr::net;

  if (auto u = parse_absolute_url(text)) {
    if (u->scheme.empty() || u->host.empty() || u->target.empty() || u->target[0] != '/') std::abort();
    // Normalising is stable.
    auto again = parse_absolute_url(u->text);
    if (!again || again->text != u->text) std::abort();
    (void)to_websocket_url(u->text);
    (void)without_query(u->text);
  }

  auto segment = encode_path_segment(text);
  if (segment.find_first_of("/?#") != std::string::npos || segment == "." || segment == "..") std::abort();
  // The base's own path, query and fragment must disappear: for segment "a" the target is
  // /v1/computers/me/phones/a, with no /api or ?x.
  if (auto r = resolve_api_path("https://h.example:8443/api?x#y", "/v1/computers/me/phones/" + segment)) {
    auto p = parse_absolute_url(*r);
    if (!p || p->target != "/v1/computers/me/phones/" + segment) std::abort();
  } else {
    std::abort();
  }
  (void)resolve_api_path(text, "/v1/ws");

  for (char c : form_urlencode(text)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("*-._+%").find(c) != std::string_view::npos;
    if (!ok) std::abort();
  }
  return 0;
}

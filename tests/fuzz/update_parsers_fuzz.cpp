// The parsers of what the update server sends and of the key the manifest
// carries: none may crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/update/minisign.hpp"
#include "platform/update/release.hpp"
#include "platform/update/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::update;
  if (size == 0) return 0;
  // The first byte picks the parser, so one corpus covers them all.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto r = parse_release_description(text);
      if (r) {
        for (const auto& [target, artifact] : r.value().platforms) (void)parse_signature(artifact.signature);
      }
      break;
    }
    case 1: {
      auto sig = parse_signature(text);
      auto key = parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUZDQkYyQ0NDQzkyMTY0RQpSV1JPRnBMTXpQTExYNS9oc2JJN1hRR0FyeEZzYUVGN216VmlYVU96T2lSWk5EUFhXZ3dmdzB6YQo=");
      if (sig && key) (void)verify(key.value(), sig.value(), "data");
      break;
    }
    case 2:
      (void)parse_public_key(text);
      break;
    case 3:
      (void)parse_updater_settings(text);
      break;
    case 4: {
      // Two versions split at the first NUL: parse and compare.
      auto nul = text.find('\0');
      auto a = parse_semver(text.substr(0, nul));
      if (nul != std::string_view::npos) {
        auto b = parse_semver(text.substr(nul + 1));
        if (a && b) (void)compare(a.value(), b.value());
      }
      if (a) (void)to_string(a.value());
      break;
    }
  }
  return 0;
}

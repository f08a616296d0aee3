// What scutil and sw_vers print, as the setup step takes it: the tool's bytes
// become the computer's name and the OS label, which then travel in the
// snapshot's JSON, the registration body, the Bluetooth identity and the
// advertised name. Any bytes must give texts that these carry unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "ble/protocol.hpp"
#include "core/probes.hpp"
#include "core/text.hpp"
#include "lib/agent.hpp"
#include "support/check.hpp"

namespace {

using namespace qmr;
using Json = nlohmann::json;

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> out = tool_output(bytes);

  // The output is the printed text with white space cut from both ends only.
  if (out) {
    QMR_CHECK(is_valid_utf8(bytes) && !out->empty(), "sortie d'outil invalide gardée");
    const std::size_t at = bytes.find(*out);
    QMR_CHECK(at != std::string_view::npos, "sortie d'outil altérée");
    QMR_CHECK(trim_unicode_space(bytes.substr(0, at)).empty() &&
                  trim_unicode_space(bytes.substr(at + out->size())).empty() && trim_unicode_space(*out) == *out,
              "sortie d'outil mal rognée");
  } else {
    QMR_CHECK(!is_valid_utf8(bytes) || trim_unicode_space(bytes).empty(), "sortie d'outil perdue");
  }

  // sw_vers: "macOS" and the major version, the part before the first point.
  const std::string label = os_label(out);
  const std::string major = out ? out->substr(0, out->find('.')) : "";
  QMR_CHECK(label == (major.empty() ? "macOS" : "macOS " + major), "libellé du système");

  // scutil: the computer's name wherever it goes.
  AppState state;
  state.local.name = out.value_or("Mac");
  state.local.platform = "macos";
  state.local.os_label = label;
  state.local.kind = "desktop";
  auto written = serialize_app_state(state);
  QMR_CHECK(written.ok(), "état non écrit");
  const Json snapshot = Json::parse(written.value(), nullptr, false);
  QMR_CHECK(!snapshot.is_discarded() && snapshot["local"]["name"] == state.local.name &&
                snapshot["local"]["osLabel"] == label,
            "état écrit différent");

  const std::string body = api::write_register_request({state.local.name, "macos", "desktop", label});
  const Json registration = Json::parse(body, nullptr, false);
  QMR_CHECK(!registration.is_discarded() && registration["name"] == state.local.name &&
                registration["osVersion"] == label && body.find('\n') == std::string::npos,
            "corps d'enregistrement différent");

  const Json identity = Json::parse(ble::identity_json(state), nullptr, false);
  QMR_CHECK(!identity.is_discarded() && identity["name"] == state.local.name, "identité différente");

  const std::string advertised = ble::advertised_name(state.local.name);
  QMR_CHECK(state.local.name.starts_with(advertised) && is_valid_utf8(advertised) &&
                scalar_count(advertised) == std::min<std::size_t>(24, scalar_count(state.local.name)),
            "nom annoncé");
  return 0;
}

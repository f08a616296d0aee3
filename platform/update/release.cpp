/*
 * Turns the updater settings and the release description from JSON into checked structures. Both
 * parsers go through parse_object, test the type of each member before reading it and stop at the
 * first error. Keys and signatures are base64-decoded by the minisign code and versions are parsed
 * by parse_semver. fill_target stands apart and completes an endpoint address for one platform.
 */
#include "platform/update/release.hpp"

#include <nlohmann/json.hpp>

namespace qmr::update {
namespace {

using nlohmann::json;

bool is_https_url(std::string_view s) {
  constexpr std::string_view scheme = "https://";
  return s.size() > scheme.size() && s.substr(0, scheme.size()) == scheme;
}

Result<json> parse_object(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("JSON invalide");
  if (!j.is_object()) return fail("objet JSON attendu");
  return j;
}

}  // namespace

Result<UpdaterSettings> parse_updater_settings(std::string_view text) {
  auto parsed = parse_object(text);
  if (!parsed) return fail("réglages de mise à jour invalides : " + parsed.error());
  const json& j = parsed.value();
  UpdaterSettings s;
  auto endpoints = j.find("endpoints");
  if (endpoints == j.end() || !endpoints->is_array() || endpoints->empty())
    return fail("réglages de mise à jour invalides : aucune adresse (« endpoints »)");
  for (const auto& e : *endpoints) {
    // The string test must come first: get_ref throws on a value of another type.
    if (!e.is_string() || !is_https_url(e.get_ref<const std::string&>()))
      return fail("réglages de mise à jour invalides : adresse https attendue");
    s.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = j.find("pubkey");
  if (pubkey == j.end() || !pubkey->is_string())
    return fail("réglages de mise à jour invalides : clé publique absente (« pubkey »)");
  auto key = parse_public_key(pubkey->get_ref<const std::string&>());
  // Passed on as it is, since parse_public_key already returns a complete message.
  if (!key) return fail(key.error());
  s.pubkey = key.value();
  return s;
}

Result<ReleaseDescription> parse_release_description(std::string_view text) {
  auto bad = [](const std::string& why) { return fail("description de version illisible : " + why); };
  auto parsed = parse_object(text);
  if (!parsed) return bad(parsed.error());
  const json& j = parsed.value();
  ReleaseDescription r;

  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return bad("« version » absente");
  r.version_text = version->get<std::string>();
  auto v = parse_semver(r.version_text);
  if (!v) return bad(v.error());
  r.version = std::move(v).value();

  // A missing member and an explicit null are treated alike and leave the notes empty; a value of
  // any other type than text rejects the document. The date below follows the same rule.
  if (auto notes = j.find("notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return bad("« notes » doit être un texte");
    r.notes = notes->get<std::string>();
  }
  if (auto date = j.find("pub_date"); date != j.end() && !date->is_null()) {
    if (!date->is_string()) return bad("« pub_date » doit être un texte");
    r.pub_date = date->get<std::string>();
  }

  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return bad("« platforms » absent");
  // Every entry is checked, not just the one for the running platform, so a single malformed entry
  // rejects the whole description.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return bad("entrée « " + target + " » invalide");
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || !url->is_string() || !is_https_url(url->get_ref<const std::string&>()))
      return bad("« url » https attendue pour « " + target + " »");
    if (sig == entry.end() || !sig->is_string()) return bad("« signature » absente pour « " + target + " »");
    // Only the base64 layer is removed here. The text inside is not examined, so a malformed
    // signature file shows up later, in parse_signature.
    auto sig_text = decode_base64(sig->get_ref<const std::string&>());
    if (!sig_text) return bad("« signature » de « " + target + " » : " + sig_text.error());
    r.platforms.emplace(target, ReleaseArtifact{url->get<std::string>(), std::move(sig_text).value()});
  }
  return r;
}

std::string fill_target(std::string_view endpoint, std::string_view target) {
  constexpr std::string_view placeholder = "{{target}}";
  std::string out;
  for (;;) {
    size_t at = endpoint.find(placeholder);
    // When no placeholder is left, `at` is npos and substr takes the whole remainder, so the last
    // piece is added before the loop ends. "a/{{target}}/b" with "linux-x86_64" gives
    // "a/linux-x86_64/b".
    out += endpoint.substr(0, at);
    if (at == std::string_view::npos) break;
    out += target;
    // Only the endpoint is searched, never the inserted text, so a target that itself contained
    // the placeholder could not cause an endless loop.
    endpoint.remove_prefix(at + placeholder.size());
  }
  return out;
}

}  // namespace qmr::update

// The server's HTTP answers through the response rule of the four calls:
// bytes 0-1 are the status (big-endian), bit 0 of byte 2 says the body could
// not be read, the rest is the body. Every answer must give the record or
// the error the rule names, with texts of one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/calls.hpp"
#include "core/text.hpp"
#include "support/check.hpp"

namespace {

using namespace qmr;
using api::ApiError;

constexpr std::string_view kBodyError = "error decoding response body for url (https://h.test/v1/computers/me)";

bool one_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The error every call gives for a status or a body that failed to be read;
// none when the answer reaches the body's decoding.
std::optional<ApiError> before_body(const net::HttpResponse& r) {
  if (r.status == 401) return ApiError::token_refused();
  if (r.status < 200 || r.status > 299) return ApiError::http_status(r.status);
  if (r.status != 204 && r.body_error) return ApiError::unreachable(*r.body_error);
  return std::nullopt;
}

void check_text(const ApiError& e) {
  const std::string text = api::api_error_text(e);
  switch (e.kind) {
    case ApiError::Kind::TokenRefused: QMR_CHECK(text == "jeton refusé", "texte de jeton refusé"); break;
    case ApiError::Kind::HttpStatus:
      QMR_CHECK(text == "réponse HTTP " + std::to_string(e.status), "texte de statut HTTP");
      break;
    case ApiError::Kind::Unreachable:
      QMR_CHECK(one_line(e.detail) && text == "serveur injoignable (" + e.detail + ")", "texte injoignable");
      break;
  }
}

// A record call: the rule, then the record's decoder; a decoded record also
// reads as the same JSON value with the general parser.
template <class T>
void check_record(const net::HttpResponse& r, Result<T> (*decode)(std::string_view), std::string_view record,
                  bool (*agrees)(const T&, const nlohmann::json&)) {
  api::ApiResult<T> got = api::read_record_answer(r, decode);
  if (auto e = before_body(r)) {
    QMR_CHECK(!got.ok() && got.error() == *e, "règle de réponse d'un enregistrement");
    check_text(got.error());
    return;
  }
  if (r.status == 204) {
    const std::string detail = "invalid type: null, expected struct " + std::string(record) + " at line 1 column 4";
    QMR_CHECK(!got.ok() && got.error() == ApiError::unreachable(detail), "réponse 204 d'un enregistrement");
    return;
  }
  auto decoded = decode(r.body);
  if (!decoded.ok()) {
    QMR_CHECK(!got.ok() && got.error() == ApiError::unreachable(decoded.error()), "échec de décodage perdu");
    check_text(got.error());
    return;
  }
  QMR_CHECK(got.ok(), "enregistrement décodé mais refusé");
  QMR_CHECK(json::is_single_value(r.body), "enregistrement lu dans un corps qui n'est pas une valeur");
  // Skipped values are not checked for UTF-8 (serde_json's from_slice does
  // not either); the general parser refuses such a body whole.
  if (!is_valid_utf8(r.body)) return;
  const nlohmann::json v = nlohmann::json::parse(r.body, nullptr, false);
  QMR_CHECK(!v.is_discarded() && agrees(got.value(), v), "enregistrement différent du JSON");
}

// The field `key` at `index` of the array form, or under its key.
const nlohmann::json* field(const nlohmann::json& v, std::string_view key, std::size_t index) {
  if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

bool same_text(const nlohmann::json* f, const std::string& s) { return f && f->is_string() && *f == s; }

bool credentials_agree(const api::Credentials& c, const nlohmann::json& v) {
  return same_text(field(v, "id", 0), c.id) && same_text(field(v, "token", 1), c.token);
}

bool pairing_agrees(const api::PairingCode& p, const nlohmann::json& v) {
  return same_text(field(v, "code", 0), p.code) && same_text(field(v, "expiresAt", 1), p.expires_at);
}

bool computer_me_agrees(const api::ComputerMe& m, const nlohmann::json& v) {
  const nlohmann::json* computer = field(v, "computer", 0);
  const nlohmann::json* phones = field(v, "phones", 1);
  const nlohmann::json* others = field(v, "otherComputers", 2);
  if (!computer || !phones || !others || !phones->is_array() || !others->is_array()) return false;
  if (phones->size() != m.phones.size() || others->size() != m.other_computers.size()) return false;
  for (std::size_t i = 0; i < m.phones.size(); ++i) {
    if (!same_text(field((*phones)[i], "id", 0), m.phones[i].id)) return false;
  }
  for (std::size_t i = 0; i < m.other_computers.size(); ++i) {
    if (!same_text(field((*others)[i], "id", 0), m.other_computers[i].id)) return false;
  }
  return same_text(field(*computer, "id", 0), m.computer.id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  net::HttpResponse r;
  r.status = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  if (data[2] & 1) r.body_error = std::string(kBodyError);
  r.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);

  check_record<api::Credentials>(r, &api::decode_credentials, "Credentials", &credentials_agree);
  check_record<api::PairingCode>(r, &api::decode_pairing_code, "PairingCode", &pairing_agrees);
  check_record<api::ComputerMe>(r, &api::decode_computer_me, "ComputerMe", &computer_me_agrees);

  // The removal accepts any one JSON value and needs no body after a 204.
  auto removed = api::read_removal_answer(r);
  if (auto e = before_body(r)) {
    QMR_CHECK(!removed.ok() && removed.error() == *e, "règle de réponse de la suppression");
  } else if (r.status == 204 || json::is_single_value(r.body)) {
    QMR_CHECK(removed.ok(), "suppression refusée");
  } else {
    QMR_CHECK(!removed.ok() && removed.error() == ApiError::unreachable("error decoding response body"),
              "corps de suppression illisible accepté");
  }
  if (!removed.ok()) check_text(removed.error());
  return 0;
}

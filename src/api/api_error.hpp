// ApiError: the failure of one call to the server's HTTP API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/check.hpp"
#include "support/result.hpp"

namespace qmr::api {

struct ApiError {
  enum class Kind { TokenRefused, HttpStatus, Unreachable };
  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0;  // HttpStatus
  std::string detail;        // Unreachable: one line, never translated

  static ApiError token_refused() { return {Kind::TokenRefused, 0, {}}; }
  static ApiError http_status(std::uint16_t s) { return {Kind::HttpStatus, s, {}}; }
  static ApiError unreachable(std::string d) { return {Kind::Unreachable, 0, std::move(d)}; }
  bool operator==(const ApiError&) const = default;
};

// "jeton refusé", "réponse HTTP 404", "serveur injoignable (…)".
std::string api_error_text(const ApiError& e);

// Appends the same text to a line being formatted.
void fmt_api_error(std::string& out, const ApiError& e);

// A value or an ApiError.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT(google-explicit-constructor)
  ApiResult(ApiError e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() {
    QMR_CHECK(ok(), "ApiResult::value sur un échec");
    return std::get<0>(v_);
  }
  const ApiError& error() const {
    QMR_CHECK(!ok(), "ApiResult::error sur un succès");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, ApiError> v_;
};

// A decoded record passes; a decode failure becomes Unreachable with the
// reader's message as its detail.
template <class T>
ApiResult<T> map_decode_error(Result<T> decoded) {
  if (decoded.ok()) return std::move(decoded).value();
  return ApiError::unreachable(decoded.error());
}

}  // namespace qmr::api

/*
 * Turns an ApiError into French text: the status appears only for HttpStatus and the detail only
 * for Unreachable, and api_error_text is a wrapper around the appending form.
 */
#include "api/api_error.hpp"

namespace qmr::api {

void fmt_api_error(std::string& out, const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::TokenRefused: out += "jeton refusé"; return;
    case ApiError::Kind::HttpStatus:
      out += "réponse HTTP ";
      out += std::to_string(e.status);
      return;
    case ApiError::Kind::Unreachable:
      out += "serveur injoignable (";
      out += e.detail;
      out += ')';
      return;
  }
}

std::string api_error_text(const ApiError& e) {
  std::string out;
  fmt_api_error(out, e);
  return out;
}

}  // namespace qmr::api
